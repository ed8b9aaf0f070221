// Who a request counts against: address forms, trusted networks, and X-Forwarded-For read only
// from trusted peers.
#include "web/client_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace havrel::web {
namespace {

TEST(ClientAddressTest, CanonicalIPAcceptsTheFormsProxiesWrite) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"192.0.2.1", "192.0.2.1"},
      {" 192.0.2.1 ", "192.0.2.1"},
      {"192.0.2.1:8080", "192.0.2.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // IPv4-mapped counts as the IPv4 client
      {"[::ffff:192.0.2.1]:1", "192.0.2.1"},
      {"", std::nullopt},
      {"unknown", std::nullopt},
      {"192.0.2.1:", std::nullopt},
      {"192.0.2.1:99999", std::nullopt},
      {"192.0.2", std::nullopt},
      {"[192.0.2.1]", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"[2001:db8::1]x", std::nullopt},
      {"2001:db8::1:80:x", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {std::string("192.0.2.1\0", 10), std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(canonicalIP(text), want) << text;
  }
}

TEST(ClientAddressTest, TrustedNetworksMatchByPrefix) {
  const auto trusted = TrustedProxies::parse(" 10.0.0.0/8, 192.0.2.7 ,2001:db8::/32,::1");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"::1", true},
      {"[::1]:80", true},
      {"::ffff:10.0.0.1", true},
      {"not an address", false},
      {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(trusted->contains(ip), want) << ip;

  // A blank list is a valid setting that trusts nobody, unlike an empty entry between two commas,
  // which is refused below.
  EXPECT_TRUE(TrustedProxies::parse("")->empty());
  EXPECT_TRUE(TrustedProxies::parse(" ")->empty());
  EXPECT_FALSE(TrustedProxies::parse("")->contains("10.0.0.1"));
  EXPECT_TRUE(TrustedProxies::parse("0.0.0.0/0")->contains("203.0.113.9"));
  // Prefix lengths stop at 32 for IPv4 and 128 for IPv6. Brackets and ports, which contains()
  // accepts, are refused in the list itself.
  for (const std::string bad :
       {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "2001:db8::/129", "proxy",
        "10.0.0.1,,10.0.0.2", "[::1]", "10.0.0.1:80"}) {
    const auto parsed = TrustedProxies::parse(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_NE(parsed.error().message().find("not an IP network"), std::string::npos);
  }
}

TEST(ClientAddressTest, ForwardedForCountsOnlyFromTrustedPeers) {
  const auto trusted = TrustedProxies::parse("10.0.0.0/8").value();
  struct Case {
    std::string name;
    std::string peer;
    std::vector<std::string> forwardedFor;  // one header each
    std::string client;
  };
  const std::vector<Case> cases = {
      {"no header", "203.0.113.5:4000", {}, "203.0.113.5"},
      {"untrusted peer: header ignored", "203.0.113.5:4000", {"198.51.100.1"}, "203.0.113.5"},
      {"trusted peer: its hop", "10.0.0.2:4000", {"198.51.100.1"}, "198.51.100.1"},
      {"trusted peer without header", "10.0.0.2:4000", {}, "10.0.0.2"},
      {"spoofed left part ignored", "10.0.0.2:1", {"1.1.1.1, 198.51.100.1"}, "198.51.100.1"},
      {"trusted hops skipped", "10.0.0.2:1", {"198.51.100.1, 10.9.9.9"}, "198.51.100.1"},
      {"headers joined in order",
       "10.0.0.2:1",
       {"1.1.1.1", "198.51.100.1, 10.9.9.9"},
       "198.51.100.1"},
      {"all trusted: leftmost", "10.0.0.2:1", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},
      {"garbage stops the walk", "10.0.0.2:1", {"198.51.100.1, unknown, 10.0.0.3"}, "10.0.0.3"},
      {"garbage right away", "10.0.0.2:1", {"bogus"}, "10.0.0.2"},
      {"ports and brackets", "[::ffff:10.0.0.2]:1", {"[2001:db8::5]:443"}, "2001:db8::5"},
      {"in-process request", "", {"198.51.100.1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.remoteAddress = c.peer;
    for (const std::string& value : c.forwardedFor) request.headers.add("X-Forwarded-For", value);
    EXPECT_EQ(clientAddress(request, trusted), c.client);
    if (c.peer.starts_with("10.")) {
      EXPECT_EQ(clientAddress(request, TrustedProxies()), "10.0.0.2") << "nothing trusted";
    }
  }
}

}  // namespace
}  // namespace havrel::web
