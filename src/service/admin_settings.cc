#include "service/admin_settings.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "core/time.h"
#include "model/admin_setting.h"
#include "service/admin_settings_backends.h"
#include "store/postgres.h"

namespace havrel::service {

const core::Error ErrServiceDBNotInitialized("service db not initialized");
const core::Error ErrAdminSettingsVersionConflict("admin settings version conflict");

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Two connections of one shared in-memory database answer SQLITE_LOCKED_SHAREDCACHE instead of
// waiting for each other; the statement is tried again for at most this long.
constexpr milliseconds kSharedCacheWait(5000);

core::Error sqliteError(sqlite3* conn) { return core::Error(sqlite3_errmsg(conn)); }

class SharedCacheRetry {
 public:
  SharedCacheRetry(sqlite3* conn, const core::Context& ctx) : conn_(conn), ctx_(ctx) {}

  // True when `rc` is a shared-cache lock conflict worth another try, after a short pause.
  bool again(int rc) {
    if ((rc & 0xff) != SQLITE_LOCKED) return false;
    if (sqlite3_extended_errcode(conn_) != SQLITE_LOCKED_SHAREDCACHE) return false;
    if (ctx_.done() || steady_clock::now() - start_ >= kSharedCacheWait) return false;
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, milliseconds(10));
    return true;
  }

  // The error to give up with: SQLite's, tied to the context when that is what ended the wait.
  core::Error failure() const {
    core::Error err = sqliteError(conn_);
    if (sqlite3_extended_errcode(conn_) == SQLITE_LOCKED_SHAREDCACHE) {
      if (auto done = ctx_.err()) return core::wrap(*done, err.message());
    }
    return err;
  }

 private:
  sqlite3* conn_;
  const core::Context& ctx_;
  steady_clock::time_point start_ = steady_clock::now();
  milliseconds pause_{1};
};

// A prepared statement; values are bound, never written into the SQL text.
class Statement {
 public:
  static std::expected<Statement, core::Error> prepare(sqlite3* conn, const core::Context& ctx,
                                                       std::string_view sql) {
    SharedCacheRetry retry(conn, ctx);
    for (;;) {
      sqlite3_stmt* stmt = nullptr;
      const int rc =
          sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
      if (rc == SQLITE_OK) return Statement(conn, ctx, stmt);
      sqlite3_finalize(stmt);
      if (!retry.again(rc)) return std::unexpected(retry.failure());
    }
  }

