// postgresPendingTables keeps the pending tables in the PostgreSQL database that many havrel-server
// instances share, so a challenge issued by one instance is answered on any other. All tables are
// rows of one database table keyed by (table, key); every expiry is compared with the injected
// clock's now, never the database's, so every instance and every test agrees on what is live.
//
// Each operation is one statement or one transaction: Update locks the row it reads (SELECT ...
// FOR UPDATE) until it commits, so concurrent updates of one record run one after the other in
// any instance; two instances creating the same missing key meet at the primary key, and the loser
// runs again and is shown the winner's record. Take is a single DELETE ... RETURNING, so of many
// takers exactly one gets the record.
//
// The caps of one owner and one client hold exactly across instances: an update that adds a record
// to an owner's or a client's count takes a transaction-scoped advisory lock on each (in one
// order everywhere), removes their oldest records past the cap and writes, all in its one
// transaction. The table's cap is checked with a count bounded by the cap, not held by a lock:
// instances creating new keys in one table at the same instant may each pass the check, so a table
// can exceed its cap by at most the number of such creations running at once. Texts are bound
// parameters; a value holding a NUL character is refused by the client (callers store JSON, which
// never holds one). Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "store/pending.h"
#include "store/postgres.h"

namespace havrel::store {

class postgresPendingTables;

// Brings the pending table's schema up to date on `pool` (component "pending") and returns the
// tables on it. `clock` must not be null.
Result<std::shared_ptr<postgresPendingTables>> OpenPostgresPendingTables(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<const core::Clock> clock);

class postgresPendingTables final : public PendingTables {
 public:
  postgresPendingTables(const postgresPendingTables&) = delete;
  postgresPendingTables& operator=(const postgresPendingTables&) = delete;

  Result<std::optional<PendingRecord>> Get(const core::Context& ctx, std::string_view table,
                                           std::string_view key) override;
  Result<std::optional<PendingRecord>> Update(const core::Context& ctx, std::string_view table,
                                              std::string_view key, const PendingUpdate& update,
                                              const PendingCaps& caps) override;
  Result<std::optional<PendingRecord>> Take(const core::Context& ctx, std::string_view table,
                                            std::string_view key) override;
  Result<void> Delete(const core::Context& ctx, std::string_view table,
                      std::string_view key) override;
  Result<int64_t> DeleteOwnedBy(const core::Context& ctx, std::string_view table,
                                std::string_view owner) override;
  Result<void> MakeRoom(const core::Context& ctx, std::string_view table, size_t cap) override;
  // Rows another instance is sweeping at the same moment are left to it.
  Result<int64_t> Sweep(const core::Context& ctx, std::string_view table, int64_t limit) override;
  Result<int64_t> Count(const core::Context& ctx, std::string_view table) override;

  // Expired records a full table removes before it refuses a new key.
  static constexpr int64_t kSweepWhenFull = 64;

 private:
  friend Result<std::shared_ptr<postgresPendingTables>> OpenPostgresPendingTables(
      std::shared_ptr<pg::Pool> pool, std::shared_ptr<const core::Clock> clock);
  postgresPendingTables(std::shared_ptr<pg::Pool> pool, std::shared_ptr<const core::Clock> clock)
      : pool_(std::move(pool)), clock_(std::move(clock)) {}

  const std::shared_ptr<pg::Pool> pool_;
  const std::shared_ptr<const core::Clock> clock_;
};

}  // namespace havrel::store
