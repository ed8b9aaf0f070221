/*
 * Makes and checks the device cookie with no stored state: the value carries its issue time and
 * user id in clear beside a MAC over both, and the check recomputes that MAC through the same
 * helper.
 */
#include "api/device_cookie.h"

#include <charconv>
#include <cstdint>

#include "core/random.h"
#include "crypto/digest.h"

namespace havrel::api {
namespace {

// What the MAC covers: the id and the issue time, apart so neither can run into the other.
std::string deviceCookieMAC(std::string_view key, std::string_view userID,
                            std::string_view seconds) {
  std::string message = "hv_device\n";
  message.append(seconds).append("\n").append(userID);
  auto mac = crypto::hmacSHA256(key, message);
  if (!mac) return "";
  return core::hexEncode(*mac);
}

}  // namespace

std::string signDeviceCookie(std::string_view key, std::string_view userID, core::Time issuedAt) {
  if (key.empty()) return "";
  const std::string seconds = std::to_string(issuedAt.unixSeconds());
  const std::string mac = deviceCookieMAC(key, userID, seconds);
  if (mac.empty()) return "";
  std::string value = seconds;
  value.append(".").append(mac).append(".").append(userID);
  return value;
}

bool deviceCookieVouches(std::string_view key, std::string_view value, std::string_view userID,
                         core::Time now) {
  if (key.empty() || userID.empty()) return false;
  // Only the first two dots separate fields; the id comes last, so it may contain dots.
  const size_t firstDot = value.find('.');
  if (firstDot == std::string_view::npos) return false;
  const size_t secondDot = value.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos) return false;
  const std::string_view seconds = value.substr(0, firstDot);
  const std::string_view mac = value.substr(firstDot + 1, secondDot - firstDot - 1);
  if (value.substr(secondDot + 1) != userID) return false;
  int64_t issued = 0;
  const auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), issued);
  // The whole field must be a number: "12x" parses as 12 but stops before the x and is refused.
  if (ec != std::errc{} || end != seconds.data() + seconds.size() || issued < 0) return false;
  const std::string expected = deviceCookieMAC(key, userID, seconds);
  // A failed MAC is an empty string, which would equal an empty MAC field, so it is refused before
  // the comparison.
  if (expected.empty() || !crypto::constantTimeEqual(expected, mac)) return false;
  const int64_t nowSeconds = now.unixSeconds();
  const int64_t lifetime =
      std::chrono::duration_cast<std::chrono::seconds>(kDeviceCookieLifetime).count();
  // 180 days are 15552000 seconds: a cookie of exactly that age still passes, one second more does
  // not.
  return issued <= nowSeconds + 60 && nowSeconds - issued <= lifetime;
}

}  // namespace havrel::api
