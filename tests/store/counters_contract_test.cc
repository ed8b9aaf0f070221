// The Counters contract, run against every implementation: fixed windows, limits, independent
// keys, bounded sweeps, and hits counted exactly once each when they arrive at once from two
// instances.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <type_traits>
#include <vector>

#include "shared_state_fixture.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

template <class Factory>
class CountersContractTest : public SharedStateTest<Factory, Counters> {
 protected:
  CounterHit hit(std::string_view key, int64_t limit = 0, core::Duration window = 1min) {
    const auto result = this->state_->Hit(this->ctx_, key, window, limit);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result.value_or(CounterHit{});
  }
  int64_t countOf(std::string_view key) {
    const auto got = this->state_->Get(this->ctx_, key);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? got->count : -1;
  }
  // Counters held, expired ones not yet swept included.
  int64_t held() {
    if constexpr (std::is_same_v<Factory, MemoryCountersFactory>) {
      return static_cast<int64_t>(this->factory_.state()->size());
    } else {
      const auto got = this->factory_.number("SELECT count(*) FROM havrel_counters");
      EXPECT_TRUE(got.has_value()) << got.error().message();
      return got.value_or(-1);
    }
  }
};

using CountersTypes = ::testing::Types<MemoryCountersFactory, PostgresCountersFactory>;
TYPED_TEST_SUITE(CountersContractTest, CountersTypes, StoreTypeNames);

TYPED_TEST(CountersContractTest, CountsInAFixedWindowUpToTheLimit) {
  struct Step {
    core::Duration advance;  // before the hit
    int64_t limit;
    int64_t count;
    bool counted;
    core::Time resetAt;
  };
  const std::vector<Step> steps = {
      {0s, 3, 1, true, kStart + 1min},
      {10s, 3, 2, true, kStart + 1min},
      {10s, 3, 3, true, kStart + 1min},
      {10s, 3, 3, false, kStart + 1min},       // at the limit: refused, not counted
      {0s, 0, 4, true, kStart + 1min},         // no limit
      {30s, 3, 4, false, kStart + 1min},       // the closing instant still belongs to the window
      {1ns, 3, 1, true, kStart + 2min + 1ns},  // a new window opens with this hit
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    this->clock_->advance(steps[i].advance);
    const CounterHit got = this->hit("k", steps[i].limit);
    EXPECT_EQ(got.count, steps[i].count);
    EXPECT_EQ(got.counted, steps[i].counted);
    EXPECT_EQ(got.resetAt, steps[i].resetAt);
  }
  const auto now = this->state_->Get(this->ctx_, "k");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->count, 1);
  EXPECT_EQ(now->resetAt, kStart + 2min + 1ns);
  EXPECT_FALSE(now->counted) << "Get never says counted";
}

TYPED_TEST(CountersContractTest, KeysAreIndependentAndResetForgets) {
  this->hit("a");
  this->hit("a");
  this->hit("b");
  EXPECT_EQ(this->countOf("a"), 2);
  EXPECT_EQ(this->countOf("b"), 1);
  EXPECT_EQ(this->countOf("c"), 0);
  ASSERT_TRUE(this->state_->Reset(this->ctx_, "a").has_value());
  ASSERT_TRUE(this->state_->Reset(this->ctx_, "never-hit").has_value());
  EXPECT_EQ(this->countOf("a"), 0);
  EXPECT_EQ(this->hit("a").count, 1);
  this->clock_->advance(2min);
  EXPECT_EQ(this->countOf("b"), 0) << "an expired counter reads as none";
  EXPECT_EQ(this->state_->Get(this->ctx_, "b")->resetAt, core::Time());
}

