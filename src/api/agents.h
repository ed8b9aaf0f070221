// The agent status reply of the administrators, and the public overview other services of the
// platform read. The handlers (adminAgentStatus, syncConfig, internalPublicOverview) are methods
// of the handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/time.h"
#include "web/json.h"

namespace havrel::agent {
struct StatusSnapshot;
}

namespace havrel::api {

struct agentXraySummary {
  bool Running = false;
  int64_t Clients = 0;
  std::optional<core::Time> LastSync;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("running", &agentXraySummary::Running),
                      web::member("clients", &agentXraySummary::Clients),
                      web::memberOmitEmpty("lastSync", &agentXraySummary::LastSync)};
  }
};

// One agent in the status reply. The report's agent ID and the proxy core's configuration hash
// are not shown.
struct agentStatusEntry {
  std::string ID;
  std::string Name;
  std::vector<std::string> Groups;
  bool Healthy = false;
  std::string Message;
  int64_t Users = 0;
  std::string SyncRevision;
  core::Time UpdatedAt;
  agentXraySummary Xray;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("id", &agentStatusEntry::ID),
                      web::memberOmitEmpty("name", &agentStatusEntry::Name),
                      web::memberOmitEmpty("groups", &agentStatusEntry::Groups),
                      web::member("healthy", &agentStatusEntry::Healthy),
                      web::memberOmitEmpty("message", &agentStatusEntry::Message),
                      web::member("users", &agentStatusEntry::Users),
                      web::memberOmitEmpty("syncRevision", &agentStatusEntry::SyncRevision),
                      web::member("updatedAt", &agentStatusEntry::UpdatedAt),
                      web::member("xray", &agentStatusEntry::Xray)};
  }
};

agentStatusEntry agentStatusEntryFrom(const agent::StatusSnapshot& snapshot);

struct internalPublicOverviewResponse {
  int64_t RegisteredUsers = 0;
  core::Time UpdatedAt;
  static constexpr auto jsonMembers() {
    return std::tuple{
        web::member("registeredUsers", &internalPublicOverviewResponse::RegisteredUsers),
        web::member("updatedAt", &internalPublicOverviewResponse::UpdatedAt)};
  }
};

}  // namespace havrel::api
