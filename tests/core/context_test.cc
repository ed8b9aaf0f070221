/*
 * Exercises chains of contexts that start at the background one. Cancelling or expiring a context
 * ends the contexts derived from it, while a value lookup goes the other way, from a context up
 * through its ancestors. Timeouts are measured on the fixture's manual clock, so a test reaches a
 * deadline by advancing that clock and never has to sleep.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <string>

namespace havrel::core {
namespace {

const ContextKey kUserKey{"user"};
const ContextKey kOtherKey{"user"};  // same name, different key

class ContextTest : public ::testing::Test {
 protected:
  // The timed contexts get this same pointer, so advancing the clock here moves their time as
  // well.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(Time::fromUnix(1'800'000'000));
};

TEST_F(ContextTest, BackgroundIsNeverDone) {
  const Context ctx = Context::background();
  EXPECT_FALSE(ctx.err().has_value());
  EXPECT_FALSE(ctx.deadline().has_value());
  EXPECT_FALSE(ctx.remaining().has_value());
}

TEST_F(ContextTest, CancelReachesChildrenButNotTheParent) {
  const Context root = Context::background();
  auto [ctx, cancel] = root.withCancel();
  const Context child = ctx.withValue(kUserKey, std::string("u1"));
  EXPECT_FALSE(child.done());
  cancel();
  ASSERT_TRUE(child.err().has_value());
  EXPECT_TRUE(Is(*child.err(), ErrCanceled));
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_FALSE(root.done());
}

TEST_F(ContextTest, DeadlineExpiresAtTheExactInstant) {
  const Context ctx = Context::background().withTimeout(10s, clock_);
  EXPECT_EQ(ctx.remaining(), Duration(10s));
  // Elapsed time is now 9.999999999 s, one nanosecond short. The next step makes it exactly 10 s,
  // which already counts as expired.
  clock_->advance(10s - 1ns);
  EXPECT_FALSE(ctx.done());
  clock_->advance(1ns);
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(Is(*ctx.err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_EQ(ctx.remaining(), Duration::zero());
}

TEST_F(ContextTest, TheEarlierDeadlineWins) {
  const Context outer = Context::background().withTimeout(5s, clock_);
  // Asking for a minute cannot outlast the parent, so 5 s is what the child reports.
  const Context inner = outer.withTimeout(1min, clock_);
  EXPECT_EQ(inner.deadline(), clock_->now() + 5s);
  EXPECT_EQ(inner.remaining(), Duration(5s));
  clock_->advance(5s);
  EXPECT_TRUE(Is(inner.err(), ErrDeadlineExceeded));
}

TEST_F(ContextTest, ValuesAreFoundByKeyIdentityAndShadowed) {
  const Context a = Context::background().withValue(kUserKey, std::string("first"));
  const Context b = a.withValue(kUserKey, std::string("second"));
  ASSERT_NE(b.valueAs<std::string>(kUserKey), nullptr);
  EXPECT_EQ(*b.valueAs<std::string>(kUserKey), "second");
  // Deriving b left a as it was.
  EXPECT_EQ(*a.valueAs<std::string>(kUserKey), "first");
  EXPECT_EQ(b.value(kOtherKey), nullptr);
  EXPECT_EQ(b.valueAs<int>(kUserKey), nullptr);  // wrong type
}

}  // namespace
}  // namespace havrel::core
