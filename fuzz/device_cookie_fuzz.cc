// Device cookies: arbitrary text as the cookie a browser shows, and cookies made from the input
// (its text as the account id, its first bytes as the age) checked against every one-byte change.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/device_cookie.h"
#include "core/time.h"
#include "fuzz/check.h"

namespace {

using havrel::api::deviceCookieVouches;
using havrel::api::kDeviceCookieLifetime;
using havrel::api::signDeviceCookie;
using havrel::core::Time;
using havrel::fuzz::printable;

constexpr std::string_view kKey = "fuzzing key, 32 bytes long.....";
constexpr std::string_view kUser = "8d2f6f0e-5b7a-4c62-9d61-3f3f0b2f9a10";
const Time kNow = Time::fromUnix(1'800'000'000);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + printable(input);

  // Whatever a browser sends, only a value this server signed for the account vouches: one that
  // is exactly what signing would give for the time it names.
  if (deviceCookieVouches(kKey, input, kUser, kNow)) {
    const size_t dot = input.find('.');
    const int64_t seconds = std::stoll(std::string(input.substr(0, dot)));
    FUZZ_CHECK(input == signDeviceCookie(kKey, kUser, Time::fromUnix(seconds)), detail);
  }

  // A cookie made for the input as account id, aged by the first two bytes (in hours), vouches
  // for that id alone while young enough, and no one-byte change of it vouches for anyone.
  if (size < 2) return 0;
  const std::string user(input.substr(2));
  const auto ageHours = static_cast<int64_t>(data[0]) << 8 | data[1];
  const Time issued = kNow - std::chrono::hours(ageHours);
  const std::string cookie = signDeviceCookie(kKey, user, issued);
  FUZZ_CHECK(!cookie.empty(), detail);
  const bool young = std::chrono::hours(ageHours) <= kDeviceCookieLifetime;
  FUZZ_CHECK(deviceCookieVouches(kKey, cookie, user, kNow) == (young && !user.empty()),
             detail + "\ncookie: " + printable(cookie));
  FUZZ_CHECK(!deviceCookieVouches(kKey, cookie, user + "x", kNow), detail);
  FUZZ_CHECK(!deviceCookieVouches("another key", cookie, user, kNow), detail);
  for (size_t i = 0; i < cookie.size(); i += 1 + cookie.size() / 64) {
    std::string changed = cookie;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    FUZZ_CHECK(!deviceCookieVouches(kKey, changed, user, kNow),
               detail + "\nchanged at " + std::to_string(i) + ": " + printable(changed));
  }
  return 0;
}
