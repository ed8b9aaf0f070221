// Administration: the permission keys with their operator defaults, the role sets, and the guard
// every administrative endpoint starts with. Root and administrators are admitted; operators by
// the effective permission of the key (the stored matrix over the defaults); nobody else.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "service/admin_settings.h"
#include "web/router.h"

namespace havrel::api {

struct handler;

// Operator defaults per permission key; a key not listed is denied.
extern const std::map<std::string, bool, std::less<>> defaultOperatorPermissions;
// Role names a submitted permission matrix may carry.
extern const std::set<std::string, std::less<>> allowedPermissionMatrixRoles;
// Roles an administrator may give a user.
extern const std::set<std::string, std::less<>> assignableUserRoles;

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

// Mounts the /admin sub-group of `group` with the administrative routes built so far.
void registerAdminRoutes(web::RouterGroup& group, const std::shared_ptr<handler>& h);

}  // namespace havrel::api
