// The permission matrix in a PostgreSQL database that several havrel instances share.
#include <algorithm>
#include <array>
#include <utility>

#include "core/clock.h"
#include "core/time.h"
#include "service/admin_settings_backends.h"
#include "store/postgres.h"

namespace havrel::service::settings {

namespace {

namespace pg = store::pg;

// The uuid compares byte by byte, so the greatest one is the same to the server and to us. The
// version index holds the uuid as well, so the stamp of the stored matrix is one index probe.
constexpr std::array<pg::Migration, 1> kMigrations{{
    {1, R"sql(
CREATE TABLE IF NOT EXISTS admin_settings (
  uuid text COLLATE "C" PRIMARY KEY,
  module_key text NOT NULL,
  role text NOT NULL,
  enabled boolean NOT NULL,
  version bigint NOT NULL,
  origin_node text NOT NULL DEFAULT 'local',
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_admin_settings_module_role
  ON admin_settings (module_key, role);
CREATE INDEX IF NOT EXISTS idx_admin_settings_version ON admin_settings (version, uuid);
)sql"},
}};

// Every instance's save takes this lock first, so saves run one at a time across instances and
// each one's version check sees the commit of the save before it. A number of our own: the
// migrations and the store lock others.
constexpr const char* kSaveLock = "SELECT pg_advisory_xact_lock(4982470417336215557)";

constexpr const char* kStoredVersion = "SELECT COALESCE(MAX(version), 0) FROM admin_settings";

constexpr const char* kStamp =
    "SELECT version, uuid FROM admin_settings ORDER BY version DESC, uuid DESC LIMIT 1";

// The rows go in as one array per column, so one prepared statement inserts any number of them.
constexpr const char* kInsertRows =
    "INSERT INTO admin_settings (uuid, module_key, role, enabled, version, origin_node, "
    "created_at, updated_at) "
    "SELECT r.uuid, r.module_key, r.role, r.enabled, $5, r.origin_node, $6::timestamptz, "
    "$6::timestamptz "
    "FROM unnest($1::text[], $2::text[], $3::text[], $4::boolean[], $7::text[]) "
    "AS r(uuid, module_key, role, enabled, origin_node)";

// A text[] literal of one column of `rows`. Each element is quoted, so no text reads as NULL or
// splits; an empty one is NULL when `emptyIsNull`.
std::string textArray(const std::vector<model::AdminSetting>& rows,
                      std::string model::AdminSetting::*column, bool emptyIsNull) {
  std::string out = "{";
  for (const model::AdminSetting& row : rows) {
    if (out.size() > 1) out += ',';
    const std::string& value = row.*column;
    if (emptyIsNull && value.empty()) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (const char ch : value) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string boolArray(const std::vector<model::AdminSetting>& rows) {
  std::string out = "{";
  for (const model::AdminSetting& row : rows) {
    if (out.size() > 1) out += ',';
    out += row.enabled ? 't' : 'f';
  }
  out += '}';
  return out;
}

// Now, cut to the microseconds the column keeps, in a form the server reads as UTC.
std::string nowForColumn() {
  const int64_t ns = core::systemClock()->now().unixNanos();
  return core::formatRFC3339Nano(core::Time::fromUnixNanos(ns - ns % 1000));
}

std::expected<std::set<std::string>, core::Error> tableColumns(const core::Context& ctx,
                                                               pg::Pool& pool) {
  return pool.read<std::set<std::string>>(
      ctx, [&](pg::Connection& c) -> pg::Result<std::set<std::string>> {
        // The table the service's statements name, found through the search path like them.
        auto rows = c.query(ctx,
                            "SELECT attname FROM pg_attribute "
                            "WHERE attrelid = to_regclass('admin_settings') AND attnum > 0 "
                            "AND NOT attisdropped");
        if (!rows) return std::unexpected(rows.error());
        std::set<std::string> columns;
        for (int i = 0; i < rows->size(); ++i) columns.insert(rows->text(i, 0));
        return columns;
      });
}

}  // namespace

std::expected<void, core::Error> migratePostgres(const core::Context& ctx, pg::Pool& pool) {
  // An existing table is checked first: the index statements would otherwise fail on a missing
  // column with a less helpful message.
  auto existing = tableColumns(ctx, pool);
  if (!existing) return std::unexpected(existing.error());
  if (!existing->empty()) {
    if (auto ok = requireColumns(*existing); !ok) return ok;
  }
  if (auto ok = pg::migrate(ctx, pool, "settings", kMigrations); !ok) return ok;
  auto created = tableColumns(ctx, pool);
  if (!created) return std::unexpected(created.error());
  return requireColumns(*created);
}

std::expected<Stamp, core::Error> readStampPostgres(const core::Context& ctx, pg::Pool& pool) {
  return pool.read<Stamp>(ctx, [&](pg::Connection& c) -> pg::Result<Stamp> {
    auto rows = c.query(ctx, kStamp);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Stamp{};
    return Stamp{static_cast<uint64_t>(rows->integer(0, 0)), rows->text(0, 1)};
  });
}

std::expected<Loaded, core::Error> readAllPostgres(const core::Context& ctx, pg::Pool& pool) {
  return pool.read<Loaded>(ctx, [&](pg::Connection& c) -> pg::Result<Loaded> {
    auto rows = c.query(ctx, "SELECT module_key, role, enabled, version, uuid FROM admin_settings");
    if (!rows) return std::unexpected(rows.error());
    Loaded out;
    for (int i = 0; i < rows->size(); ++i) {
      out.settings.Matrix[rows->text(i, 0)][rows->text(i, 1)] = rows->boolean(i, 2);
      const Stamp row{static_cast<uint64_t>(rows->integer(i, 3)), rows->text(i, 4)};
      if (row.version > out.stamp.version ||
          (row.version == out.stamp.version && row.uuid > out.stamp.uuid)) {
        out.stamp = row;
      }
    }
    out.settings.Version = out.stamp.version;
    return out;
  });
}

std::expected<Stamp, core::Error> replaceAllPostgres(const core::Context& ctx, pg::Pool& pool,
                                                     const AdminSettings& payload, uint64_t& stored,
                                                     const std::function<void()>& beforeCommit) {
  return pool.transaction<Stamp>(ctx, [&](pg::Connection& c) -> pg::Result<Stamp> {
    if (auto locked = c.query(ctx, kSaveLock); !locked) return std::unexpected(locked.error());
    auto version = c.query(ctx, kStoredVersion);
    if (!version) return std::unexpected(version.error());
    stored = static_cast<uint64_t>(version->integer(0, 0));
    if (payload.Version != stored) return std::unexpected(ErrAdminSettingsVersionConflict);

    if (auto deleted = c.query(ctx, "DELETE FROM admin_settings"); !deleted) {
      return std::unexpected(deleted.error());
    }
    const std::vector<model::AdminSetting> rows = rowsToInsert(payload.Matrix, stored + 1);
    if (!rows.empty()) {
      auto inserted = c.query(ctx, kInsertRows, textArray(rows, &model::AdminSetting::uuid, true),
                              textArray(rows, &model::AdminSetting::module_key, false),
                              textArray(rows, &model::AdminSetting::role, false), boolArray(rows),
                              static_cast<int64_t>(stored + 1), nowForColumn(),
                              textArray(rows, &model::AdminSetting::origin_node, false));
      if (!inserted) return std::unexpected(inserted.error());
    }
    beforeCommit();
    return stampOf(stored + 1, rows);
  });
}

}  // namespace havrel::service::settings
