/*
 * Reads the wall clock as nanoseconds since the epoch and shares one system clock, created on
 * first use.
 */
#include "core/clock.h"

namespace havrel::core {

Time SystemClock::now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Time::fromUnixNanos(std::chrono::duration_cast<Duration>(since).count());
}

std::shared_ptr<const Clock> systemClock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace havrel::core
