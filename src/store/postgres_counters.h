// postgresCounters keeps the attempt and rate-limit counters in the PostgreSQL database that many
// havrel-server instances share, so a limit holds across all of them: N hits on one key from any
// instances count exactly N. Windows are judged by the injected clock's now, never the
// database's.
//
// A hit is one statement (an insert that, on the key's row already being there, updates it in
// place under the row's lock) which also answers whether the hit was counted; nothing is read
// first and written after.
//
// Unlike memoryCounters this table has no cap and never answers ErrCountersFull: the database
// holds what the sweeps leave, and the periodic sweep bounds it by removing expired counters.
// A statement that fails is an error the caller refuses its request on, never a count of 0.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "store/counters.h"
#include "store/postgres.h"

namespace havrel::store {

class postgresCounters;

// Brings the counters' schema up to date on `pool` (component "counters") and returns the
// counters on it. `clock` must not be null.
Result<std::shared_ptr<postgresCounters>> OpenPostgresCounters(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<const core::Clock> clock);

class postgresCounters final : public Counters {
 public:
  postgresCounters(const postgresCounters&) = delete;
  postgresCounters& operator=(const postgresCounters&) = delete;

  Result<CounterHit> Hit(const core::Context& ctx, std::string_view key, core::Duration window,
                         int64_t limit) override;
  Result<CounterHit> Get(const core::Context& ctx, std::string_view key) override;
  Result<void> Reset(const core::Context& ctx, std::string_view key) override;
  // Rows another instance is sweeping at the same moment are left to it.
  Result<int64_t> Sweep(const core::Context& ctx, int64_t max) override;
  Result<void> Undo(const core::Context& ctx, std::string_view key) override;

 private:
  friend Result<std::shared_ptr<postgresCounters>> OpenPostgresCounters(
      std::shared_ptr<pg::Pool> pool, std::shared_ptr<const core::Clock> clock);
  postgresCounters(std::shared_ptr<pg::Pool> pool, std::shared_ptr<const core::Clock> clock)
      : pool_(std::move(pool)), clock_(std::move(clock)) {}

  const std::shared_ptr<pg::Pool> pool_;
  const std::shared_ptr<const core::Clock> clock_;
};

}  // namespace havrel::store
