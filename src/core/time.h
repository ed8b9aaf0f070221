// Instants with nanosecond precision, always in UTC, and their two text forms.
//
// Time counts nanoseconds since the Unix epoch in a signed 64-bit integer (years 1678 to 2262).
// The default-constructed Time is the zero time, which records use for "unset"; it sorts before
// every other instant and prints as "0001-01-01T00:00:00Z". Arithmetic saturates instead of
// overflowing.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"

namespace havrel::core {

using Duration = std::chrono::nanoseconds;
using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""h;

class Time {
 public:
  constexpr Time() = default;

  static constexpr Time fromUnixNanos(int64_t ns) { return Time(ns == kZero ? kZero + 1 : ns); }
  static constexpr Time fromUnix(int64_t seconds, int64_t nanos = 0) {
    return fromUnixNanos(seconds * 1'000'000'000 + nanos);
  }

  constexpr bool isZero() const { return ns_ == kZero; }
  constexpr int64_t unixNanos() const { return ns_; }
  // Whole seconds since the epoch, rounded down.
  constexpr int64_t unixSeconds() const {
    return ns_ >= 0 ? ns_ / 1'000'000'000 : -((-(ns_ + 1)) / 1'000'000'000) - 1;
  }

  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  Duration operator-(const Time& other) const;
  Time& operator+=(Duration d) { return *this = *this + d; }

  constexpr auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kZero = std::numeric_limits<int64_t>::min();
  explicit constexpr Time(int64_t ns) : ns_(ns) {}
  int64_t ns_ = kZero;
};

// "2006-01-02T15:04:05.999999999Z": up to nine fraction digits, trailing zeros dropped, no
// fraction at all when it is zero.
std::string formatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z": whole seconds, the fraction cut off.
std::string formatRFC3339(Time t);
extern const Error ErrInvalidTime;

// Parses RFC 3339 with "Z" or a numeric offset, an optional fraction of up to nine digits, and
// converts to UTC.
std::expected<Time, Error> parseRFC3339(std::string_view text);

}  // namespace havrel::core