  Statement(Statement&& other) noexcept
      : conn_(other.conn_), ctx_(other.ctx_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  void bindText(int index, std::string_view value) {
    // A null pointer would bind NULL; an empty text is still a text.
    const char* data = value.data() != nullptr ? value.data() : "";
    keep(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bindInt(int index, int64_t value) { keep(sqlite3_bind_int64(stmt_, index, value)); }
  void bindNull(int index) { keep(sqlite3_bind_null(stmt_, index)); }

  // Runs the statement to its next row: true when there is one, false when it is done.
  std::expected<bool, core::Error> step() {
    if (bindError_) return std::unexpected(*bindError_);
    SharedCacheRetry retry(conn_, ctx_);
    for (;;) {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) {
        rowSeen_ = true;
        return true;
      }
      if (rc == SQLITE_DONE) return false;
      // A conflict before the first row leaves nothing half-read, so the statement can start over.
      if (!rowSeen_ && retry.again(rc)) {
        sqlite3_reset(stmt_);
        continue;
      }
      core::Error err = retry.failure();
      sqlite3_reset(stmt_);
      return std::unexpected(std::move(err));
    }
  }

  // Runs a statement that returns no rows.
  std::expected<void, core::Error> run() {
    auto stepped = step();
    if (!stepped) return std::unexpected(stepped.error());
    return {};
  }

  // Makes the statement ready to run again with new values.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    rowSeen_ = false;
    bindError_.reset();
  }

  int64_t columnInt(int index) const { return sqlite3_column_int64(stmt_, index); }
  std::string columnText(int index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (text == nullptr) return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
  }

 private:
  Statement(sqlite3* conn, const core::Context& ctx, sqlite3_stmt* stmt)
      : conn_(conn), ctx_(ctx), stmt_(stmt) {}

  void keep(int rc) {
    if (rc != SQLITE_OK && !bindError_) bindError_ = sqliteError(conn_);
  }

  sqlite3* conn_;
  const core::Context& ctx_;
  sqlite3_stmt* stmt_;
  bool rowSeen_ = false;
  std::optional<core::Error> bindError_;
};

std::expected<void, core::Error> exec(sqlite3* conn, const core::Context& ctx,
                                      std::string_view sql) {
  auto stmt = Statement::prepare(conn, ctx, sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

// One write transaction, rolled back unless committed.
class Transaction {
 public:
  Transaction(sqlite3* conn, const core::Context& ctx) : conn_(conn), ctx_(ctx) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (sqlite3_get_autocommit(conn_) == 0) {
      sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  // IMMEDIATE takes the write lock at once: concurrent writers wait for each other here instead
  // of failing when a read lock cannot be upgraded.
  std::expected<void, core::Error> begin() { return exec(conn_, ctx_, "BEGIN IMMEDIATE"); }
  std::expected<void, core::Error> commit() { return exec(conn_, ctx_, "COMMIT"); }

 private:
  sqlite3* conn_;
  const core::Context& ctx_;
};

std::expected<std::set<std::string>, core::Error> tableColumns(sqlite3* conn,
                                                               const core::Context& ctx) {
  auto stmt = Statement::prepare(conn, ctx, "PRAGMA table_info(admin_settings)");
  if (!stmt) return std::unexpected(stmt.error());
  std::set<std::string> columns;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    columns.insert(stmt->columnText(1));
  }
  return columns;
}

std::expected<AdminSettings, core::Error> readAll(sqlite3* conn, const core::Context& ctx) {
  auto stmt = Statement::prepare(conn, ctx,
                                 "SELECT module_key, role, enabled, version FROM admin_settings "
                                 "ORDER BY module_key ASC, role ASC");
  if (!stmt) return std::unexpected(stmt.error());
  AdminSettings settings;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    settings.Matrix[stmt->columnText(0)][stmt->columnText(1)] = stmt->columnInt(2) != 0;
    settings.Version = std::max(settings.Version, static_cast<uint64_t>(stmt->columnInt(3)));
  }
  return settings;
}

std::expected<uint64_t, core::Error> storedVersion(sqlite3* conn, const core::Context& ctx) {
  auto stmt = Statement::prepare(conn, ctx, "SELECT COALESCE(MAX(version), 0) FROM admin_settings");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? static_cast<uint64_t>(stmt->columnInt(0)) : 0;
}

// A copy of the matrix, with the stamp of the rows it came from (PostgreSQL only; SQLite leaves
// it empty). Besides what it serves, it counts its changes: a reader that loaded the table stores
// its result only when nothing changed the cache since it missed, so a load that raced a save (or
// a new handle) cannot put an older matrix back.
class adminSettingsCache {
 public:
  struct Lookup {
    AdminSettings settings;
    settings::Stamp stamp;
    bool loaded = false;
    uint64_t generation = 0;
  };

  Lookup get() const {
    std::shared_lock lock(mu_);
    if (!loaded_) return {AdminSettings{}, settings::Stamp{}, false, generation_};
    return {AdminSettings{version_, matrix_}, stamp_, true, generation_};
  }

  // Stores what a reader loaded and answers it, unless the cache changed after the reader's
  // get(): then the reader answers what the cache holds now, so that every reader sees the
  // versions in the order the cache went through them.
  AdminSettings fill(AdminSettings loaded, uint64_t generation) {
    std::unique_lock lock(mu_);
    if (generation == generation_) {
      store(loaded, settings::Stamp{});
      return loaded;
    }
    if (loaded_) return AdminSettings{version_, matrix_};
    return loaded;
  }

  // Stores what a reader loaded unless the cache changed after the reader's get(); says which.
  bool fillIfUnchanged(const settings::Loaded& loaded, uint64_t generation) {
    std::unique_lock lock(mu_);
    if (generation != generation_) return false;
    store(loaded.settings, loaded.stamp);
    return true;
  }

  // Stores the result of a committed save, unless a save committed after it was stored first.
  void setFromSave(const AdminSettings& settings, const settings::Stamp& stamp,
                   uint64_t commitSeq) {
    std::unique_lock lock(mu_);
    if (commitSeq < lastCommitSeq_) return;
    lastCommitSeq_ = commitSeq;
    store(settings, stamp);
  }

  void invalidate() {
    std::unique_lock lock(mu_);
    loaded_ = false;
    version_ = 0;
    matrix_.clear();
    stamp_ = {};
    ++generation_;
  }

 private:
  void store(const AdminSettings& settings, const settings::Stamp& stamp) {
    version_ = settings.Version;
    matrix_ = settings.Matrix;
    stamp_ = stamp;
    loaded_ = true;
    ++generation_;
  }

  mutable std::shared_mutex mu_;
  uint64_t version_ = 0;
  PermissionMatrix matrix_;
  settings::Stamp stamp_;
  bool loaded_ = false;
  uint64_t generation_ = 0;
  uint64_t lastCommitSeq_ = 0;
};

// At most one of `db` and `pg` is set.
struct Handle {
  std::shared_ptr<Database> db;
  std::shared_ptr<store::pg::Pool> pg;
  uint64_t epoch = 0;
};

// Replaces the rows on SQLite: the same steps as replaceAllPostgres, with SQLite's write lock in
// place of the advisory lock.
std::expected<settings::Stamp, core::Error> replaceAllSQLite(
    const core::Context& ctx, Database& database, const AdminSettings& payload, uint64_t& stored,
    const std::function<void()>& beforeCommit) {
  settings::Stamp stamp;
  auto ran = database.withConnection(ctx, [&](sqlite3* conn) -> std::expected<void, core::Error> {
    Transaction tx(conn, ctx);
    if (auto ok = tx.begin(); !ok) return ok;

    auto version = storedVersion(conn, ctx);
    if (!version) return std::unexpected(version.error());
    stored = *version;
    if (payload.Version != stored) return std::unexpected(ErrAdminSettingsVersionConflict);

    if (auto ok = exec(conn, ctx, "DELETE FROM admin_settings"); !ok) return ok;

    auto insert = Statement::prepare(
        conn, ctx,
        "INSERT INTO admin_settings (uuid, module_key, role, enabled, version, origin_node, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return std::unexpected(insert.error());
    const std::string now = core::formatRFC3339Nano(core::systemClock()->now());
    const std::vector<model::AdminSetting> rows =
        settings::rowsToInsert(payload.Matrix, stored + 1);
    for (const model::AdminSetting& row : rows) {
      insert->reset();
      // An empty uuid (no random bytes) goes in as NULL, which the table refuses.
      if (row.uuid.empty()) {
        insert->bindNull(1);
      } else {
        insert->bindText(1, row.uuid);
      }
      insert->bindText(2, row.module_key);
      insert->bindText(3, row.role);
      insert->bindInt(4, row.enabled ? 1 : 0);
      insert->bindInt(5, static_cast<int64_t>(row.version));
      insert->bindText(6, row.origin_node);
      insert->bindText(7, now);
      insert->bindText(8, now);
      if (auto ok = insert->run(); !ok) return ok;
    }
    stamp = settings::stampOf(stored + 1, rows);
    beforeCommit();
    return tx.commit();
  });
  if (!ran) return std::unexpected(ran.error());
  return stamp;
}

// A read on PostgreSQL whose load found the cache changed meanwhile looks again, this many times
// at most; the last load is answered as it is.
constexpr int kPostgresReadAttempts = 3;

}  // namespace

namespace settings {

std::expected<void, core::Error> requireColumns(const std::set<std::string>& columns) {
  std::string missing;
  for (std::string_view column : kAdminSettingColumns) {
    if (columns.contains(std::string(column))) continue;
    if (!missing.empty()) missing += ", ";
    missing += column;
  }
  if (missing.empty()) return {};
  return std::unexpected(core::Error("table admin_settings lacks column(s): " + missing));
}

std::vector<model::AdminSetting> rowsToInsert(const PermissionMatrix& matrix, uint64_t version) {
  std::vector<model::AdminSetting> rows;
  for (const auto& [moduleKey, roles] : matrix) {
    for (const auto& [role, enabled] : roles) {
      model::AdminSetting& row = rows.emplace_back();
      row.module_key = std::string(core::trimSpace(moduleKey));
      row.role = role;
      row.enabled = enabled;
      row.version = version;
      row.BeforeCreate();
    }
  }
  return rows;
}

Stamp stampOf(uint64_t version, const std::vector<model::AdminSetting>& rows) {
  Stamp stamp{version, ""};
  for (const model::AdminSetting& row : rows) stamp.uuid = std::max(stamp.uuid, row.uuid);
  return stamp;
}

}  // namespace settings

// Lock order: mu, then the cache's. Neither is held while a statement runs.
struct AdminSettingsService::State {
  std::shared_mutex mu;
  std::shared_ptr<Database> db;         // guarded by mu
  std::shared_ptr<store::pg::Pool> pg;  // guarded by mu
  uint64_t epoch = 0;                   // guarded by mu; counts the handles installed
  adminSettingsCache cache;
  // Numbers committed saves in the order they held the write lock.
  std::atomic<uint64_t> commitSeq{0};

  Handle current() {
    std::shared_lock lock(mu);
    return {db, pg, epoch};
  }

  // The handle and the cache as one moment saw them: a cache dropped by a new handle is never
  // paired with the old one.
  std::pair<Handle, adminSettingsCache::Lookup> snapshot() {
    std::shared_lock lock(mu);
    return {Handle{db, pg, epoch}, cache.get()};
  }

  void install(std::shared_ptr<Database> sqlite, std::shared_ptr<store::pg::Pool> postgres) {
    std::shared_ptr<Database> previousDB;
    std::shared_ptr<store::pg::Pool> previousPool;
    {
      std::unique_lock lock(mu);
      previousDB = std::exchange(db, std::move(sqlite));
      previousPool = std::exchange(pg, std::move(postgres));
      ++epoch;
      cache.invalidate();
    }
    // The old handle (and its connections, if this was the last reference) goes outside the lock.
    previousDB.reset();
    previousPool.reset();
  }

  // Stores a save's result unless another handle was installed while it ran.
  void publishSave(const AdminSettings& settings, const settings::Stamp& stamp, uint64_t saveEpoch,
                   uint64_t seq) {
    std::shared_lock lock(mu);
    if (saveEpoch != epoch) return;
    cache.setFromSave(settings, stamp, seq);
  }

  std::expected<AdminSettings, core::Error> getSQLite(const core::Context& ctx,
                                                      const Handle& handle,
                                                      adminSettingsCache::Lookup cached) {
    if (cached.loaded) return std::move(cached.settings);
    if (!handle.db) return std::unexpected(ErrServiceDBNotInitialized);
    AdminSettings settings;
    auto ran =
        handle.db->withConnection(ctx, [&](sqlite3* conn) -> std::expected<void, core::Error> {
          auto read = readAll(conn, ctx);
          if (!read) return std::unexpected(read.error());
          settings = std::move(*read);
          return {};
        });
    if (!ran) return std::unexpected(ran.error());
    return cache.fill(std::move(settings), cached.generation);
  }
};

AdminSettingsService::AdminSettingsService() : state_(std::make_unique<State>()) {}
AdminSettingsService::~AdminSettingsService() = default;

void AdminSettingsService::setDB(std::shared_ptr<Database> db) {
  state_->install(std::move(db), nullptr);
}

void AdminSettingsService::setPostgres(std::shared_ptr<store::pg::Pool> pool) {
  state_->install(nullptr, std::move(pool));
}

std::expected<AdminSettings, core::Error> AdminSettingsService::get(const core::Context& ctx) {
  for (int attempt = 1;; ++attempt) {
    auto [handle, cached] = state_->snapshot();
    if (!handle.pg) return state_->getSQLite(ctx, handle, std::move(cached));
    // Another instance may have saved since the cache was filled: the stored stamp says so.
    if (cached.loaded) {
      auto stamp = settings::readStampPostgres(ctx, *handle.pg);
      if (!stamp) return std::unexpected(stamp.error());
      if (*stamp == cached.stamp) return std::move(cached.settings);
    }
    auto loaded = settings::readAllPostgres(ctx, *handle.pg);
    if (!loaded) return std::unexpected(loaded.error());
    // A cache that changed during the load may hold a save newer than what the load saw; the
    // next round's stamp tells which of the two the table holds now.
    if (state_->cache.fillIfUnchanged(*loaded, cached.generation) ||
        attempt == kPostgresReadAttempts) {
      return std::move(loaded->settings);
    }
  }
}

SaveResult AdminSettingsService::save(const core::Context& ctx, const AdminSettings& payload) {
  SaveResult result{AdminSettings{0, payload.Matrix}, std::nullopt};
  const Handle handle = state_->current();
  if (!handle.db && !handle.pg) {
    result.error = ErrServiceDBNotInitialized;
    return result;
  }

  uint64_t stored = 0;
  uint64_t seq = 0;
  // Taken while the save still holds the write lock, so the numbers follow commit order.
  const auto numberCommit = [&] { seq = state_->commitSeq.fetch_add(1) + 1; };
  auto saved = handle.pg
                   ? settings::replaceAllPostgres(ctx, *handle.pg, payload, stored, numberCommit)
                   : replaceAllSQLite(ctx, *handle.db, payload, stored, numberCommit);
  if (!saved) {
    if (!core::Is(saved.error(), ErrAdminSettingsVersionConflict)) {
      result.error = saved.error();
      return result;
    }
    state_->cache.invalidate();
    if (auto reread = get(ctx)) result.settings = std::move(*reread);
    result.error = ErrAdminSettingsVersionConflict;
    return result;
  }
  result.settings.Version = stored + 1;
  state_->publishSave(result.settings, *saved, handle.epoch, seq);
  return result;
}

namespace {

// The process's own instance, which the functions below use.
AdminSettingsService& processService() {
  static AdminSettingsService service;
  return service;
}

}  // namespace

std::expected<void, core::Error> migrateAdminSettings(const core::Context& ctx,
                                                      Database& database) {
  return database.withConnection(ctx, [&](sqlite3* conn) -> std::expected<void, core::Error> {
    // An existing table is checked first: the index statements would otherwise fail on a
    // missing column with a less helpful message.
    auto existing = tableColumns(conn, ctx);
    if (!existing) return std::unexpected(existing.error());
    if (!existing->empty()) {
      if (auto ok = settings::requireColumns(*existing); !ok) return ok;
    }
    const std::string schema(model::kAdminSettingsSchema);
    char* message = nullptr;
    if (sqlite3_exec(conn, schema.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      core::Error err(message != nullptr ? message : sqlite3_errmsg(conn));
      sqlite3_free(message);
      return std::unexpected(std::move(err));
    }
    auto created = tableColumns(conn, ctx);
    if (!created) return std::unexpected(created.error());
    return settings::requireColumns(*created);
  });
}

std::expected<void, core::Error> migrateAdminSettings(const core::Context& ctx,
                                                      store::pg::Pool& pool) {
  return settings::migratePostgres(ctx, pool);
}

void SetDB(std::shared_ptr<Database> handle) { processService().setDB(std::move(handle)); }

void SetPostgres(std::shared_ptr<store::pg::Pool> pool) {
  processService().setPostgres(std::move(pool));
}

std::expected<AdminSettings, core::Error> GetAdminSettings(const core::Context& ctx) {
  return processService().get(ctx);
}

SaveResult SaveAdminSettings(const core::Context& ctx, const AdminSettings& payload) {
  return processService().save(ctx, payload);
}

}  // namespace havrel::service