// Half the hits go through a second instance; with a limit, exactly `limit` are counted and the
// next hit is refused.
TYPED_TEST(CountersContractTest, ConcurrentHitsCountExactlyOnceEach) {
  constexpr int kThreads = 50;
  for (const int64_t limit : {int64_t{0}, int64_t{5}, int64_t{kThreads}}) {
    SCOPED_TRACE(limit);
    const std::string key = "parallel-" + std::to_string(limit);
    std::atomic<int> counted{0};
    std::atomic<int> failed{0};
    this->runTogether(kThreads, [&](Counters& counters) {
      const auto result = counters.Hit(this->ctx_, key, 1min, limit);
      if (!result) failed.fetch_add(1);
      if (result && result->counted) counted.fetch_add(1);
    });
    EXPECT_EQ(failed.load(), 0);
    const int64_t expected = limit > 0 ? limit : kThreads;
    EXPECT_EQ(counted.load(), expected);
    EXPECT_EQ(this->countOf(key), expected);
    const CounterHit next = this->hit(key, limit);
    EXPECT_EQ(next.counted, limit == 0);
    EXPECT_EQ(next.count, limit == 0 ? kThreads + 1 : limit);
  }
}

// Undo gives back one hit of the open window and never goes below zero; it neither creates a
// counter nor touches a closed window.
TYPED_TEST(CountersContractTest, UndoTakesOneBackWithinTheWindow) {
  const auto undo = [&](std::string_view key) {
    const auto done = this->state_->Undo(this->ctx_, key);
    EXPECT_TRUE(done.has_value()) << done.error().message();
  };
  for (int i = 0; i < 3; ++i) this->hit("k", 3);
  EXPECT_FALSE(this->hit("k", 3).counted);
  undo("k");
  EXPECT_EQ(this->countOf("k"), 2);
  EXPECT_TRUE(this->hit("k", 3).counted) << "the place given back is free again";
  for (int i = 0; i < 5; ++i) undo("k");
  EXPECT_EQ(this->countOf("k"), 0);
  EXPECT_EQ(this->state_->Get(this->ctx_, "k")->resetAt, kStart + 1min) << "the window stays";

  undo("never-hit");
  EXPECT_EQ(this->countOf("never-hit"), 0);
  EXPECT_EQ(this->held(), 1);

  this->hit("old");
  this->clock_->advance(2min);
  undo("old");
  const CounterHit reopened = this->hit("old");
  EXPECT_EQ(reopened.count, 1);
  EXPECT_EQ(reopened.resetAt, this->clock_->now() + 1min);
}

// Hits and undos racing on one key from two instances lose none of each other: each thread takes
// a place under the limit and gives it back, so the count ends at zero and no hit was refused
// while fewer than the limit held places.
TYPED_TEST(CountersContractTest, ConcurrentUndosLoseNoHit) {
  constexpr int kThreads = 40;
  std::atomic<int> failed{0};
  std::atomic<int> refused{0};
  this->runTogether(kThreads, [&](Counters& counters) {
    const auto hit = counters.Hit(this->ctx_, "shared", 1min, kThreads);
    if (!hit) return failed.fetch_add(1), void();
    if (!hit->counted) refused.fetch_add(1);
    if (!counters.Undo(this->ctx_, "shared")) failed.fetch_add(1);
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(this->countOf("shared"), 0);
}

TYPED_TEST(CountersContractTest, SweepRemovesExpiredCountersAndKeepsLiveOnes) {
  for (int i = 0; i < 300; ++i) this->hit("old-" + std::to_string(i), 0, 1min);
  for (int i = 0; i < 20; ++i) this->hit("live-" + std::to_string(i), 0, 1h);
  this->hit("edge", 0, 2min);  // closes exactly when the sweeps run, so it is still live
  this->clock_->advance(2min);
  EXPECT_EQ(this->held(), 321);

  // Bounded sweeps add up to the whole table.
  int64_t removed = 0;
  for (int round = 0; round < 100 && removed < 300; ++round) {
    const auto swept = this->state_->Sweep(this->ctx_, 50);
    ASSERT_TRUE(swept.has_value());
    EXPECT_LE(*swept, 50);
    removed += *swept;
  }
  EXPECT_EQ(removed, 300);
  EXPECT_EQ(this->state_->Sweep(this->ctx_, 1000), 0);
  EXPECT_EQ(this->state_->Sweep(this->ctx_, 0), 0);
  EXPECT_EQ(this->held(), 21);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(this->countOf("live-" + std::to_string(i)), 1);
  EXPECT_EQ(this->countOf("edge"), 1);
}

}  // namespace
}  // namespace havrel::store
