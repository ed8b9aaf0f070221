#include "store/postgres_pending.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace havrel::store {

namespace {

using pg::Connection;

// Expiries are nanoseconds since the epoch; an empty owner is stored as empty text. Keys and
// owners compare byte by byte whatever the database's collation.
constexpr std::array<pg::Migration, 2> kPendingMigrations{{
    {1, R"sql(
CREATE TABLE havrel_pending (
  tbl text COLLATE "C" NOT NULL,
  key text COLLATE "C" NOT NULL,
  value text NOT NULL,
  owner text COLLATE "C" NOT NULL,
  expires_at bigint NOT NULL,
  PRIMARY KEY (tbl, key)
);
CREATE INDEX havrel_pending_by_owner ON havrel_pending (tbl, owner);
CREATE INDEX havrel_pending_by_expiry ON havrel_pending (tbl, expires_at);
)sql"},
    // A second owner (the client that asked) and the order keys were created in, so an owner or a
    // client at its cap loses its oldest record.
    {2, R"sql(
ALTER TABLE havrel_pending ADD COLUMN client text COLLATE "C" NOT NULL DEFAULT '';
ALTER TABLE havrel_pending ADD COLUMN created bigserial NOT NULL;
CREATE INDEX havrel_pending_by_owner_age ON havrel_pending (tbl, owner, created);
CREATE INDEX havrel_pending_by_client_age ON havrel_pending (tbl, client, created);
DROP INDEX havrel_pending_by_owner;
)sql"},
}};

constexpr const char* kSelect =
    "SELECT value, owner, expires_at, client FROM havrel_pending WHERE tbl = $1 AND key = $2";
constexpr const char* kSelectForUpdate =
    "SELECT value, owner, expires_at, client FROM havrel_pending WHERE tbl = $1 AND key = $2 "
    "FOR UPDATE";
constexpr const char* kInsert =
    "INSERT INTO havrel_pending (tbl, key, value, owner, expires_at, client) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
constexpr const char* kReplace =
    "UPDATE havrel_pending SET value = $3, owner = $4, expires_at = $5, client = $6 "
    "WHERE tbl = $1 AND key = $2";
// Every record of the owner (client) $2 but the newest $4 others of key $3. Run under the owner's
// (client's) lock, so no other instance adds one meanwhile.
constexpr const char* kEvictOwner =
    "DELETE FROM havrel_pending WHERE tbl = $1 AND key IN (SELECT key FROM havrel_pending "
    "WHERE tbl = $1 AND owner = $2 AND key <> $3 ORDER BY created DESC OFFSET $4)";
constexpr const char* kEvictClient =
    "DELETE FROM havrel_pending WHERE tbl = $1 AND key IN (SELECT key FROM havrel_pending "
    "WHERE tbl = $1 AND client = $2 AND key <> $3 ORDER BY created DESC OFFSET $4)";
constexpr const char* kLockOwner = "SELECT pg_advisory_xact_lock($1::integer, $2::integer)";
// The first key of the transaction-scoped locks that serialise the writers of one owner's (one
// client's) records, in every instance: "hvpd".
constexpr int32_t kOwnerLockClass = 0x68767064;
constexpr const char* kDelete = "DELETE FROM havrel_pending WHERE tbl = $1 AND key = $2";
// The subquery is materialised so the LIMIT holds however the planner joins it; rows another
// transaction holds (an update in flight, another instance's sweep) are skipped, not waited for.
constexpr const char* kSweep =
    "WITH doomed AS MATERIALIZED (SELECT key FROM havrel_pending "
    "WHERE tbl = $1 AND expires_at < $2 LIMIT $3 FOR UPDATE SKIP LOCKED) "
    "DELETE FROM havrel_pending p USING doomed WHERE p.tbl = $1 AND p.key = doomed.key";
// Counts no further than the cap, so a full table costs a bounded scan of its index.
constexpr const char* kCountUpTo =
    "SELECT count(*) FROM (SELECT 1 FROM havrel_pending WHERE tbl = $1 LIMIT $2) AS held";

PendingRecord recordFromRow(const pg::Rows& rows, int row) {
  return PendingRecord{.value = rows.text(row, 0),
                       .owner = rows.text(row, 1),
                       .expiresAt = rows.time(row, 2),
                       .client = rows.text(row, 3)};
}

// The second key of the lock of one owner (or client) of one table: a hash every instance
// computes alike (FNV-1a), whatever its build. Two owners sharing one only wait for each other.
int32_t ownerLockKey(std::string_view table, char kind, std::string_view who) {
  uint32_t h = 2166136261u;
  const auto mix = [&h](std::string_view text) {
    for (const char ch : text) {
      h ^= static_cast<unsigned char>(ch);
      h *= 16777619u;
    }
  };
  mix(table);
  mix(std::string_view(&kind, 1));
  mix(who);
  return static_cast<int32_t>(h);
}

// Removes the oldest records of the record's owner and client but the one under `key`, so that
// with it each holds at most its cap. The locks are taken in one order by every instance, so two
// writers never wait for each other crosswise; they are held until the transaction ends.
Result<void> evictOldestOfOwners(const core::Context& ctx, Connection& c, std::string_view table,
                                 std::string_view key, const PendingRecord& record,
                                 const PendingCaps& caps) {
  const bool byOwner = !record.owner.empty() && caps.perOwner != SIZE_MAX;
  const bool byClient = !record.client.empty() && caps.perClient != SIZE_MAX;
  std::vector<int32_t> locks;
  if (byOwner) locks.push_back(ownerLockKey(table, 'o', record.owner));
  if (byClient) locks.push_back(ownerLockKey(table, 'c', record.client));
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  for (const int32_t lock : locks) {
    if (auto held = c.query(ctx, kLockOwner, kOwnerLockClass, lock); !held) {
      return std::unexpected(held.error());
    }
  }
  const auto keep = [](size_t cap) {
    return static_cast<int64_t>(std::min<size_t>(std::max<size_t>(cap, 1) - 1, INT64_MAX));
  };
  if (byOwner) {
    if (auto evicted = c.query(ctx, kEvictOwner, table, record.owner, key, keep(caps.perOwner));
        !evicted) {
      return std::unexpected(evicted.error());
    }
  }
  if (byClient) {
    if (auto evicted = c.query(ctx, kEvictClient, table, record.client, key, keep(caps.perClient));
        !evicted) {
      return std::unexpected(evicted.error());
    }
  }
  return {};
}

// The record a statement answered, if it answered one that is live at `now`.
Result<std::optional<PendingRecord>> liveRecord(const Result<pg::Rows>& rows, core::Time now) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  PendingRecord record = recordFromRow(*rows, 0);
  if (now > record.expiresAt) return std::nullopt;
  return record;
}

