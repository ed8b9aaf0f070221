// Cookies: the Set-Cookie text a response carries and the pairs of a Cookie request header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace havrel::web {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name{};
  std::string value{};  // written query-escaped; Context::cookie() decodes it again
  std::string path{};
  std::string domain{};
  int64_t maxAge = 0;   // seconds; left out of the text when zero or negative
  bool expire = false;  // "Max-Age=0" instead: the browser drops the cookie at once
  bool secure = false;
  bool httpOnly = false;
  SameSite sameSite = SameSite::kDefault;

  // "name=value; Path=/; Domain=d; Max-Age=60; HttpOnly; Secure; SameSite=Lax", each attribute
  // only when set.
  std::string toHeaderValue() const;
};

// Reads a Set-Cookie value back into a Cookie (the value as sent, attributes by name in any
// case); nothing when it has no name=value pair.
std::optional<Cookie> parseSetCookie(std::string_view header);

// The name/value pairs of a Cookie header, in order, values as sent (surrounding double quotes
// removed). Pairs without '=' or with an empty name are skipped.
std::vector<std::pair<std::string_view, std::string_view>> parseCookieHeader(
    std::string_view header);

}  // namespace havrel::web
