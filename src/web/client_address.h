// Which client a request counts against. The connection's peer is the client unless it is one of
// the operator's own proxies, and only then does X-Forwarded-For say who the client is: anyone
// can send that header, so trusting it from any peer would let a client pick its own address.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "web/http.h"

namespace havrel::web {

// An IP address in canonical text form ("192.0.2.1", "2001:db8::1"); an IPv4-mapped IPv6 address
// becomes the IPv4 address. Accepts the forms proxies write: bare, "[v6]", "[v6]:port" and
// "v4:port". Nothing for anything else.
std::optional<std::string> canonicalIP(std::string_view text);

// The networks of the operator's proxies.
class TrustedProxies {
 public:
  // "CIDR,CIDR,...": "192.0.2.0/24", "2001:db8::/32", or a bare address (a single host); blanks
  // around items are ignored and the empty text trusts nothing. The error quotes the bad item.
  static std::expected<TrustedProxies, core::Error> parse(std::string_view text);

  // True when `ip` (any form canonicalIP accepts) lies in one of the networks.
  bool contains(std::string_view ip) const;
  bool empty() const { return networks_.empty(); }

 private:
  struct Network {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
    int prefix = 0;
  };
  std::vector<Network> networks_;
};

// The canonical address of the request's client: the peer's (Request::remoteAddress, its port
// dropped). When the peer is a trusted proxy, the X-Forwarded-For hops (every such header, in
// order) are read from the right: trusted hops are skipped and the first untrusted one is the
// client. A hop that is not an address stops the walk at the trusted hop before it; when every
// hop is trusted, the leftmost is the client. Empty when the peer itself is not an address (an
// in-process request).
std::string clientAddress(const Request& request, const TrustedProxies& trusted);

}  // namespace havrel::web
