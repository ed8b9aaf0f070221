// What a proxy agent reports about its node, and the registry's view of each agent: the report
// types the agents send and the snapshots the account API reads through a StatusReader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/time.h"
#include "web/json.h"

namespace havrel::agent {

// The state of the node's Xray proxy core.
struct XrayStatus {
  bool Running = false;
  int64_t Clients = 0;
  std::optional<core::Time> LastSync;
  std::string ConfigHash;
  friend bool operator==(const XrayStatus&, const XrayStatus&) = default;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("running", &XrayStatus::Running),
                      web::member("clients", &XrayStatus::Clients),
                      web::memberOmitEmpty("lastSync", &XrayStatus::LastSync),
                      web::memberOmitEmpty("configHash", &XrayStatus::ConfigHash)};
  }
};

// The report an agent sends.
struct StatusReport {
  std::string AgentID;
  bool Healthy = false;
  std::string Message;
  int64_t Users = 0;
  std::string SyncRevision;
  XrayStatus Xray;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("agentId", &StatusReport::AgentID),
                      web::member("healthy", &StatusReport::Healthy),
                      web::memberOmitEmpty("message", &StatusReport::Message),
                      web::member("users", &StatusReport::Users),
                      web::memberOmitEmpty("syncRevision", &StatusReport::SyncRevision),
                      web::member("xray", &StatusReport::Xray)};
  }
};

// An agent as the registry knows it. Its ID is the host name of the agent's proxy node.
struct Identity {
  std::string ID;
  std::string Name;
  std::vector<std::string> Groups;
};

// One agent's latest report and when it was taken.
struct StatusSnapshot {
  Identity Agent;
  StatusReport Report;
  core::Time UpdatedAt;
};

// Reads the current snapshot of every agent. Implementations are called from request threads at
// any time and must be safe for that.
class StatusReader {
 public:
  virtual ~StatusReader() = default;
  virtual std::vector<StatusSnapshot> Statuses() = 0;
};

}  // namespace havrel::agent
