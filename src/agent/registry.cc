/*
 * Turns an agent's JSON report into a checked agentReport and keeps the latest one per agent ID in
 * a map guarded by one mutex. Data runs from parseAgentReport, which refuses bad input with a code
 * and a message, to Registry::record, which stamps it with the clock's time, and out through
 * Statuses as copies. Staleness is worked out on reading, so the stored report keeps what the
 * agent said. No timer runs: silent agents are removed when Statuses is called or when record
 * meets a full map.
 */
#include "agent/registry.h"

#include <algorithm>

#include "core/format.h"
#include "core/text.h"

namespace havrel::agent {
namespace {

// 2m, 90s or 500ms: the form the flag is given in.
std::string formatStaleAfter(core::Duration d) {
  // The largest unit that divides the time evenly wins, so nothing is rounded at this step: 120000
  // ms gives 2m, 90000 ms gives 90s and 1500 ms gives 1500ms. Parts below a millisecond are cut
  // off by the cast.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 60'000 == 0) return core::sprintf("%dm", static_cast<int>(ms / 60'000));
  if (ms % 1000 == 0) return core::sprintf("%ds", static_cast<int>(ms / 1000));
  return core::sprintf("%dms", static_cast<int>(ms));
}

}  // namespace

std::expected<agentReport, ReportRefusal> parseAgentReport(std::string_view body) {
  // Tested before binding, so an oversized body costs no JSON parsing. A body of exactly
  // kMaxReportBytes still passes.
  if (body.size() > kMaxReportBytes) {
    return std::unexpected(ReportRefusal{"report_too_large", "report body exceeds 64 KiB"});
  }
  reportWire wire;
  if (auto bound = web::bindJSON(body, wire); !bound) {
    return std::unexpected(ReportRefusal{"invalid_request", "invalid request payload"});
  }
  // This is a view into wire.agentId, so that string must stay untouched until the view is copied
  // into the result below.
  const std::string_view id = core::trimSpace(wire.agentId);
  if (id.empty()) return std::unexpected(ReportRefusal{"agent_id_required", "agentId is required"});
  if (wire.users < 0 || wire.xray.Clients < 0) {
    return std::unexpected(
        ReportRefusal{"invalid_report", "users and xray.clients cannot be negative"});
  }
  // What an agent reports is shown to administrators, so it holds nothing that hides itself or
  // breaks the line it is shown on; a status message may run over several lines.
  std::string message = wire.message;
  // The blanks go into a copy used for the check alone; the report returned below carries
  // wire.message with its line breaks and tabs intact. The other fields get no such allowance.
  std::replace_if(
      message.begin(), message.end(),
      [](char ch) { return ch == '\n' || ch == '\r' || ch == '\t'; }, ' ');
  bool unsafe = core::hasUnsafeText(id) || core::hasUnsafeText(wire.name) ||
                core::hasUnsafeText(wire.syncRevision) || core::hasUnsafeText(message);
  for (const std::string& group : wire.groups) unsafe = unsafe || core::hasUnsafeText(group);
  if (unsafe) {
    return std::unexpected(
        ReportRefusal{"invalid_report", "report holds characters that are not allowed"});
  }
  return agentReport{.status = StatusReport{.AgentID = std::string(id),
                                            .Healthy = wire.healthy,
                                            .Message = std::move(wire.message),
                                            .Users = wire.users,
                                            .SyncRevision = std::move(wire.syncRevision),
                                            .Xray = std::move(wire.xray)},
                     .name = std::move(wire.name),
                     .groups = std::move(wire.groups)};
}

// Zero for both limits makes the delegated constructor choose the defaults.
Registry::Registry(std::shared_ptr<const core::Clock> clock, core::Duration staleAfter)
    : Registry(std::move(clock), staleAfter, core::Duration::zero(), 0) {}

// The initializer of forgetAfter_ reads staleAfter_, so staleAfter_ must stay declared before it
// in the class. The doubling leaves a silent agent time to be listed as unhealthy before it is
// dropped: with a stale-after time of 20 minutes and the default of 30 to forget, the result is 40
// minutes.
Registry::Registry(std::shared_ptr<const core::Clock> clock, core::Duration staleAfter,
                   core::Duration forgetAfter, size_t maxAgents)
    : clock_(std::move(clock)),
      staleAfter_(staleAfter > core::Duration::zero() ? staleAfter : kDefaultStaleAfter),
      forgetAfter_(
          std::max(forgetAfter > core::Duration::zero() ? forgetAfter : kDefaultForgetAfter,
                   2 * staleAfter_)),
      maxAgents_(maxAgents > 0 ? maxAgents : kDefaultMaxAgents) {}

void Registry::forgetSilent(core::Time now) {
  std::erase_if(agents_,
                [&](const auto& entry) { return now - entry.second.UpdatedAt > forgetAfter_; });
}

bool Registry::record(agentReport report) {
  const core::Time now = clock_->now();
  // The ID is copied into Agent before report.status is moved into Report; designated initializers
  // run in this order, so the copy still sees the full string.
  StatusSnapshot snapshot{.Agent = Identity{.ID = report.status.AgentID,
                                            .Name = std::move(report.name),
                                            .Groups = std::move(report.groups)},
                          .Report = std::move(report.status),
                          .UpdatedAt = now};
  std::lock_guard lock(mu_);
  if (const auto it = agents_.find(snapshot.Agent.ID); it != agents_.end()) {
    it->second = std::move(snapshot);
    return true;
  }
  // The sweep runs only when a new agent finds the map full, and the size is tested again because
  // it may have freed nothing.
  if (agents_.size() >= maxAgents_) forgetSilent(now);
  if (agents_.size() >= maxAgents_) return false;
  agents_.emplace(snapshot.Agent.ID, std::move(snapshot));
  return true;
}

size_t Registry::size() {
  std::lock_guard lock(mu_);
  return agents_.size();
}

std::vector<StatusSnapshot> Registry::Statuses() {
  std::vector<StatusSnapshot> out;
  const core::Time now = clock_->now();
  {
    // The lock covers the sweep and the copying; the messages are formatted afterwards on the
    // copies, without holding up record.
    std::lock_guard lock(mu_);
    forgetSilent(now);
    out.reserve(agents_.size());
    for (const auto& [id, snapshot] : agents_) out.push_back(snapshot);
  }
  for (auto& snapshot : out) {
    // A report aged exactly staleAfter_ still counts as fresh. With two minutes, one 120 seconds
    // old is passed on as sent, while one 121 seconds old has its health and message replaced.
    if (now - snapshot.UpdatedAt <= staleAfter_) continue;
    snapshot.Report.Healthy = false;
    snapshot.Report.Message =
        core::sprintf("no report for more than %s; last report at %s",
                      formatStaleAfter(staleAfter_), core::formatRFC3339(snapshot.UpdatedAt));
  }
  return out;
}

}  // namespace havrel::agent
