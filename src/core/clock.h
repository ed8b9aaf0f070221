// The source of the current time. Everything that reads the time takes a Clock, so tests can step
// past a lifetime or a lockout with a ManualClock instead of sleeping. Both clocks are safe to
// use from several threads.
#pragma once

#include <atomic>
#include <memory>

#include "core/time.h"

namespace havrel::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time now() const override;
};

// The process-wide system clock.
std::shared_ptr<const Clock> systemClock();

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start) : ns_(start.unixNanos()) {}
  Time now() const override { return Time::fromUnixNanos(ns_.load()); }
  void set(Time t) { ns_.store(t.unixNanos()); }
  void advance(Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> ns_;
};

}  // namespace havrel::core
