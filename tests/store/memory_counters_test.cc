// memoryCounters: fixed windows, limits, atomic counting under threads, sweeping and the size cap.
#include "store/memory_counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

const core::Time kStart = core::Time::fromUnix(1'767'225'600);  // 2026-01-01T00:00:00Z

class MemoryCountersTest : public ::testing::Test {
 protected:
  CounterHit hit(std::string_view key, int64_t limit = 0, core::Duration window = 1min) {
    const auto result = counters_.Hit(ctx_, key, window, limit);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result.value_or(CounterHit{});
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kStart);
  memoryCounters counters_{100'000, clock_};
  core::Context ctx_ = core::Context::background();
};

TEST_F(MemoryCountersTest, CountsInAFixedWindowUpToTheLimit) {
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
    clock_->advance(steps[i].advance);
    const CounterHit got = hit("k", steps[i].limit);
    EXPECT_EQ(got.count, steps[i].count);
    EXPECT_EQ(got.counted, steps[i].counted);
    EXPECT_EQ(got.resetAt, steps[i].resetAt);
  }
}

TEST_F(MemoryCountersTest, KeysAreIndependentAndResetForgets) {
  hit("a");
  hit("a");
  hit("b");
  EXPECT_EQ(counters_.Get(ctx_, "a")->count, 2);
  EXPECT_EQ(counters_.Get(ctx_, "b")->count, 1);
  EXPECT_EQ(counters_.Get(ctx_, "c")->count, 0);
  ASSERT_TRUE(counters_.Reset(ctx_, "a").has_value());
  EXPECT_EQ(counters_.Get(ctx_, "a")->count, 0);
  EXPECT_EQ(hit("a").count, 1);
  clock_->advance(2min);
  EXPECT_EQ(counters_.Get(ctx_, "b")->count, 0) << "an expired counter reads as none";
}

TEST_F(MemoryCountersTest, ConcurrentHitsCountExactlyOnceEach) {
  constexpr int kThreads = 50;
  for (const int64_t limit : {int64_t{0}, int64_t{5}}) {
    SCOPED_TRACE(limit);
    const std::string key = "parallel-" + std::to_string(limit);
    std::atomic<int> counted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        const auto result = counters_.Hit(ctx_, key, 1min, limit);
        if (result && result->counted) counted.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    const int64_t expected = limit > 0 ? limit : kThreads;
    EXPECT_EQ(counted.load(), expected);
    EXPECT_EQ(counters_.Get(ctx_, key)->count, expected);
  }
}

TEST_F(MemoryCountersTest, SweepRemovesExpiredCountersAndKeepsLiveOnes) {
  for (int i = 0; i < 300; ++i) hit("old-" + std::to_string(i), 0, 1min);
  for (int i = 0; i < 20; ++i) hit("live-" + std::to_string(i), 0, 1h);
  clock_->advance(2min);
  EXPECT_EQ(counters_.size(), 320u);

  // Bounded sweeps add up to the whole table.
  int64_t removed = 0;
  for (int round = 0; round < 100 && removed < 300; ++round) {
    const auto swept = counters_.Sweep(ctx_, 50);
    ASSERT_TRUE(swept.has_value());
    EXPECT_LE(*swept, 50);
    removed += *swept;
  }
  EXPECT_EQ(removed, 300);
  EXPECT_EQ(counters_.Sweep(ctx_, 1000), 0);
  EXPECT_EQ(counters_.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(counters_.Get(ctx_, "live-" + std::to_string(i))->count, 1);
}

TEST_F(MemoryCountersTest, AFullTableRefusesNewKeysAndGrowsNoFurther) {
  memoryCounters small(64, clock_);  // one counter per shard
  int accepted = 0;
  std::vector<std::string> held;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "k" + std::to_string(i);
    const auto result = small.Hit(ctx_, key, 1min, 0);
    if (result) {
      ++accepted;
      held.push_back(key);
    } else {
      EXPECT_TRUE(core::Is(result.error(), ErrCountersFull));
    }
  }
  EXPECT_EQ(accepted, 64);
  EXPECT_EQ(small.size(), 64u);
  // Counters already held keep counting.
  EXPECT_EQ(small.Hit(ctx_, held.front(), 1min, 0)->count, 2);
  // Once they expire and are swept there is room again.
  clock_->advance(2min);
  EXPECT_EQ(small.Sweep(ctx_, 1000), 64);
  EXPECT_TRUE(small.Hit(ctx_, "new", 1min, 0).has_value());
}

}  // namespace
}  // namespace havrel::store
