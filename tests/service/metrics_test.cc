/*
 * Checks the user metrics against hand-computed numbers for one fixed moment. The store and the
 * metrics provider share a manual clock: the helpers move it to each record's creation time before
 * writing, and compute() sets it back to the fixed moment before asking for the result. Records
 * can therefore be added in whatever order of age a test likes, but the clock stays at the last
 * record's time until compute() runs.
 */
#include "service/metrics.h"

#include <gtest/gtest.h>

#include "store/memory_store.h"

namespace havrel::service {
namespace {

using namespace std::chrono_literals;

class StoreMetricsTest : public ::testing::Test {
 protected:
  // 2027-01-01T12:00:00Z, a Friday: the last day of ISO week 2026-W53.
  static constexpr int64_t kNow = 1'798'804'800;

  // No creation time is set on the record, so its age comes from the clock. An inactive user takes
  // a second write after the create. The returned copy carries the ID that addSubscription uses as
  // owner.
  store::User addUser(const std::string& name, core::Time createdAt, bool active = true) {
    clock->set(createdAt);
    store::User u{.Name = name, .Email = name + "@example.com"};
    EXPECT_TRUE(st->CreateUser(ctx, u).has_value());
    if (!active) {
      u.Active = false;
      EXPECT_TRUE(st->UpdateUser(ctx, u).has_value());
    }
    return u;
  }

  void addSubscription(const store::User& u, core::Time createdAt, std::string status,
                       std::optional<core::Time> expiresAt = std::nullopt,
                       std::optional<core::Time> cancelledAt = std::nullopt) {
    clock->set(createdAt);
    // The running number keeps external IDs distinct, so one user can be given several
    // subscriptions.
    store::Subscription s{.UserID = u.ID,
                          .ExternalID = "sub-" + std::to_string(next++),
                          .Status = std::move(status),
                          .CancelledAt = cancelledAt};
    // Expiry travels as RFC 3339 text in Meta, not as a field. Without an expiry the key is left
    // out altogether.
    if (expiresAt) s.Meta["expiresAt"] = core::formatRFC3339Nano(*expiresAt);
    EXPECT_TRUE(st->UpsertSubscription(ctx, s).has_value());
  }

  UserMetrics compute() {
    clock->set(now);
    auto metrics = newStoreMetricsProvider(st, clock)->Compute(ctx);
    EXPECT_TRUE(metrics.has_value()) << (metrics ? "" : metrics.error().message());
    // A failed computation has been reported above; the empty metrics let the test go on without
    // reading a missing value.
    return metrics.value_or(UserMetrics{});
  }

