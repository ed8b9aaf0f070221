/*
 * Decides who may use the administrative endpoints and mounts their routes. requireAdminPermission
 * reads the session behind the request token, rejects missing, suspended and read-only callers,
 * and then judges the role; only an operator's request goes on to operatorPermissionAllowed, which
 * lets the stored matrix override the default table. A refused caller has already been answered
 * when the guard returns, so a handler must simply return on an empty result. The tables here are
 * constant and also serve the settings and user handlers.
 */
#include "api/admin.h"

#include "api/handler.h"
#include "core/log.h"
#include "core/text.h"
#include "service/admin_settings.h"

namespace havrel::api {

// The transparent std::less<> lets the guard look up a string_view without building a string. A
// false entry and an absent key give the same fallback.
const std::map<std::string, bool, std::less<>> defaultOperatorPermissions = {
    {"admin.settings.read", true},          {"admin.settings.write", false},
    {"admin.users.metrics.read", true},     {"admin.users.list.read", true},
    {"admin.agents.status.read", true},     {"admin.users.pause.write", true},
    {"admin.users.resume.write", true},     {"admin.users.delete.write", false},
    {"admin.users.renew_uuid.write", true}, {"admin.users.role.write", false},
    {"admin.blacklist.read", true},         {"admin.blacklist.write", true},
};

// Names are lower case because normalizeAdminMatrix folds case before looking them up. The guard
// reads only the "operator" column of a stored matrix.
const std::set<std::string, std::less<>> allowedPermissionMatrixRoles = {"root", "operator", "user",
                                                                         "readonly", "admin"};

// With "root" and "admin" absent, setUserRole refuses both names whoever asks.
const std::set<std::string, std::less<>> assignableUserRoles = {"operator", "user", "readonly"};

std::string handler::resolveSessionToken(const web::Context& c) const {
  return std::string(core::trimSpace(requestToken(c)));
}

// The stored cell wins in both directions: with a default of true for "admin.users.pause.write", a
// stored operator value of false denies it. Unreadable settings, a missing row and a row without
// an "operator" cell all leave the default in force.
bool handler::operatorPermissionAllowed(const web::Context& c, std::string_view permission) const {
  const auto known = defaultOperatorPermissions.find(permission);
  const bool fallback = known != defaultOperatorPermissions.end() && known->second;
  const auto settings = service::GetAdminSettings(c.ctx());
  if (!settings) return fallback;
  const auto row = settings->Matrix.find(std::string(permission));
  if (row == settings->Matrix.end()) return fallback;
  const auto cell = row->second.find("operator");
  return cell == row->second.end() ? fallback : cell->second;
}

std::optional<store::User> handler::requireAdminPermission(web::Context& c,
                                                           std::string_view permission) {
  const auto refuse = [&c](int status, ErrorCode code, std::string_view message) {
    respondError(c, status, code, message);
    return std::nullopt;
  };
  auto found = readSession(c, resolveSessionToken(c));
  if (!found) {
    switch (found.error()) {
      case sessionMiss::kNoToken:
        return refuse(401, "session_token_required", "session token is required");
      case sessionMiss::kNotFound:
        return refuse(401, "invalid_session", "session not found or expired");
      // This case writes no reply here, unlike the two above it.
      case sessionMiss::kAnswered:
        break;
    }
    return std::nullopt;
  }
  auto& user = found->user;
  if (!user) return refuse(500, "session_user_lookup_failed", "failed to load session user");
  if (!user->Active) return refuse(403, "account_suspended", "your account has been suspended");
  // Read-only accounts pass this check for GET alone and still need a sufficient role below.
  if (isReadOnlyAccount(&*user) && c.method() != "GET") {
    return refuse(403, "read_only_account", "demo account is read-only");
  }
  // Stored roles are compared trimmed and in lower case, so " Admin " counts as "admin".
  const std::string role = core::toLower(core::trimSpace(user->Role));
  if (role == "root") {
    // An unset root address names no account, so a root role alone admits nobody.
    if (isRootAccount(&*user)) return std::move(*user);
    return refuse(403, "root_email_enforced",
                  "root role is restricted to " + std::string(core::trimSpace(rootAccountEmail)));
  }
  if (role == "admin") return std::move(*user);
  if (role == "operator") {
    // An empty permission admits every operator without consulting the matrix.
    if (permission.empty() || operatorPermissionAllowed(c, permission)) return std::move(*user);
    return refuse(403, "forbidden", "operator permission denied");
  }
  return refuse(403, "forbidden", "insufficient permissions");
}

// Both updateAdminSettings and adminAction log through here, which keeps the field names the same
// for all changes.
void logAdminAction(std::string_view actorID, std::string_view action, std::string_view target,
                    std::string_view outcome) {
  core::log::info(
      "admin action",
      {{"actorID", actorID}, {"action", action}, {"target", target}, {"outcome", outcome}});
}

void registerAdminRoutes(web::RouterGroup& group, const std::shared_ptr<handler>& h) {
  const auto method = [&h](void (handler::*m)(web::Context&)) {
    // The inner lambda copies the shared_ptr, so each route keeps the handler alive after
    // registration returns.
    return [h, m](web::Context& c) { (h.get()->*m)(c); };
  };
  web::RouterGroup admin = group.group("/admin");
  admin.get("/agents/status", method(&handler::adminAgentStatus));
  admin.get("/users/metrics", method(&handler::adminUsersMetrics));
  // Creating a user computes a bcrypt hash, which is slow by design, hence the heavy class.
  admin.post("/users", method(&handler::createCustomUser), web::Blocking::kHeavy);
  admin.post("/users/:userId/pause", method(&handler::pauseUser));
  admin.post("/users/:userId/resume", method(&handler::resumeUser));
  admin.del("/users/:userId", method(&handler::deleteUser));
  admin.post("/users/:userId/renew-uuid", method(&handler::renewProxyUUID));
  admin.post("/users/:userId/feed/rotate", method(&handler::adminRotateFeed));
  admin.get("/blacklist", method(&handler::listBlacklist));
  admin.post("/blacklist", method(&handler::addToBlacklist));
  admin.del("/blacklist/:email", method(&handler::removeFromBlacklist));
}

}  // namespace havrel::api
