/*
 * Turns agent snapshots, a session's account and the user table into JSON replies. Each handler
 * checks its preconditions in turn and returns right after its first error reply, so later steps
 * may rely on the earlier ones. The status route passes every snapshot through
 * agentStatusEntryFrom, and the entry's jsonMembers decides which names the client sees.
 */
#include "api/agents.h"

#include "agent/status.h"
#include "api/handler.h"
#include "auth/token_service.h"
#include "core/text.h"

namespace havrel::api {

// Identity comes from the snapshot's Agent and health from its Report. A field reaches the reply
// only if it is copied here and also listed in jsonMembers.
agentStatusEntry agentStatusEntryFrom(const agent::StatusSnapshot& snapshot) {
  return agentStatusEntry{.ID = snapshot.Agent.ID,
                          .Name = snapshot.Agent.Name,
                          .Groups = snapshot.Agent.Groups,
                          .Healthy = snapshot.Report.Healthy,
                          .Message = snapshot.Report.Message,
                          .Users = snapshot.Report.Users,
                          .SyncRevision = snapshot.Report.SyncRevision,
                          .UpdatedAt = snapshot.UpdatedAt,
                          .Xray = agentXraySummary{.Running = snapshot.Report.Xray.Running,
                                                   .Clients = snapshot.Report.Xray.Clients,
                                                   .LastSync = snapshot.Report.Xray.LastSync}};
}

void handler::adminAgentStatus(web::Context& c) {
  // Without a reader the reply is 503 whatever the caller's permission; the loop below
  // dereferences it.
  if (!agentStatusReader) {
    respondError(c, 503, "agent_status_unavailable", "agent registry is not configured");
    return;
  }
  if (!requireAdminPermission(c, "admin.agents.status.read")) return;
  // Made an array up front, so no agents gives [] and not null.
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  for (const auto& snapshot : agentStatusReader->Statuses()) {
    agents.push_back(web::toJSON(agentStatusEntryFrom(snapshot)));
  }
  nlohmann::ordered_json reply;
  reply["agents"] = std::move(agents);
  c.json(200, reply);
}

void handler::syncConfig(web::Context& c) {
  // The header's session, else the cookie's; a token in the query string never stands in here.
  auto found = readSession(c, headerSessionToken(c));
  if (!found) {
    respondSessionMiss(c, found.error());
    return;
  }
  const auto& user = found->user;
  // A session can be found without its user; the read-only check dereferences the user, so this
  // comes first.
  if (!user) {
    respondError(c, 500, "session_user_lookup_failed", "failed to load session user");
    return;
  }
  if (isReadOnlyAccount(&*user)) {
    respondError(c, 403, "read_only_account", "demo account is read-only");
    return;
  }
  respondError(c, 501, "desktop_sync_unavailable",
               "desktop configuration sync is not yet available");
}

void handler::internalPublicOverview(web::Context& c) {
  const auto users = store->ListUsers(c.ctx());
  if (!users) {
    respondError(c, 500, "list_users_failed", "failed to fetch users");
    return;
  }
  c.json(200, web::toJSON(internalPublicOverviewResponse{
                  .RegisteredUsers = static_cast<int64_t>(users->size()), .UpdatedAt = now()}));
}

}  // namespace havrel::api
