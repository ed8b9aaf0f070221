// The permission matrix: for each module key and role, whether that role is enabled for it. Kept
// as the rows of the table admin_settings under one version number; a writer names the version
// it read and a write based on an older one is refused. The database handle and a cache of the
// matrix are process-wide. Safe for concurrent use. Knows nothing of HTTP.
//
// The database is SQLite, which this process alone writes, or PostgreSQL, which several instances
// share. On SQLite the cache answers every read once loaded. On PostgreSQL each read first asks
// the database which matrix is stored (one index probe) and answers from the cache only when it
// is that one, so a save on any instance is seen by the next read on every other; saves from all
// instances take one lock in the database and so follow each other.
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

namespace havrel::store::pg {
class Pool;
}  // namespace havrel::store::pg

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

// Creates admin_settings and its indexes in a PostgreSQL database when missing (migration
// component "settings", through store::pg::migrate), so instances starting together create it
// once; an existing table that lacks columns this program writes is refused as on SQLite.
std::expected<void, core::Error> migrateAdminSettings(const core::Context& ctx,
                                                      store::pg::Pool& pool);

// Installs the process-wide handle (none removes it) and drops the cache.
void SetDB(std::shared_ptr<Database> db);

// Installs a PostgreSQL database that other instances share as the process-wide handle,
// replacing any handle installed before (SQLite or PostgreSQL), and drops the cache. A null pool
// removes the handle, as SetDB(nullptr) does.
void SetPostgres(std::shared_ptr<store::pg::Pool> pool);

// The current matrix and version. On SQLite from the cache once loaded; on PostgreSQL from the
// cache when the stored matrix is still the cached one, else read afresh (so every read there
// runs a statement, and fails with a done context). A matrix saved without rows reads as
// version 0 once it is read from the table: on PostgreSQL that is the next read after the save.
// Errors: ErrServiceDBNotInitialized, or the database's error.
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

// What the functions above work on: a database handle and the cache of its matrix. They use one
// instance for the process; another instance over the same PostgreSQL database behaves as
// another havrel process would (tests use that). Safe for concurrent use.
class AdminSettingsService {
 public:
  AdminSettingsService();
  ~AdminSettingsService();
  AdminSettingsService(const AdminSettingsService&) = delete;
  AdminSettingsService& operator=(const AdminSettingsService&) = delete;

  void setDB(std::shared_ptr<Database> db);
  void setPostgres(std::shared_ptr<store::pg::Pool> pool);
  std::expected<AdminSettings, core::Error> get(const core::Context& ctx);
  SaveResult save(const core::Context& ctx, const AdminSettings& payload);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace havrel::service
