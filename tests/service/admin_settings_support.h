// What the permission-matrix tests share: settings printed readably, the table's rows as stored,
// tables the migration refuses, a clock that holds a statement half-way, and a PostgreSQL schema
// of the test's own with the table migrated, a pool over it and a connection standing for another
// program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "service/admin_settings.h"
#include "store/postgres.h"
#include "support/postgres.h"

namespace havrel::service {

// Readable failure messages; a large matrix is summarised.
inline void PrintTo(const AdminSettings& s, std::ostream* os) {
  size_t cells = 0;
  for (const auto& [module, roles] : s.Matrix) cells += roles.size();
  if (cells > 20) {
    *os << "{version " << s.Version << ", " << s.Matrix.size() << " modules, " << cells
        << " cells, first " << s.Matrix.begin()->first << "/"
        << (s.Matrix.begin()->second.empty() ? "" : s.Matrix.begin()->second.begin()->first) << "}";
    return;
  }
  *os << "{version " << s.Version << ",";
  for (const auto& [module, roles] : s.Matrix) {
    *os << " \"" << module << "\": {";
    for (const auto& [role, enabled] : roles) *os << " \"" << role << "\": " << enabled;
    *os << " }";
  }
  *os << " }";
}

namespace settingstest {

// Two small matrices that saves and reads compare against.
inline const PermissionMatrix kRegistration = {
    {"registration", {{"admin", true}, {"operator", false}}},
    {"users.read", {{"operator", true}}},
};
inline const PermissionMatrix kBilling = {{"billing", {{"admin", true}, {"support", true}}}};

// One row of admin_settings as stored; times in RFC 3339.
struct Row {
  std::string uuid;
  std::string module_key;
  std::string role;
  int64_t enabled = 0;
  int64_t version = 0;
  std::string origin_node;
  std::string created_at;
  std::string updated_at;
};

// Tables named admin_settings that migrateAdminSettings refuses, and its message for each.
struct IncompleteTable {
  const char* name;
  const char* table;
  const char* message;
};
inline constexpr IncompleteTable kIncompleteTables[] = {
    {"an older table",
     "CREATE TABLE admin_settings (uuid TEXT PRIMARY KEY, module_key TEXT, role TEXT, "
     "enabled BOOLEAN, created_at TIMESTAMP, updated_at TIMESTAMP)",
     "table admin_settings lacks column(s): version, origin_node"},
    {"another table of that name", "CREATE TABLE admin_settings (id INTEGER, name TEXT)",
     "table admin_settings lacks column(s): uuid, module_key, role, enabled, version, "
     "origin_node, created_at, updated_at"},
};

// A clock that holds the thread reading it for the `pauseAt`-th time until released. A running
// statement looks at its context every so many steps, and a context with a deadline reads its
// clock each time, so this holds a statement half-way through.
class PausingClock final : public core::Clock {
 public:
  explicit PausingClock(int pauseAt) : pauseAt_(pauseAt) {}

  core::Time now() const override {
    if (++reads_ == pauseAt_) {
      paused_.set_value();
      released_.wait();
    }
    return core::Time::fromUnix(1'800'000'000);
  }

  // False when no statement got that far within `wait` (a few seconds unless given).
  bool waitPaused(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return pausedSeen_.wait_for(wait) == std::future_status::ready;
  }
  void release() { release_.set_value(); }

 private:
  const int pauseAt_;
  mutable std::atomic<int> reads_{0};
  mutable std::promise<void> paused_;
  std::future<void> pausedSeen_ = paused_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Enough cells that reading or writing them takes the statement through many context checks.
inline PermissionMatrix bigMatrix(const std::string& role) {
  PermissionMatrix matrix;
  for (int m = 0; m < 40; ++m) {
    for (int r = 0; r < 50; ++r) {
      matrix["module-" + std::to_string(m)][role + std::to_string(r)] = (m + r) % 3 == 0;
    }
  }
  return matrix;
}

// The key of the lock every instance's save takes; an instance of any release must use this one.
inline constexpr const char* kTakeSaveLock = "SELECT pg_advisory_xact_lock(4982470417336215557)";

class PostgresSettings {
 public:
  // Creates the schema, migrates it and opens a pool and a connection of the test's own.
  std::expected<void, core::Error> open(store::pg::PoolOptions options = {}) {
    if (auto ok = schema_.create(); !ok) return ok;
    auto pool = openPool(options);
    if (!pool) return std::unexpected(pool.error());
    pool_ = *pool;
    if (auto ok = migrateAdminSettings(ctx_, *pool_); !ok) return ok;
    auto direct = store::pg::Connection::open(schema_.uri(), {});
    if (!direct) return std::unexpected(direct.error());
    direct_ = std::move(*direct);
    return {};
  }

  // Another pool on the same schema, as another instance would have.
  store::pg::Result<std::shared_ptr<store::pg::Pool>> openPool(
      store::pg::PoolOptions options = {}) const {
    return store::pg::Pool::open(schema_.uri(), options);
  }

  const std::shared_ptr<store::pg::Pool>& pool() const { return pool_; }
  store::pg::Connection& direct() { return *direct_; }
  const std::string& uri() const { return schema_.uri(); }

  // Replaces the table's rows with `matrix` at `version` in a transaction of its own, the way
  // another program would (origin "elsewhere"); `lock` takes the saves' lock first.
  std::expected<void, core::Error> writeRows(const PermissionMatrix& matrix, int64_t version,
                                             bool lock = false) {
    if (auto ok = direct_->execute(ctx_, "BEGIN"); !ok) return ok;
    auto ok = writeInTransaction(matrix, version, lock);
    (void)direct_->execute(ctx_, ok ? "COMMIT" : "ROLLBACK");
    return ok;
  }

  // The same, on the connection's open transaction, left open.
  std::expected<void, core::Error> writeInTransaction(const PermissionMatrix& matrix,
                                                      int64_t version, bool lock) {
    if (lock) {
      if (auto locked = direct_->query(ctx_, kTakeSaveLock); !locked) {
        return std::unexpected(locked.error());
      }
    }
    if (auto ok = direct_->query(ctx_, "DELETE FROM admin_settings"); !ok) {
      return std::unexpected(ok.error());
    }
    for (const auto& [module, roles] : matrix) {
      for (const auto& [role, enabled] : roles) {
        auto inserted = direct_->query(
            ctx_,
            "INSERT INTO admin_settings (uuid, module_key, role, enabled, version, origin_node, "
            "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'elsewhere', "
            "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
            core::Uuid::newV4()->toString(), module, role, enabled, version);
        if (!inserted) return std::unexpected(inserted.error());
      }
    }
    return {};
  }

  std::expected<std::vector<Row>, core::Error> rows() {
    auto read = direct_->query(
        ctx_,
        "SELECT uuid, module_key, role, enabled::int, version, origin_node, "
        "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), "
        "to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
        "FROM admin_settings ORDER BY module_key, role");
    if (!read) return std::unexpected(read.error());
    std::vector<Row> out;
    for (int i = 0; i < read->size(); ++i) {
      out.push_back({read->text(i, 0), read->text(i, 1), read->text(i, 2), read->integer(i, 3),
                     read->integer(i, 4), read->text(i, 5), read->text(i, 6), read->text(i, 7)});
    }
    return out;
  }

 private:
  core::Context ctx_ = core::Context::background();
  pgtest::TestSchema schema_;
  std::shared_ptr<store::pg::Pool> pool_;
  std::unique_ptr<store::pg::Connection> direct_;
};

}  // namespace settingstest
}  // namespace havrel::service
