// The agent registry of havrel-server: it keeps the latest status report of every proxy agent, in
// memory, and is the StatusReader the account API reads. An agent that has stopped reporting
// stays listed, marked unhealthy once its last report is older than the stale-after time, until
// it has been silent for the forget-after time; then it is dropped. The registry holds a bounded
// number of agents, so the lists built from it stay small whoever reports.
// All methods are safe to call from any number of threads.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/status.h"
#include "core/clock.h"
#include "core/error.h"

namespace havrel::agent {

inline constexpr core::Duration kDefaultStaleAfter = std::chrono::minutes(2);
inline constexpr core::Duration kDefaultForgetAfter = std::chrono::minutes(30);
inline constexpr size_t kDefaultMaxAgents = 1000;
// The largest report body the registry reads.
inline constexpr size_t kMaxReportBytes = 64 * 1024;

// The body of a report: the status report plus the agent's display name and groups.
struct agentReport {
  StatusReport status;
  std::string name;
  std::vector<std::string> groups;
};

// Why a report was refused: the "error" code and "message" of the 400 reply.
struct ReportRefusal {
  std::string code;
  std::string message;
};

// The wire form of a report: StatusReport's members plus the agent's name and groups, as the
// body is read (and as the API's description shows it).
struct reportWire {
  std::string agentId;
  bool healthy = false;
  std::string message;
  int64_t users = 0;
  std::string syncRevision;
  XrayStatus xray;
  std::string name;
  std::vector<std::string> groups;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("agentId", &reportWire::agentId),
                      web::member("healthy", &reportWire::healthy),
                      web::member("message", &reportWire::message),
                      web::member("users", &reportWire::users),
                      web::member("syncRevision", &reportWire::syncRevision),
                      web::member("xray", &reportWire::xray),
                      web::member("name", &reportWire::name),
                      web::member("groups", &reportWire::groups)};
  }
};

// Reads a report body: a JSON object with the members of StatusReport plus "name" (string) and
// "groups" (array of strings). "agentId" must not be blank and is kept trimmed; "users" and
// "xray.clients" must not be negative.
std::expected<agentReport, ReportRefusal> parseAgentReport(std::string_view body);

class Registry final : public StatusReader {
 public:
  Registry(std::shared_ptr<const core::Clock> clock, core::Duration staleAfter);
  // `forgetAfter` (not positive: kDefaultForgetAfter; never below twice the stale-after time) and
  // `maxAgents` (0: kDefaultMaxAgents) as described above.
  Registry(std::shared_ptr<const core::Clock> clock, core::Duration staleAfter,
           core::Duration forgetAfter, size_t maxAgents);

  // Keeps `report` as the latest of its agent, received now: true. An agent already known always
  // fits; a new one when the registry is full drops the agents silent for longer than the
  // forget-after time first, and is refused (false, nothing kept) when that leaves no room.
  bool record(agentReport report);

  // Every agent that has reported, ordered by ID, but those silent for longer than the
  // forget-after time, which are dropped. An agent whose last report is older than the stale-after
  // time is reported unhealthy, with a message saying since when it has been silent.
  std::vector<StatusSnapshot> Statuses() override;

  // Agents held, forgotten ones not yet dropped included.
  size_t size();

 private:
  // Drops every agent silent for longer than forgetAfter_ at `now`; the caller holds mu_.
  void forgetSilent(core::Time now);

  const std::shared_ptr<const core::Clock> clock_;
  const core::Duration staleAfter_;
  const core::Duration forgetAfter_;
  const size_t maxAgents_;
  std::mutex mu_;
  std::map<std::string, StatusSnapshot, std::less<>> agents_;
};

}  // namespace havrel::agent
