#include "store/postgres_counters.h"

#include <array>

namespace havrel::store {

namespace {

using pg::Connection;

// Window ends are nanoseconds since the epoch. last_hit_counted says whether the hit that wrote
// the row last was counted; Hit reads it back in the statement that wrote it, since RETURNING
// shows only the row as written.
constexpr std::array<pg::Migration, 1> kCountersMigrations{{
    {1, R"sql(
CREATE TABLE havrel_counters (
  key text COLLATE "C" PRIMARY KEY,
  hits bigint NOT NULL,
  reset_at bigint NOT NULL,
  last_hit_counted boolean NOT NULL
);
CREATE INDEX havrel_counters_by_expiry ON havrel_counters (reset_at);
)sql"},
}};

// $1 key, $2 now, $3 the end of a window opening now, $4 the limit (none when <= 0). A window
// that closed before now is replaced by a new one holding this hit; an open one counts the hit
// unless it already holds the limit. The conflicting row is locked while it is updated, so hits
// on one key from any instances are applied one after the other.
constexpr const char* kHit =
    "INSERT INTO havrel_counters AS c (key, hits, reset_at, last_hit_counted) "
    "VALUES ($1, 1, $3, true) "
    "ON CONFLICT (key) DO UPDATE SET "
    "hits = CASE WHEN c.reset_at < $2::bigint THEN 1 "
    "WHEN $4::bigint > 0 AND c.hits >= $4::bigint THEN c.hits ELSE c.hits + 1 END, "
    "reset_at = CASE WHEN c.reset_at < $2::bigint THEN $3 ELSE c.reset_at END, "
    "last_hit_counted = c.reset_at < $2::bigint OR $4::bigint <= 0 OR c.hits < $4::bigint "
    "RETURNING hits, reset_at, last_hit_counted";

}  // namespace

Result<std::shared_ptr<postgresCounters>> OpenPostgresCounters(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<const core::Clock> clock) {
  if (auto ok = pg::migrate(core::Context::background(), *pool, "counters", kCountersMigrations);
      !ok) {
    return std::unexpected(core::wrap(ok.error(), "cannot open the counters"));
  }
  return std::shared_ptr<postgresCounters>(new postgresCounters(std::move(pool), std::move(clock)));
}

Result<CounterHit> postgresCounters::Hit(const core::Context& ctx, std::string_view key,
                                         core::Duration window, int64_t limit) {
  const core::Time now = clock_->now();
  return pool_->read<CounterHit>(ctx, [&](Connection& c) -> Result<CounterHit> {
    auto rows = c.query(ctx, kHit, key, now, now + window, limit);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(core::Error("postgres counters: a hit wrote no row"));
    return CounterHit{
        .count = rows->integer(0, 0), .resetAt = rows->time(0, 1), .counted = rows->boolean(0, 2)};
  });
}

Result<CounterHit> postgresCounters::Get(const core::Context& ctx, std::string_view key) {
  const core::Time now = clock_->now();
  return pool_->read<CounterHit>(ctx, [&](Connection& c) -> Result<CounterHit> {
    auto rows = c.query(ctx,
                        "SELECT hits, reset_at FROM havrel_counters "
                        "WHERE key = $1 AND reset_at >= $2",
                        key, now);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return CounterHit{};
    return CounterHit{.count = rows->integer(0, 0), .resetAt = rows->time(0, 1)};
  });
}

Result<void> postgresCounters::Reset(const core::Context& ctx, std::string_view key) {
  return pool_->read<void>(ctx, [&](Connection& c) -> Result<void> {
    if (auto deleted = c.query(ctx, "DELETE FROM havrel_counters WHERE key = $1", key); !deleted) {
      return std::unexpected(deleted.error());
    }
    return {};
  });
}

Result<void> postgresCounters::Undo(const core::Context& ctx, std::string_view key) {
  const core::Time now = clock_->now();
  return pool_->read<void>(ctx, [&](Connection& c) -> Result<void> {
    // One statement under the row's lock, like a hit, so gives and takes never lose each other.
    if (auto undone = c.query(ctx,
                              "UPDATE havrel_counters SET hits = hits - 1 "
                              "WHERE key = $1 AND reset_at >= $2 AND hits > 0",
                              key, now);
        !undone) {
      return std::unexpected(undone.error());
    }
    return {};
  });
}

Result<int64_t> postgresCounters::Sweep(const core::Context& ctx, int64_t max) {
  if (max <= 0) return 0;
  const core::Time now = clock_->now();
  return pool_->read<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    // Materialised so the LIMIT holds however the planner joins it.
    auto deleted = c.query(ctx,
                           "WITH doomed AS MATERIALIZED (SELECT key FROM havrel_counters "
                           "WHERE reset_at < $1 LIMIT $2 FOR UPDATE SKIP LOCKED) "
                           "DELETE FROM havrel_counters c USING doomed WHERE c.key = doomed.key",
                           now, max);
    if (!deleted) return std::unexpected(deleted.error());
    return deleted->affected();
  });
}

}  // namespace havrel::store
