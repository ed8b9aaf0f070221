// Administration: the permission keys with their operator defaults, the role sets, and the guard
// every administrative endpoint starts with. Root and administrators are admitted; operators by
// the effective permission of the key (the stored matrix over the defaults); nobody else.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "service/admin_settings.h"
#include "web/json.h"
#include "web/router.h"

namespace havrel::api {

struct handler;

// Operator defaults per permission key; a key not listed is denied.
extern const std::map<std::string, bool, std::less<>> defaultOperatorPermissions;
// Role names a submitted permission matrix may carry.
extern const std::set<std::string, std::less<>> allowedPermissionMatrixRoles;
// Roles an administrator may give a user.
extern const std::set<std::string, std::less<>> assignableUserRoles;

// Request bodies of the administrative endpoints.
struct adminSettingsRequest {
  uint64_t version = 0;
  service::PermissionMatrix matrix;  // absent or null: empty
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("version", &adminSettingsRequest::version),
                      web::member("matrix", &adminSettingsRequest::matrix)};
  }
};

struct createCustomUserRequest {
  std::string email;
  std::string uuid;
  std::vector<std::string> groups;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("email", &createCustomUserRequest::email),
                      web::member("uuid", &createCustomUserRequest::uuid),
                      web::member("groups", &createCustomUserRequest::groups)};
  }
};

struct renewProxyUUIDRequest {
  int64_t expires_in_days = 0;
  std::string expires_at;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("expires_in_days", &renewProxyUUIDRequest::expires_in_days),
                      web::member("expires_at", &renewProxyUUIDRequest::expires_at)};
  }
};

struct roleRequest {
  std::string role;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("role", &roleRequest::role)};
  }
};

struct blacklistRequest {
  std::string email;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("email", &blacklistRequest::email)};
  }
};

// Midnight UTC at the start of a YYYY-MM-DD date (exactly that form, not trimmed); nothing for any
// other text, an impossible date, or one beyond what core::Time holds (1678 to 2262).
std::optional<core::Time> parseCalendarDate(std::string_view text);

// A submitted matrix with module keys trimmed and role names trimmed and lower-cased. Errors:
// "module key cannot be empty", "role cannot be empty", "unsupported role: <name as sent>".
std::expected<service::PermissionMatrix, core::Error> normalizeAdminMatrix(
    const service::PermissionMatrix& in);

// Trims the groups, dropping empty and repeated ones (exact comparison), in first order.
std::vector<std::string> normalizeGroups(const std::vector<std::string>& values);
// The bcrypt hash of a random password that is then forgotten: the account has no usable password
// until a reset sets one.
std::expected<std::string, core::Error> generatePasswordHash();
// A random version 4 UUID in its 36-character lower-case form.
std::expected<std::string, core::Error> generateRandomUUID();

// The one "admin action" log line of an administrative change: who, which permission key, on what
// (a user ID or an address) and the outcome ("ok" or the refusal's error code). Never a secret.
void logAdminAction(std::string_view actorID, std::string_view action, std::string_view target,
                    std::string_view outcome);

// Mounts the /admin sub-group of `group` with its administrative routes.
void registerAdminRoutes(web::RouterGroup& group, const std::shared_ptr<handler>& h);

}  // namespace havrel::api
