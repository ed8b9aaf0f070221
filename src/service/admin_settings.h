// The permission matrix: for each module key and role, whether that role is enabled for it. Kept
// as the rows of the table admin_settings under one version number; a writer names the version
// it read and a write based on an older one is refused. The database handle and a cache of the
// matrix are process-wide. Safe for concurrent use. Knows nothing of HTTP.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "service/database.h"

namespace havrel::service {

extern const core::Error ErrServiceDBNotInitialized;       // "service db not initialized"
extern const core::Error ErrAdminSettingsVersionConflict;  // "admin settings version conflict"

// module key -> role -> enabled
using PermissionMatrix = std::map<std::string, std::map<std::string, bool>>;

struct AdminSettings {
  uint64_t Version = 0;  // 0 while the table is empty
  PermissionMatrix Matrix;

  friend bool operator==(const AdminSettings&, const AdminSettings&) = default;
};

// Creates the table admin_settings and its indexes when they are missing, and checks that an
// existing table has the columns this program writes; an error names what is wrong.
std::expected<void, core::Error> migrateAdminSettings(const core::Context& ctx, Database& db);

// Installs the process-wide handle (none removes it) and drops the cache.
void SetDB(std::shared_ptr<Database> db);

// The current matrix and version, from the cache once loaded. Errors: ErrServiceDBNotInitialized,
// or the database's error.
std::expected<AdminSettings, core::Error> GetAdminSettings(const core::Context& ctx);

// What a save returns: the settings (on success the new ones; on a version conflict the stored
// ones) and the error, if any.
struct SaveResult {
  AdminSettings settings;
  std::optional<core::Error> error;
};

// Replaces the whole matrix when `payload.Version` is the stored version, in one transaction, and
// answers the new version and matrix. A stale version writes nothing and answers
// ErrAdminSettingsVersionConflict with the stored settings (read afresh). Other errors:
// ErrServiceDBNotInitialized, or the database's error, with nothing written.
SaveResult SaveAdminSettings(const core::Context& ctx, const AdminSettings& payload);

}  // namespace havrel::service