Result<int64_t> sweepExpired(const core::Context& ctx, Connection& c, std::string_view table,
                             core::Time now, int64_t limit) {
  if (limit <= 0) return 0;
  auto deleted = c.query(ctx, kSweep, table, now, limit);
  if (!deleted) return std::unexpected(deleted.error());
  return deleted->affected();
}

// Whether `table` holds fewer than `cap` records, after removing a batch of expired ones when it
// does not.
Result<bool> hasRoom(const core::Context& ctx, Connection& c, std::string_view table, size_t cap,
                     core::Time now) {
  const auto bound = static_cast<int64_t>(
      std::min<size_t>(cap, static_cast<size_t>(std::numeric_limits<int64_t>::max())));
  auto held = c.query(ctx, kCountUpTo, table, bound);
  if (!held) return std::unexpected(held.error());
  if (held->integer(0, 0) < bound) return true;
  auto swept = sweepExpired(ctx, c, table, now, postgresPendingTables::kSweepWhenFull);
  if (!swept) return std::unexpected(swept.error());
  if (*swept == 0) return false;
  held = c.query(ctx, kCountUpTo, table, bound);
  if (!held) return std::unexpected(held.error());
  return held->integer(0, 0) < bound;
}

// What one run of an update's transaction ends with. A refusal for want of room still commits,
// so the expired records removed while looking for room stay removed.
struct UpdateOutcome {
  std::optional<PendingRecord> record;
  bool full = false;
};

}  // namespace

Result<std::shared_ptr<postgresPendingTables>> OpenPostgresPendingTables(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<const core::Clock> clock) {
  if (auto ok = pg::migrate(core::Context::background(), *pool, "pending", kPendingMigrations);
      !ok) {
    return std::unexpected(core::wrap(ok.error(), "cannot open the pending tables"));
  }
  return std::shared_ptr<postgresPendingTables>(
      new postgresPendingTables(std::move(pool), std::move(clock)));
}

Result<std::optional<PendingRecord>> postgresPendingTables::Get(const core::Context& ctx,
                                                                std::string_view table,
                                                                std::string_view key) {
  const core::Time now = clock_->now();
  return pool_->read<std::optional<PendingRecord>>(
      ctx, [&](Connection& c) { return liveRecord(c.query(ctx, kSelect, table, key), now); });
}

