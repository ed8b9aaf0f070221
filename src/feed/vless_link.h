// VLESS share links (vless://UUID@HOST:PORT?PARAMS#TAG), the form the node list hands out and the
// one the subscription formats are built from. Reading a link is pure and thread-safe, and any
// bytes at all may be handed to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace havrel::feed {

struct vlessLink {
  std::string uuid;
  // Without the brackets an IPv6 address carries in the link.
  std::string host;
  uint16_t port = 0;
  // Query parameters, percent-decoded ("+" as a space); the first of repeated keys wins.
  std::map<std::string, std::string, std::less<>> params;
  // The fragment, percent-decoded ("+" as a space): the node's name.
  std::string tag;

  // The value of query parameter `key`, empty when the link has none.
  std::string_view param(std::string_view key) const;
  // The comma-separated items of query parameter `key` (as `alpn` holds them), empty ones left out.
  std::vector<std::string> paramList(std::string_view key) const;
};

// The parts of `link`, or nothing when it is not a vless:// link with a non-empty user part, a
// host (a bracketed IPv6 address, or a name that holds no ":", brackets, space or control byte
// once decoded), a port in 1..65535, no path beyond "/", and escapes that decode. A link holding
// white space or control bytes is refused, since the plain formats carry links one a line.
std::optional<vlessLink> parseVLESSLink(std::string_view link);

}  // namespace havrel::feed
