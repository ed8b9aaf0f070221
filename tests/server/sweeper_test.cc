// The cleanup timer: every job runs on each tick, and stopping does not wait for the next tick.
#include "app/sweeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace havrel::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives a Sweeper jobs that only count their runs, then watches the counters from the test thread.
// The counters are atomic because the jobs run while this thread sleeps, and they are declared
// before the sweeper so that they outlive it. Destroying the sweeper is what stops it.
TEST(SweeperTest, RunsEveryJobEachTickUntilStopped) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  auto sweeper =
      std::make_unique<Sweeper>(10ms, std::vector<std::pair<std::string, Sweeper::Job>>{
                                          {"first", [&] { return static_cast<int64_t>(++first); }},
                                          {"second", [&] { return ++second, int64_t{0}; }}});
  const auto deadline = Clock::now() + 5s;
  while ((first.load() < 3 || second.load() < 3) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(first.load(), 3);
  EXPECT_GE(second.load(), 3);
  sweeper.reset();
  // Read after the destructor returns; the 50ms wait spans five 10ms intervals, enough for a
  // leftover timer to show.
  const int after = first.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.load(), after) << "a job ran after the sweeper was stopped";
}

TEST(SweeperTest, StoppingDoesNotWaitForTheNextTick) {
  std::atomic<int> runs{0};
  const auto started = Clock::now();
  {
    Sweeper sweeper(1h, {{"never", [&] { return static_cast<int64_t>(++runs); }}});
  }
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace havrel::app