Result<std::optional<PendingRecord>> postgresPendingTables::Update(const core::Context& ctx,
                                                                   std::string_view table,
                                                                   std::string_view key,
                                                                   const PendingUpdate& update,
                                                                   const PendingCaps& caps) {
  auto outcome =
      pool_->transaction<UpdateOutcome>(ctx, [&](Connection& c) -> Result<UpdateOutcome> {
        // Read per run: a run repeated after a conflict judges expiry at its own instant.
        const core::Time now = clock_->now();
        auto rows = c.query(ctx, kSelectForUpdate, table, key);
        if (!rows) return std::unexpected(rows.error());
        const bool present = !rows->empty();
        std::optional<PendingRecord> live;
        std::string storedOwner;
        std::string storedClient;
        if (present) {
          PendingRecord stored = recordFromRow(*rows, 0);
          storedOwner = stored.owner;
          storedClient = stored.client;
          if (now <= stored.expiresAt) live = std::move(stored);
        }
        std::optional<PendingRecord> record = live;
        auto action = update(record);
        if (!action) return std::unexpected(action.error());
        switch (*action) {
          case PendingAction::kKeep:
            return UpdateOutcome{.record = std::move(live)};
          case PendingAction::kRemove:
            if (present) {
              if (auto deleted = c.query(ctx, kDelete, table, key); !deleted) {
                return std::unexpected(deleted.error());
              }
            }
            return UpdateOutcome{};
          case PendingAction::kPut:
            break;
        }
        if (!record) return std::unexpected(core::Error("pending update stored no record"));
        // A record that keeps its key, owner and client adds nothing to anyone's count.
        if (!present || storedOwner != record->owner || storedClient != record->client) {
          if (auto evicted = evictOldestOfOwners(ctx, c, table, key, *record, caps); !evicted) {
            return std::unexpected(evicted.error());
          }
        }
        const char* write = kReplace;
        if (!present) {
          auto room = hasRoom(ctx, c, table, caps.table, now);
          if (!room) return std::unexpected(room.error());
          if (!*room) return UpdateOutcome{.full = true};
          // Another instance creating this key meanwhile makes this insert a conflict: the
          // transaction runs again and finds that instance's record under the lock.
          write = kInsert;
        }
        if (auto written = c.query(ctx, write, table, key, record->value, record->owner,
                                   record->expiresAt, record->client);
            !written) {
          return std::unexpected(written.error());
        }
        return UpdateOutcome{.record = std::move(record)};
      });
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->full) return std::unexpected(core::wrap(ErrPendingTableFull, table));
  return std::move(outcome->record);
}

Result<std::optional<PendingRecord>> postgresPendingTables::Take(const core::Context& ctx,
                                                                 std::string_view table,
                                                                 std::string_view key) {
  const core::Time now = clock_->now();
  // An expired record goes too, but is not handed out.
  return pool_->read<std::optional<PendingRecord>>(ctx, [&](Connection& c) {
    return liveRecord(c.query(ctx,
                              "DELETE FROM havrel_pending WHERE tbl = $1 AND key = $2 "
                              "RETURNING value, owner, expires_at, client",
                              table, key),
                      now);
  });
}

Result<void> postgresPendingTables::Delete(const core::Context& ctx, std::string_view table,
                                           std::string_view key) {
  return pool_->read<void>(ctx, [&](Connection& c) -> Result<void> {
    if (auto deleted = c.query(ctx, kDelete, table, key); !deleted) {
      return std::unexpected(deleted.error());
    }
    return {};
  });
}

Result<int64_t> postgresPendingTables::DeleteOwnedBy(const core::Context& ctx,
                                                     std::string_view table,
                                                     std::string_view owner) {
  // Records without an owner belong to no one, so no call removes them all at once.
  if (owner.empty()) return 0;
  return pool_->read<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    auto deleted =
        c.query(ctx, "DELETE FROM havrel_pending WHERE tbl = $1 AND owner = $2", table, owner);
    if (!deleted) return std::unexpected(deleted.error());
    return deleted->affected();
  });
}

Result<void> postgresPendingTables::MakeRoom(const core::Context& ctx, std::string_view table,
                                             size_t cap) {
  const core::Time now = clock_->now();
  auto room = pool_->read<bool>(
      ctx, [&](Connection& c) -> Result<bool> { return hasRoom(ctx, c, table, cap, now); });
  if (!room) return std::unexpected(room.error());
  if (!*room) return std::unexpected(core::wrap(ErrPendingTableFull, table));
  return {};
}

Result<int64_t> postgresPendingTables::Sweep(const core::Context& ctx, std::string_view table,
                                             int64_t limit) {
  const core::Time now = clock_->now();
  return pool_->read<int64_t>(
      ctx, [&](Connection& c) { return sweepExpired(ctx, c, table, now, limit); });
}

Result<int64_t> postgresPendingTables::Count(const core::Context& ctx, std::string_view table) {
  return pool_->read<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    auto rows = c.query(ctx, "SELECT count(*) FROM havrel_pending WHERE tbl = $1", table);
    if (!rows) return std::unexpected(rows.error());
    return rows->integer(0, 0);
  });
}

}  // namespace havrel::store
