/*
 * Reads a VLESS share link into its parts, refusing the whole link at the first part that does not
 * hold up. parseVLESSLink cuts the text from the right, first the fragment, then the query, then a
 * lone slash, and splits what remains into user, host and port. Each piece is percent-decoded only
 * after it is cut out, so an escaped delimiter stays data. The param and paramList lookups then
 * work on the decoded parameters.
 */
#include "feed/vless_link.h"

#include <arpa/inet.h>

#include <charconv>

#include "web/url.h"

namespace havrel::feed {
namespace {

constexpr std::string_view kVLESSScheme = "vless://";

bool isIPv6Literal(std::string_view text) {
  // inet_pton reads up to a NUL; the caller has refused control bytes already.
  unsigned char buf[16];
  return !text.empty() && inet_pton(AF_INET6, std::string(text).c_str(), buf) == 1;
}

// True for empty text as well; the caller checks for that. Bytes from 0x80 up pass, so names in
// UTF-8 are kept.
bool isHostName(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == ':' || c == '[' || c == ']') {
      return false;
    }
  }
  return true;
}

// The whole text must be digits: "443x" stops before the end and is refused, and 70000 fits the
// unsigned value but fails the range check.
std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text[0] == '+' || ec != std::errc() || end != text.data() + text.size() ||
      value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The view points into params, so it is valid only while the link lives and that entry is
// unchanged.
std::string_view vlessLink::param(std::string_view key) const {
  const auto it = params.find(key);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// "h2,,http/1.1," gives "h2" and "http/1.1".
std::vector<std::string> vlessLink::paramList(std::string_view key) const {
  std::vector<std::string> items;
  std::string_view rest = param(key);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (const std::string_view item = rest.substr(0, comma); !item.empty())
      items.emplace_back(item);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return items;
}

std::optional<vlessLink> parseVLESSLink(std::string_view link) {
  // Looks at the raw bytes, so an escaped space (%20) still passes here. The cast keeps bytes from
  // 0x80 up from counting as negative where char is signed.
  for (const char c : link) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (link.size() < kVLESSScheme.size() ||
      !equalsIgnoringASCIICase(link.substr(0, kVLESSScheme.size()), kVLESSScheme)) {
    return std::nullopt;
  }
  std::string_view rest = link.substr(kVLESSScheme.size());

  vlessLink out;
  // Cut before the query, since a "?" after the "#" belongs to the name.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto tag = web::percentDecode(rest.substr(hash + 1), true);
    if (!tag) return std::nullopt;
    out.tag = std::move(*tag);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos && slash + 1 != rest.size()) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);

  // The last "@" ends the user part, so an unescaped one before it stays in the uuid, whose form
  // is not checked.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  auto uuid = web::percentDecode(authority.substr(0, at), false);
  if (!uuid) return std::nullopt;
  out.uuid = std::move(*uuid);

  const std::string_view hostPort = authority.substr(at + 1);
  // The last colon starts the port, as an IPv6 host has colons of its own. Without brackets,
  // "2001:db8::1:443" leaves the host "2001:db8::1", which isHostName refuses.
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parsePort(hostPort.substr(colon + 1));
  if (!port) return std::nullopt;
  out.port = *port;
  const std::string_view host = hostPort.substr(0, colon);
  if (host.starts_with('[')) {
    // The closing bracket is tested first, so a lone "[" never reaches the subtraction, which
    // would wrap around.
    if (!host.ends_with(']') || !isIPv6Literal(host.substr(1, host.size() - 2))) {
      return std::nullopt;
    }
    out.host = host.substr(1, host.size() - 2);
  } else {
    // Also once decoded: an IPv6 address comes in brackets, and a name holds no colon, bracket,
    // space or control byte, which clients would read as something else.
    auto name = web::percentDecode(host, false);
    if (!name || name->empty() || !isHostName(*name)) return std::nullopt;
    out.host = std::move(*name);
  }

  // A parameter that does not decode is refused rather than dropped, as a link without its path
  // (say) would describe another server setup.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first "=", so "a=b=c" has the value "b=c"; a pair without one is a key with an
    // empty value.
    const size_t eq = pair.find('=');
    auto key = web::percentDecode(pair.substr(0, eq), true);
    auto value = web::percentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    // emplace does not overwrite, which is what makes the first of repeated keys win.
    out.params.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace havrel::feed
