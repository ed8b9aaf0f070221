/*
 * Turns URL text into values a caller can compare or read: decoded strings, query parameters, a
 * normalised origin, and a yes or no for a Host header. The functions keep no state between calls,
 * and refused input gives an empty optional or false. parseQuery cuts the text into pieces first
 * and runs percentDecode on each piece afterwards, while originOf and isHostHeader do their own
 * splitting and decode nothing.
 */
#include "web/url.h"

#include <algorithm>

#include "core/random.h"

namespace havrel::web {

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, "%4" has size
      // 2 and is refused before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = core::hexDigitValue(s[i + 1]), lo = core::hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes from 0x80 up positive, so c >> 4 stays within kHex: 0xC3 gives
  // "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

QueryParams parseQuery(std::string_view query) {
  QueryParams out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without a further '&' the rest becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays data. Only the first '='
    // separates: "a=b=c" gives "a" and "b=c". Repeated keys are all kept.
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<std::string> originOf(std::string_view url) {
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  };
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  // The port follows the last ':' that is not inside an IPv6 literal's brackets.
  std::string_view host = authority;
  std::string_view port;
  const size_t lastColon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  // In "[::1]" the last ':' comes before the ']', so it is part of the address and there is no
  // port; in "[::1]:8080" it comes after.
  if (lastColon != std::string_view::npos &&
      (bracket == std::string_view::npos || lastColon > bracket)) {
    host = authority.substr(0, lastColon);
    port = authority.substr(lastColon + 1);
  }
  // At most five digits keeps the number below at 99999 or less, so it can't overflow before the
  // range check.
  if (host.empty() || port.size() > 5) return std::nullopt;
  // A ':' or a bracket belongs only in an IPv6 literal; anywhere else it would make the origin
  // written out read back as another host and port.
  const bool literal = host.front() == '[' && host.back() == ']' && host.size() > 2;
  const std::string_view inner = literal ? host.substr(1, host.size() - 2) : host;
  if (inner.find_first_of(literal ? "[]" : ":[]") != std::string_view::npos) return std::nullopt;
  unsigned number = 0;
  for (const char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(ch - '0');
  }
  if (number > 65535) return std::nullopt;
  std::string out = scheme + "://" + lower(host);
  const unsigned defaultPort = scheme == "https" ? 443 : 80;
  if (!port.empty() && number != defaultPort) out += ":" + std::to_string(number);
  return out;
}

namespace {

// Empty text fails, which is how isHostHeader refuses an empty name, "[]" and a ':' with no digits
// after it.
bool allOf(std::string_view text, bool (*allowed)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

}  // namespace

bool isHostHeader(std::string_view host) {
  const auto nameChar = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '.' || ch == '-' || ch == '_';
  };
  const auto v6Char = [](char ch) {
    return std::isxdigit(static_cast<unsigned char>(ch)) != 0 || ch == ':' || ch == '.';
  };
  const auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !allOf(host.substr(1, close - 1), v6Char)) {
      return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    port = rest.substr(1);
    return allOf(port, digit);
  }
  // Splitting at the first ':' leaves any further one in the port, where it is no digit, so an
  // IPv6 address without brackets is refused.
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!allOf(port, digit)) return false;
  }
  return allOf(name, nameChar);
}

}  // namespace havrel::web
