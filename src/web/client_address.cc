/*
 * Parses IP addresses into raw bytes and works out which address a request counts against.
 * parseBare reads a plain address and parseAny first strips brackets or a port. canonicalIP and
 * TrustedProxies::contains both go through parseAny, so different spellings of one address compare
 * alike. clientAddress starts from the connection's peer and looks at X-Forwarded-For only when
 * that peer lies in a trusted network.
 */
#include "web/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "core/text.h"

namespace havrel::web {
namespace {

// The bytes are in network order. IPv4 uses the first four and leaves the rest zero.
struct Parsed {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// An address without port or brackets, as inet_pton reads it. IPv4-mapped IPv6 becomes IPv4.
std::optional<Parsed> parseBare(std::string_view text) {
  // inet_pton needs a terminated string; an address is never longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  // The size test leaves room for the terminator. A zero byte inside the text would make inet_pton
  // stop early and accept whatever came before it.
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Parsed out;
  if (inet_pton(AF_INET, buf, out.bytes.data()) == 1) return out;
  if (inet_pton(AF_INET6, buf, out.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    std::memset(out.bytes.data() + 4, 0, 12);
    return out;
  }
  out.v6 = true;
  return out;
}

// from_chars takes neither blanks nor a sign for an unsigned number and reports overflow through
// ec. The test of `end` refuses trailing text such as "80x".
bool isPort(std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port <= 65535 && !text.empty();
}

// The address in `text`, in any of the forms canonicalIP accepts.
std::optional<Parsed> parseAny(std::string_view text) {
  text = core::trimSpace(text);
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[2001:db8::1]:443" leaves ":443" here; anything but nothing or a colon with a valid port is
    // refused.
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && isPort(rest.substr(1)))) return std::nullopt;
    const std::string_view inner = text.substr(1, close - 1);
    if (inner.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6
    return parseBare(inner);
  }
  // One colon: IPv4 with a port. More: IPv6 without brackets, which has no port.
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    if (!isPort(text.substr(colon + 1))) return std::nullopt;
    auto parsed = parseBare(text.substr(0, colon));
    if (!parsed || parsed->v6) return std::nullopt;
    return parsed;
  }
  return parseBare(text);
}

std::string format(const Parsed& ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

// For a /20, two whole bytes are compared, then the top four bits of the third under the mask
// 0xf0. A prefix of 0 matches everything. The early return for whole bytes also keeps a /128 from
// reading past the array.
bool prefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The item is cut to 64 bytes and unprintable bytes become '?', so the error message stays short
// and on one line.
std::string quoted(std::string_view item) {
  std::string out = "\"";
  for (const char ch : item.substr(0, 64)) {
    out += (ch >= ' ' && ch < 0x7f) ? ch : '?';
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> canonicalIP(std::string_view text) {
  const auto parsed = parseAny(text);
  if (!parsed) return std::nullopt;
  return format(*parsed);
}

std::expected<TrustedProxies, core::Error> TrustedProxies::parse(std::string_view text) {
  TrustedProxies out;
  // Trimming in the condition lets a trailing comma pass, while an empty item before another comma
  // reaches parseBare and is an error.
  while (!core::trimSpace(text).empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = core::trimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto bad = [&item] {
      return std::unexpected(core::Error("not an IP network (CIDR): " + quoted(item)));
    };
    const size_t slash = item.find('/');
    const auto address = parseBare(item.substr(0, slash));
    if (!address) return bad();
    // The full width makes a bare address a single host and is also the upper limit for a written
    // prefix. An IPv4-mapped address is already IPv4 here, so its limit is 32.
    Network network{.v6 = address->v6, .bytes = address->bytes, .prefix = address->v6 ? 128 : 32};
    if (slash != std::string_view::npos) {
      const std::string_view bits = item.substr(slash + 1);
      int prefix = -1;
      const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty() || prefix < 0 ||
          prefix > network.prefix) {
        return bad();
      }
      network.prefix = prefix;
    }
    out.networks_.push_back(network);
  }
  return out;
}

bool TrustedProxies::contains(std::string_view ip) const {
  if (networks_.empty()) return false;
  const auto parsed = parseAny(ip);
  if (!parsed) return false;
  for (const Network& network : networks_) {
    // The families must agree first, or the leading bytes of an IPv6 address could match an IPv4
    // network.
    if (network.v6 == parsed->v6 && prefixMatches(network.bytes, parsed->bytes, network.prefix)) {
      return true;
    }
  }
  return false;
}

std::string clientAddress(const Request& request, const TrustedProxies& trusted) {
  const auto peer = canonicalIP(request.remoteAddress);
  if (!peer) return "";
  if (!trusted.contains(*peer)) return *peer;

  std::vector<std::string_view> hops;
  for (const std::string_view value : request.headers.getAll("X-Forwarded-For")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      hops.push_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  std::string client = *peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const auto hop = canonicalIP(*it);
    if (!hop) break;
    client = *hop;
    if (!trusted.contains(client)) break;
  }
  return client;
}

}  // namespace havrel::web
