#include "service/metrics.h"

#include <algorithm>
#include <chrono>

#include "core/format.h"
#include "core/text.h"

namespace havrel::service {

const core::Error ErrUserRepositoryNotConfigured("user repository is not configured");
const core::Error ErrSubscriptionProviderNotConfigured("subscription provider is not configured");

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kNanosPerDay = 86'400'000'000'000;

// The UTC day holding `t`.
sys_days dayOf(core::Time t) {
  const int64_t ns = t.unixNanos();
  const int64_t d = ns >= 0 ? ns / kNanosPerDay : -((-(ns + 1)) / kNanosPerDay) - 1;
  return sys_days(days(d));
}

core::Time startOf(sys_days day) {
  return core::Time::fromUnix(
      std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count());
}

std::string dayLabel(sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return core::sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()),
                       static_cast<int>(static_cast<unsigned>(ymd.month())),
                       static_cast<int>(static_cast<unsigned>(ymd.day())));
}

// The Monday that starts the ISO week holding `day`.
sys_days weekStart(sys_days day) {
  const unsigned isoWeekday = std::chrono::weekday(day).iso_encoding();  // Monday 1 .. Sunday 7
  return day - days(isoWeekday - 1);
}

// "2024-W11": the ISO year and week of the week starting on `monday`. The week belongs to the
// year of its Thursday.
std::string weekLabel(sys_days monday) {
  const sys_days thursday = monday + days(3);
  const std::chrono::year year = std::chrono::year_month_day(thursday).year();
  const sys_days firstOfYear(year / std::chrono::January / 1);
  const int week = static_cast<int>((thursday - firstOfYear).count() / 7) + 1;
  return core::sprintf("%04d-W%02d", static_cast<int>(year), week);
}

// Whether `sub` was in force at `t`: created by then, active, not cancelled by then, and not past
// the expiry its details carry (when they carry a readable one).
bool inForceAt(const store::Subscription& sub, core::Time t) {
  if (!core::equalFold(core::trimSpace(sub.Status), "active")) return false;
  if (!sub.CreatedAt.isZero() && sub.CreatedAt > t) return false;
  if (sub.CancelledAt && *sub.CancelledAt <= t) return false;
  if (const auto it = sub.Meta.find("expiresAt"); it != sub.Meta.end() && it->second.is_string()) {
    if (const auto expires = core::parseRFC3339(it->second.get<std::string>())) {
      return t < *expires;
    }
  }
  return true;
}

// One point per period: the users that existed at the period's end, those of them not paused,
// and those of them with a subscription in force at that end.
struct Period {
  core::Time end;  // exclusive
  MetricsPoint point;
};

// Counts users and subscriptions into the overview and the periods. "Active" is an account an
// administrator has not paused; "subscribed" holds a subscription in force (see inForceAt).
class storeMetricsProvider final : public UserMetricsProvider {
 public:
  storeMetricsProvider(std::shared_ptr<store::Store> store,
                       std::shared_ptr<const core::Clock> clock, int dailyPeriods,
                       int weeklyPeriods)
      : store_(std::move(store)),
        clock_(std::move(clock)),
        dailyPeriods_(std::max(dailyPeriods, 0)),
        weeklyPeriods_(std::max(weeklyPeriods, 0)) {}

  std::expected<UserMetrics, core::Error> Compute(const core::Context& ctx) override {
    if (!store_) return std::unexpected(ErrUserRepositoryNotConfigured);
    const core::Time now = clock_->now();
    std::vector<Period> daily = dailyPeriods(now);
    std::vector<Period> weekly = weeklyPeriods(now);

    // One copy of the users, then one short look-up per user for its subscriptions, so the
    // store's lock is never held for the whole computation.
    auto users = store_->ListUsers(ctx);
    if (!users) return std::unexpected(users.error());
    UserMetrics metrics;
    MetricsOverview& overview = metrics.overview;
    for (const store::User& user : *users) {
      if (auto err = ctx.err()) return std::unexpected(*err);
      auto subs = store_->ListSubscriptionsByUser(ctx, user.ID);
      if (!subs) return std::unexpected(subs.error());
      const auto subscribedAt = [&](core::Time t) {
        return std::any_of(subs->begin(), subs->end(),
                           [&](const store::Subscription& s) { return inForceAt(s, t); });
      };
      ++overview.totalUsers;
      if (user.Active) ++overview.activeUsers;
      if (subscribedAt(now)) ++overview.subscribedUsers;
      if (user.CreatedAt > now - std::chrono::hours(24)) ++overview.newUsersLast24h;
      for (auto* periods : {&daily, &weekly}) {
        for (Period& p : *periods) {
          if (user.CreatedAt >= p.end) continue;
          ++p.point.total;
          if (user.Active) ++p.point.active;
          if (subscribedAt(p.end - std::chrono::nanoseconds(1))) ++p.point.subscribed;
        }
      }
    }
    for (Period& p : daily) metrics.series.daily.push_back(std::move(p.point));
    for (Period& p : weekly) metrics.series.weekly.push_back(std::move(p.point));
    return metrics;
  }

 private:
  // The last dailyPeriods_ UTC days, today included, oldest first.
  std::vector<Period> dailyPeriods(core::Time now) const {
    std::vector<Period> periods;
    const sys_days today = dayOf(now);
    for (int i = dailyPeriods_ - 1; i >= 0; --i) {
      const sys_days day = today - days(i);
      periods.push_back({std::min(startOf(day + days(1)), now + kTail), {.period = dayLabel(day)}});
    }
    return periods;
  }

  // The last weeklyPeriods_ ISO weeks, the current one included, oldest first.
  std::vector<Period> weeklyPeriods(core::Time now) const {
    std::vector<Period> periods;
    const sys_days thisWeek = weekStart(dayOf(now));
    for (int i = weeklyPeriods_ - 1; i >= 0; --i) {
      const sys_days monday = thisWeek - days(7 * i);
      periods.push_back(
          {std::min(startOf(monday + days(7)), now + kTail), {.period = weekLabel(monday)}});
    }
    return periods;
  }

  // The current period ends now: its counts are those of this moment.
  static constexpr std::chrono::nanoseconds kTail{1};

  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<const core::Clock> clock_;
  const int dailyPeriods_;
  const int weeklyPeriods_;
};

}  // namespace

std::shared_ptr<UserMetricsProvider> newStoreMetricsProvider(
    std::shared_ptr<store::Store> store, std::shared_ptr<const core::Clock> clock, int dailyPeriods,
    int weeklyPeriods) {
  if (!clock) clock = core::systemClock();
  return std::make_shared<storeMetricsProvider>(std::move(store), std::move(clock), dailyPeriods,
                                                weeklyPeriods);
}

}  // namespace havrel::service
