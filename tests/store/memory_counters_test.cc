// memoryCounters beyond the Counters contract (counters_contract_test.cc): its room, split into
// key classes, and what it does when a class is full.
#include "store/memory_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/start_time.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

class MemoryCountersTest : public ::testing::Test {
 protected:
  // Two classes of 64 counters each (one per shard): keys named "client" and the rest.
  memoryCounters twoClasses() {
    return memoryCounters({{.names = {"client"}, .capacity = 64}, {.names = {}, .capacity = 64}},
                          clock_);
  }
  // Hits `n` new keys "<prefix><i>" with `window`; how many were counted. Every refusal must be
  // ErrCountersFull.
  int fill(memoryCounters& counters, const std::string& prefix, int n, core::Duration window) {
    int accepted = 0;
    for (int i = 0; i < n; ++i) {
      const auto result = counters.Hit(ctx_, prefix + std::to_string(i), window, 0);
      if (result) {
        ++accepted;
      } else {
        EXPECT_TRUE(core::Is(result.error(), ErrCountersFull)) << result.error().message();
      }
    }
    return accepted;
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kStart);
  core::Context ctx_ = core::Context::background();
};

TEST_F(MemoryCountersTest, AFullTableRefusesNewKeysAndGrowsNoFurther) {
  memoryCounters small(64, clock_);  // one counter per shard
  std::vector<std::string> held;
  for (int i = 0; i < 5000; ++i) {
    const std::string key = "k" + std::to_string(i);
    const auto result = small.Hit(ctx_, key, 1min, 0);
    if (result) {
      held.push_back(key);
    } else {
      EXPECT_TRUE(core::Is(result.error(), ErrCountersFull));
    }
  }
  EXPECT_EQ(held.size(), 64u);
  EXPECT_EQ(small.size(), 64u);
  // Counters already held keep counting.
  EXPECT_EQ(small.Hit(ctx_, held.front(), 1min, 0)->count, 2);
  // Once they expire and are swept there is room again.
  clock_->advance(2min);
  EXPECT_EQ(small.Sweep(ctx_, 1000), 64);
  EXPECT_TRUE(small.Hit(ctx_, "new", 1min, 0).has_value());
}

// Keys that the standard library's hash puts into one shard (as a client can work out offline)
// spread over all shards here: as many of them as half the table's room all find room, where
// before the 65th was refused.
TEST_F(MemoryCountersTest, KeysChosenForOneShardDoNotCrowdIt) {
  memoryCounters counters(64 * 64, clock_);
  std::vector<std::string> chosen;
  for (int i = 0; chosen.size() < 2048; ++i) {
    std::string key = "mail-address:victim" + std::to_string(i) + "@example.com";
    if (std::hash<std::string_view>{}(key) % 64 == 0) chosen.push_back(std::move(key));
  }
  int accepted = 0;
  for (const std::string& key : chosen) accepted += counters.Hit(ctx_, key, 1min, 0).has_value();
  EXPECT_EQ(accepted, 2048);
}

// One class filled to the last counter leaves the other its room, and a key of the full class
// is refused (never counted from nothing) while its held keys go on counting.
TEST_F(MemoryCountersTest, AFullClassLeavesTheOthersTheirRoom) {
  memoryCounters counters = twoClasses();
  EXPECT_EQ(fill(counters, "client:", 5000, 1h), 64);
  EXPECT_EQ(counters.size(0), 64u);
  // All of the other class's room is still there.
  EXPECT_EQ(fill(counters, "account:", 5000, 1h), 64);
  EXPECT_EQ(counters.size(1), 64u);

  // "unnamed" is named by no class, so it is the last one's.
  for (const char* key : {"client:newcomer", "account:newcomer", "unnamed-newcomer"}) {
    SCOPED_TRACE(key);
    const auto hit = counters.Hit(ctx_, key, 1h, 10);
    ASSERT_FALSE(hit.has_value());
    EXPECT_TRUE(core::Is(hit.error(), ErrCountersFull));
  }
}

// A full class makes room by evicting counters whose window has closed, never a live one.
TEST_F(MemoryCountersTest, AFullClassEvictsExpiredCountersFirst) {
  memoryCounters counters = twoClasses();
  std::vector<std::string> live;
  for (int i = 0; counters.size(0) < 64 && i < 5000; ++i) {
    const std::string key = "client:" + std::to_string(i);
    const bool longLived = i % 2 == 0;
    const auto hit = counters.Hit(ctx_, key, longLived ? 1h : 1min, 0);
    if (hit && longLived) live.push_back(key);
  }
  ASSERT_EQ(counters.size(0), 64u);
  ASSERT_FALSE(live.empty());
  clock_->advance(2min);

  const int accepted = fill(counters, "client:new", 5000, 1min);
  EXPECT_EQ(static_cast<size_t>(accepted) + live.size(), 64u)
      << "new keys take exactly the room of the expired ones";
  EXPECT_EQ(counters.size(0), 64u);
  for (const std::string& key : live) {
    EXPECT_EQ(counters.Get(ctx_, key)->count, 1) << key << " was live and must stay";
  }
}

}  // namespace
}  // namespace havrel::store
