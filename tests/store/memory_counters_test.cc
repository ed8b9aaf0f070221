// memoryCounters beyond the Counters contract (counters_contract_test.cc): its size cap.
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
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kStart);
  core::Context ctx_ = core::Context::background();
};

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
