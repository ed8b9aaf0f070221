// The agent registry of havrel-server: it keeps the latest status report of every proxy agent, in
// memory, and is the StatusReader the account API reads. An agent that has stopped reporting
// stays listed, marked unhealthy once its last report is older than the stale-after time.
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

// Reads a report body: a JSON object with the members of StatusReport plus "name" (string) and
// "groups" (array of strings). "agentId" must not be blank and is kept trimmed; "users" and
// "xray.clients" must not be negative.
std::expected<agentReport, ReportRefusal> parseAgentReport(std::string_view body);

class Registry final : public StatusReader {
 public:
  Registry(std::shared_ptr<const core::Clock> clock, core::Duration staleAfter);

  // Keeps `report` as the latest of its agent, received now.
  void record(agentReport report);

  // Every agent that has reported, ordered by ID. An agent whose last report is older than the
  // stale-after time is reported unhealthy, with a message saying since when it has been silent.
  std::vector<StatusSnapshot> Statuses() override;

 private:
  const std::shared_ptr<const core::Clock> clock_;
  const core::Duration staleAfter_;
  std::mutex mu_;
  std::map<std::string, StatusSnapshot, std::less<>> agents_;
};

}  // namespace havrel::agent
