/*
 * Converts between Time and RFC 3339 text, and does the clamped arithmetic of Time. Both
 * formatters share one routine that splits the nanosecond count into calendar date, time of day
 * and fraction. The parser goes the other way: it checks the layout from left to right, then the
 * calendar, then the range, and only then builds a Time. No state is kept between calls.
 */
#include "core/time.h"

#include <fmt/format.h>

namespace havrel::core {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Two operands overflow only when their signs agree, so the sign of b gives the direction. The
// lower clamp is min + 1 because min itself marks the zero time, and a saturated instant must not
// read as unset.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min() + 1;
  }
  return out;
}

std::string formatWithFraction(Time t, bool withFraction) {
  if (t.isZero()) return "0001-01-01T00:00:00Z";
  const int64_t seconds = t.unixSeconds();
  const int64_t nanos = t.unixNanos() - seconds * kNanosPerSecond;
  // Flooring matters before 1970: second -1 belongs to day -1, which leaves secondOfDay at 86399
  // and prints 23:59:59.
  const auto days = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds{std::chrono::seconds{seconds}});
  const std::chrono::year_month_day ymd{days};
  const int64_t secondOfDay = seconds - int64_t{days.time_since_epoch().count()} * 86400;
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int{ymd.year()}, unsigned{ymd.month()},
                  unsigned{ymd.day()}, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
  if (withFraction && nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns gives "005000000", trimmed to
    // "005". The trimming loop stops because nanos is not zero.
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // On false, `out` may be untouched or half built.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

const Error ErrInvalidTime("invalid RFC 3339 time");

Time Time::operator+(Duration d) const {
  // Unset stays unset whatever is added; subtracting a Duration comes through here too.
  if (isZero()) return *this;
  return fromUnixNanos(saturatingAdd(ns_, d.count()));
}

Duration Time::operator-(const Time& other) const {
  int64_t out;
  // The zero time gets no special case: subtracting it from an instant at or after the epoch
  // overflows and yields the largest Duration.
  if (__builtin_sub_overflow(ns_, other.ns_, &out)) {
    out =
        ns_ > other.ns_ ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Duration(out);
}

std::string formatRFC3339Nano(Time t) { return formatWithFraction(t, true); }
std::string formatRFC3339(Time t) { return formatWithFraction(t, false); }

std::expected<Time, Error> parseRFC3339(std::string_view s) {
  const auto bad = [s] {
    return std::unexpected(
        wrapWithMessage(ErrInvalidTime, fmt::format("invalid RFC 3339 time \"{}\"", s)));
  };
  int year, month, day, hour, minute, second;
  // The size test precedes the fixed indexes; 20 characters is the shortest form, ending in "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    const size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    for (size_t i = start; i < pos; ++i) nanos = nanos * 10 + (s[i] - '0');
    // Scales to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offsetSeconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is later subtracted to reach UTC: 12:00 at "+02:00" gives 7200 and becomes 10:00.
    offsetSeconds = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // Outside the range a signed 64-bit nanosecond count can hold.
  if (seconds <= -9'223'372'036 || seconds >= 9'223'372'036) {
    return bad();
  }
  return Time::fromUnix(seconds, nanos);
}

}  // namespace havrel::core
