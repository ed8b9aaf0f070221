/*
 * Tests the time type, its RFC 3339 text forms and the two clocks. Times are nanosecond counts in
 * UTC: formatting writes them with a Z, and parsing folds any offset into the count. The default
 * value means "unset" and is kept apart from the epoch, and sums that leave the 64-bit range stop
 * at its end. Fixed instants around kBase make the expected texts exact.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace havrel::core {
namespace {

// 2026-12-15T10:20:30Z
constexpr int64_t kBase = 1797330030;

TEST(TimeTest, FormatsBothForms) {
  struct Case {
    int64_t seconds;
    int64_t nanos;
    const char* nano;
    const char* whole;
  };
  // Trailing zeros of the fraction are dropped, so 120'000 ns reads .00012. The whole-second form
  // cuts instead of rounding, so .999999999 stays at second 30. Nanoseconds count forward even
  // before 1970: -1 s plus 0.25 s is -0.75 s, written as 23:59:59.25.
  const Case cases[] = {
      {kBase, 0, "2026-12-15T10:20:30Z", "2026-12-15T10:20:30Z"},
      {kBase, 500'000'000, "2026-12-15T10:20:30.5Z", "2026-12-15T10:20:30Z"},
      {kBase, 120'000, "2026-12-15T10:20:30.00012Z", "2026-12-15T10:20:30Z"},
      {kBase, 1, "2026-12-15T10:20:30.000000001Z", "2026-12-15T10:20:30Z"},
      {kBase, 999'999'999, "2026-12-15T10:20:30.999999999Z", "2026-12-15T10:20:30Z"},
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {-1, 250'000'000, "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    const Time t = Time::fromUnix(c.seconds, c.nanos);
    EXPECT_EQ(formatRFC3339Nano(t), c.nano);
    EXPECT_EQ(formatRFC3339(t), c.whole);
  }
}

TEST(TimeTest, ZeroTimeIsUnsetAndDistinctFromTheEpoch) {
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
  EXPECT_LT(Time{}, Time::fromUnix(-1000));
  EXPECT_EQ(formatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  // Adding to an unset time leaves it unset, so a missing timestamp cannot turn into a plausible
  // date.
  EXPECT_TRUE((Time{} + 5s).isZero());
}

TEST(TimeTest, ParsesAndConvertsOffsetsToUTC) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // The offset is subtracted: 12:20:30+02:00 becomes 10:20:30, and 23:30 at -01:00 on the last day
  // of the year moves into the next one.
  const Case cases[] = {
      {"2026-12-15T10:20:30Z", "2026-12-15T10:20:30Z"},
      {"2026-12-15T10:20:30.123456789Z", "2026-12-15T10:20:30.123456789Z"},
      {"2026-12-15T10:20:30.1z", "2026-12-15T10:20:30.1Z"},
      {"2026-12-15t12:20:30+02:00", "2026-12-15T10:20:30Z"},
      {"2026-12-15T01:50:30-08:30", "2026-12-15T10:20:30Z"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(formatRFC3339Nano(*t), c.utc);
  }
}

TEST(TimeTest, RefusesMalformedText) {
  // The near misses include a fraction with no digits, one with ten, February 29 in a common year
  // and hour 24.
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15 10:20:30Z",
      "2026-12-15T10:20:30",
      "2026-12-15T10:20:30.Z",
      "2026-12-15T10:20:30.1234567890Z",
      "2026-13-15T10:20:30Z",
      "2025-02-29T10:20:30Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T10:20:30+2:00",
      "2026-12-15T10:20:30Zjunk",
      "9999-12-31T23:59:59Z",  // beyond what a 64-bit nanosecond count holds
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto t = parseRFC3339(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(Is(t.error(), ErrInvalidTime));
  }
}

TEST(TimeTest, ArithmeticSaturatesInsteadOfOverflowing) {
  const Time t = Time::fromUnix(kBase);
  EXPECT_EQ((t + 90s) - t, 90s);
  EXPECT_EQ(t - (t - 1h), 1h);
  const Time far = Time::fromUnixNanos(std::numeric_limits<int64_t>::max() - 5);
  // The start is 5 ns below the maximum, so adding an hour would overflow; the result stays at the
  // maximum.
  EXPECT_EQ((far + 1h).unixNanos(), std::numeric_limits<int64_t>::max());
  // The true distance is nearly twice what 64 bits can hold. Wrapping around would make it
  // negative.
  EXPECT_GT(far - Time::fromUnixNanos(std::numeric_limits<int64_t>::min() + 1), 0ns);
}

TEST(TimeTest, UnixSecondsRoundsDown) {
  EXPECT_EQ(Time::fromUnix(10, 999'999'999).unixSeconds(), 10);
  // This instant is -0.999999999 s. Cutting towards zero would give 0, but the second it lies in
  // began at -1.
  EXPECT_EQ(Time::fromUnix(-1, 1).unixSeconds(), -1);
  EXPECT_EQ(Time::fromUnix(-2, 0).unixSeconds(), -2);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(Time::fromUnix(kBase));
  EXPECT_EQ(clock.now(), Time::fromUnix(kBase));
  clock.advance(10min);
  EXPECT_EQ(clock.now(), Time::fromUnix(kBase + 600));
  // set may also move the clock backwards, here from 600 s after kBase to 1 ns after it.
  clock.set(Time::fromUnix(kBase, 1));
  EXPECT_EQ(clock.now().unixNanos(), kBase * 1'000'000'000 + 1);
}

TEST(ClockTest, SystemClockIsNearTheRealTime) {
  // Reading the real clock before and after brackets the value, so no tolerance has to be chosen.
  const auto before = std::chrono::system_clock::now();
  const Time now = systemClock()->now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(now.unixNanos(),
            std::chrono::duration_cast<Duration>(before.time_since_epoch()).count());
  EXPECT_LE(now.unixNanos(),
            std::chrono::duration_cast<Duration>(after.time_since_epoch()).count());
}

}  // namespace
}  // namespace havrel::core