  // Declaration order matters here: the clock is built from `now` and the store from the clock.
  const core::Time now = core::Time::fromUnix(kNow);
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(now);
  std::shared_ptr<store::memoryStore> st = store::newMemoryStore(false, clock);
  core::Context ctx = core::Context::background();
  int next = 0;
};

TEST_F(StoreMetricsTest, OverviewCountsUsersStatesAndSubscriptionsInForce) {
  const auto old = addUser("old", now - 40 * 24h);
  addSubscription(old, now - 40 * 24h, "active");  // no expiry: in force
  const auto paused = addUser("paused", now - 3 * 24h, false);
  addSubscription(paused, now - 3 * 24h, "active", now + 24h);
  const auto lapsed = addUser("lapsed", now - 2 * 24h);
  addSubscription(lapsed, now - 2 * 24h, "active", now - 1h);  // expired an hour ago
  addSubscription(lapsed, now - 2 * 24h, "cancelled");
  const auto quit = addUser("quit", now - 23h);
  addSubscription(quit, now - 23h, "active", now + 24h, now - 1h);  // cancelled since
  addUser("fresh", now - 1h);
  addUser("edge", now - 24h);  // exactly a day old: not new

  const UserMetrics m = compute();
  // Active leaves out "paused" alone. Subscribed are "old" and "paused", since an inactive user's
  // subscription still counts, while "quit" drops out through its cancellation time despite the
  // "active" status and a future expiry. New are "quit" at 23 hours and "fresh" at one.
  EXPECT_EQ(m.overview,
            (MetricsOverview{
                .totalUsers = 6, .activeUsers = 5, .subscribedUsers = 2, .newUsersLast24h = 2}));
}

TEST_F(StoreMetricsTest, SeriesAreCumulativeOldestFirstWithCalendarLabels) {
  const auto old = addUser("old", now - 100 * 24h);
  // Five and a half days before noon on 2027-01-01 is midnight at the start of 2026-12-27, so the
  // 26th is the last day to count this subscription.
  addSubscription(old, now - 100 * 24h, "active", now - 5 * 24h - 12h);  // ended 5.5 days ago
  addUser("week-ago", now - 7 * 24h);
  addUser("today", now - 1h);

  const UserMetrics m = compute();
  ASSERT_EQ(m.series.daily.size(), static_cast<size_t>(defaultDailyPeriods));
  ASSERT_EQ(m.series.weekly.size(), static_cast<size_t>(defaultWeeklyPeriods));
  EXPECT_EQ(m.series.daily.back(),
            (MetricsPoint{.period = "2027-01-01", .total = 3, .active = 3, .subscribed = 0}));
  EXPECT_EQ(m.series.daily[defaultDailyPeriods - 2].period, "2026-12-31");
  // From 2026-12-03 through 2027-01-01 makes 30 labels, so this also pins the length of the daily
  // series.
  EXPECT_EQ(m.series.daily.front().period, "2026-12-03");
  // The week-old user exists from 2026-12-25 on; the subscription ran out during 2026-12-27.
  const auto day = [&](const std::string& label) {
    for (const auto& p : m.series.daily) {
      if (p.period == label) return p;
    }
    // A missing label is recorded as a failure and yields an empty point, so the comparison in the
    // caller fails as well.
    ADD_FAILURE() << "no point " << label;
    return MetricsPoint{};
  };
  EXPECT_EQ(day("2026-12-24"), (MetricsPoint{"2026-12-24", 1, 1, 1}));
  // The user was created at noon on this day and is already counted, so a point covers its whole
  // day and not just its start.
  EXPECT_EQ(day("2026-12-25"), (MetricsPoint{"2026-12-25", 2, 2, 1}));
  EXPECT_EQ(day("2026-12-26"), (MetricsPoint{"2026-12-26", 2, 2, 1}));
  EXPECT_EQ(day("2026-12-27"), (MetricsPoint{"2026-12-27", 2, 2, 0}));

  // ISO weeks: 2027-01-01 is in 2026's 53rd week, which started on Monday 2026-12-28.
  EXPECT_EQ(m.series.weekly.back(), (MetricsPoint{"2026-W53", 3, 3, 0}));
  // W52 runs from 2026-12-21 to 2026-12-27: it takes in the user of the 25th, and the subscription
  // is over by its end. W51 ends on the 20th, before both changes, which leaves one user with a
  // subscription in force.
  EXPECT_EQ(m.series.weekly[defaultWeeklyPeriods - 2], (MetricsPoint{"2026-W52", 2, 2, 0}));
  EXPECT_EQ(m.series.weekly[defaultWeeklyPeriods - 3], (MetricsPoint{"2026-W51", 1, 1, 1}));
  EXPECT_EQ(m.series.weekly.front().period, "2026-W42");
}

TEST_F(StoreMetricsTest, MissingStoreAndCancelledRequestAreErrors) {
  // Building the provider without a store is allowed; the error comes from Compute.
  auto none = newStoreMetricsProvider(nullptr, clock)->Compute(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(core::Is(none.error(), ErrUserRepositoryNotConfigured));

  addUser("someone", now - 1h);
  auto [cancelled, cancel] = ctx.withCancel();
  cancel();
  // Calls the provider directly because compute() uses the live context and expects success.
  auto result = newStoreMetricsProvider(st, clock)->Compute(cancelled);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(core::Is(result.error(), core::ErrCanceled)) << result.error().message();
}

}  // namespace
}  // namespace havrel::service
