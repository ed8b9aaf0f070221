// Factories for the contract suites of the state that havrel-server instances share besides the
// store: the pending tables and the counters. Each factory opens "instances" of one
// implementation: in memory every instance of a process is the same object, on PostgreSQL each
// instance is a pool of its own on one schema of the test server, as separate servers would be.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "store/memory_counters.h"
#include "store/memory_pending.h"
#include "store/postgres.h"
#include "store/postgres_counters.h"
#include "store/postgres_pending.h"
#include "store_contract_fixture.h"
#include "support/postgres.h"

namespace havrel::store {

// A schema of its own on the test server, created with the first pool and dropped when this ends.
class PostgresInstances {
 public:
  static std::optional<std::string> skipReason() { return pgtest::postgresSkipReason(); }

  // A new pool on the schema, standing for one more instance.
  Result<std::shared_ptr<pg::Pool>> pool() {
    if (schema_.uri().empty()) {
      if (auto ok = schema_.create(); !ok) return std::unexpected(ok.error());
    }
    return pg::Pool::open(schema_.uri(), {});
  }

  // The number `sql` (a count over the schema's tables) answers, on a pool of its own.
  Result<int64_t> number(const char* sql) {
    auto opened = pool();
    if (!opened) return std::unexpected(opened.error());
    const core::Context ctx = core::Context::background();
    return (*opened)->read<int64_t>(ctx, [&](pg::Connection& c) -> Result<int64_t> {
      auto rows = c.query(ctx, sql);
      if (!rows) return std::unexpected(rows.error());
      return rows->integer(0, 0);
    });
  }

 private:
  pgtest::TestSchema schema_;
};

// In memory every instance of a process is the same object, made by `kMake` on first use.
template <class Impl, std::shared_ptr<Impl> (*kMake)(std::shared_ptr<const core::Clock>)>
class MemoryFactory {
 public:
  static constexpr const char* kName = "Memory";
  static std::optional<std::string> skipReason() { return std::nullopt; }

  Result<std::shared_ptr<Impl>> open(std::shared_ptr<const core::Clock> clock) {
    if (!state_) state_ = kMake(std::move(clock));
    return state_;
  }
  const std::shared_ptr<Impl>& state() const { return state_; }

 private:
  std::shared_ptr<Impl> state_;
};

// On PostgreSQL each instance is opened by `kOpen` on a pool of its own.
template <class Impl, Result<std::shared_ptr<Impl>> (*kOpen)(std::shared_ptr<pg::Pool>,
                                                             std::shared_ptr<const core::Clock>)>
class PostgresFactory : public PostgresInstances {
 public:
  static constexpr const char* kName = "Postgres";

  Result<std::shared_ptr<Impl>> open(std::shared_ptr<const core::Clock> clock) {
    auto opened = pool();
    if (!opened) return std::unexpected(opened.error());
    return kOpen(std::move(*opened), std::move(clock));
  }
};

inline std::shared_ptr<memoryPendingTables> newMemoryPendingTables(
    std::shared_ptr<const core::Clock> clock) {
  return std::make_shared<memoryPendingTables>(std::move(clock));
}
inline std::shared_ptr<memoryCounters> newMemoryCounters(std::shared_ptr<const core::Clock> clock) {
  return std::make_shared<memoryCounters>(100'000, std::move(clock));
}

using MemoryPendingFactory = MemoryFactory<memoryPendingTables, &newMemoryPendingTables>;
using PostgresPendingFactory = PostgresFactory<postgresPendingTables, &OpenPostgresPendingTables>;
using MemoryCountersFactory = MemoryFactory<memoryCounters, &newMemoryCounters>;
using PostgresCountersFactory = PostgresFactory<postgresCounters, &OpenPostgresCounters>;

// Each test gets new, empty state of the implementation `Factory` makes, on a manual clock that
// starts at kStart. `Interface` is what the suite tests (PendingTables or Counters).
template <class Factory, class Interface>
class SharedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = Factory::skipReason()) GTEST_SKIP() << *why;
    auto opened = factory_.open(clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    state_ = std::move(*opened);
  }

  // Runs `work(instance)` on `threads` threads released together, every other one on a second
  // instance of the same state (as a second server would), and waits for them all.
  void runTogether(int threads, const std::function<void(Interface&)>& work) {
    if (!peer_) {
      auto opened = factory_.open(clock_);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      peer_ = std::move(*opened);
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
      Interface* instance = i % 2 == 0 ? state_.get() : peer_.get();
      running.emplace_back([&go, &work, instance] {
        while (!go.load()) std::this_thread::yield();
        work(*instance);
      });
    }
    go.store(true);
    for (auto& t : running) t.join();
  }

  // Declared first, so the state is closed before the factory drops its schema.
  Factory factory_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kStart);
  std::shared_ptr<Interface> state_;
  std::shared_ptr<Interface> peer_;
  core::Context ctx_ = core::Context::background();
};

}  // namespace havrel::store
