// What the two databases of the permission matrix share, and the PostgreSQL side of it. Private
// to src/service: admin_settings.cc holds the cache and the SQLite side and calls these.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/admin_setting.h"
#include "service/admin_settings.h"

namespace havrel::service::settings {

// Columns the service reads and writes, in the order of the row type.
inline constexpr std::array<std::string_view, 8> kAdminSettingColumns{
    "uuid", "module_key", "role", "enabled", "version", "origin_node", "created_at", "updated_at"};

// Refuses a table whose `columns` lack any of kAdminSettingColumns, naming the missing ones.
std::expected<void, core::Error> requireColumns(const std::set<std::string>& columns);

// The rows a save writes for `matrix` at `version`: module keys trimmed, roles as given, a fresh
// uuid each (empty when no random bytes could be had, which the insert then refuses).
std::vector<model::AdminSetting> rowsToInsert(const PermissionMatrix& matrix, uint64_t version);

// Which matrix the table holds: its version and the greatest uuid among its rows. Every save
// writes new random uuids, so two saves that end on the same version (possible once a matrix
// without rows took the version back to 0) still differ. An empty table is {0, ""}.
struct Stamp {
  uint64_t version = 0;
  std::string uuid;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The stamp of what a save wrote.
Stamp stampOf(uint64_t version, const std::vector<model::AdminSetting>& rows);

struct Loaded {
  AdminSettings settings;
  Stamp stamp;
};

// PostgreSQL: the migration of migrateAdminSettings.
std::expected<void, core::Error> migratePostgres(const core::Context& ctx, store::pg::Pool& pool);

// PostgreSQL: the stored matrix's stamp, one index probe.
std::expected<Stamp, core::Error> readStampPostgres(const core::Context& ctx,
                                                    store::pg::Pool& pool);

// PostgreSQL: the whole matrix and its stamp, from one snapshot.
std::expected<Loaded, core::Error> readAllPostgres(const core::Context& ctx, store::pg::Pool& pool);

// PostgreSQL: in one transaction holding the saves' lock, checks that the stored version is
// `payload.Version` and replaces every row with those of the matrix. `stored` receives the
// version found. `beforeCommit` runs last, still under the lock, once per attempt that gets so
// far. Answers the stamp of the new rows; a stale version writes nothing and answers
// ErrAdminSettingsVersionConflict.
std::expected<Stamp, core::Error> replaceAllPostgres(const core::Context& ctx,
                                                     store::pg::Pool& pool,
                                                     const AdminSettings& payload, uint64_t& stored,
                                                     const std::function<void()>& beforeCommit);

}  // namespace havrel::service::settings
