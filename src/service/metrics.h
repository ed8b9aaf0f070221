// User metrics for the administrative dashboard: the records the endpoint renders, the provider
// interface it calls, and a provider that computes them from the identity store.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "store/store.h"
#include "web/json.h"

namespace havrel::service {

extern const core::Error ErrUserRepositoryNotConfigured;  // "user repository is not configured"
// "subscription provider is not configured"
extern const core::Error ErrSubscriptionProviderNotConfigured;

inline constexpr int defaultDailyPeriods = 30;
inline constexpr int defaultWeeklyPeriods = 12;

struct MetricsOverview {
  int64_t totalUsers = 0;
  int64_t activeUsers = 0;
  int64_t subscribedUsers = 0;
  int64_t newUsersLast24h = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("totalUsers", &MetricsOverview::totalUsers),
                      web::member("activeUsers", &MetricsOverview::activeUsers),
                      web::member("subscribedUsers", &MetricsOverview::subscribedUsers),
                      web::member("newUsersLast24h", &MetricsOverview::newUsersLast24h)};
  }
  friend bool operator==(const MetricsOverview&, const MetricsOverview&) = default;
};

struct MetricsPoint {
  std::string period;
  int64_t total = 0;
  int64_t active = 0;
  int64_t subscribed = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("period", &MetricsPoint::period),
                      web::member("total", &MetricsPoint::total),
                      web::member("active", &MetricsPoint::active),
                      web::member("subscribed", &MetricsPoint::subscribed)};
  }
  friend bool operator==(const MetricsPoint&, const MetricsPoint&) = default;
};

struct MetricsSeries {
  std::vector<MetricsPoint> daily;
  std::vector<MetricsPoint> weekly;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("daily", &MetricsSeries::daily),
                      web::member("weekly", &MetricsSeries::weekly)};
  }
  friend bool operator==(const MetricsSeries&, const MetricsSeries&) = default;
};

struct UserMetrics {
  MetricsOverview overview;
  MetricsSeries series;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("overview", &UserMetrics::overview),
                      web::member("series", &UserMetrics::series)};
  }
  friend bool operator==(const UserMetrics&, const UserMetrics&) = default;
};

// Computes the metrics; called on request threads, several at once.
class UserMetricsProvider {
 public:
  virtual ~UserMetricsProvider() = default;
  virtual std::expected<UserMetrics, core::Error> Compute(const core::Context& ctx) = 0;
};

// Metrics computed from the identity store (see storeMetricsProvider in metrics.cc for what
// counts as active and subscribed and how periods are cut). A null store answers
// ErrUserRepositoryNotConfigured.
std::shared_ptr<UserMetricsProvider> newStoreMetricsProvider(
    std::shared_ptr<store::Store> store, std::shared_ptr<const core::Clock> clock,
    int dailyPeriods = defaultDailyPeriods, int weeklyPeriods = defaultWeeklyPeriods);

}  // namespace havrel::service
