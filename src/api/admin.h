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

// Mounts the /admin sub-group of `group` with the administrative routes built so far.
void registerAdminRoutes(web::RouterGroup& group, const std::shared_ptr<handler>& h);

}  // namespace havrel::api
