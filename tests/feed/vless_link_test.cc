/*
 * Checks that parseVLESSLink splits a vless link into user id, host, port, parameters and tag, and
 * refuses malformed ones. The first two tests take links from the shared test writers, and the
 * first of them also compares the writer's output with a literal link, so a change in the writer
 * shows up there. The other tests parse literal links, at the edge of what is accepted and just
 * beyond it.
 */
#include "feed/vless_link.h"

#include <gtest/gtest.h>

#include <string>

#include "feed/feed_links.h"

namespace havrel::feed {
namespace {

using ::havrel::feed::testing::kNodeUUID;

// The node list's own output for a node, as an operator sees it; it also pins the test links'
// writer to the node list's form.
TEST(VLESSLinkTest, ReadsTheNodeListsLinks) {
  const std::string xhttp =
      "vless://" + std::string(kNodeUUID) +
      "@hk-1.example.com:443?encryption=none&type=xhttp&security=tls&host=hk-1.example.com&path="
      "%2Fsplit&mode=auto&sni=hk-1.example.com&fp=chrome&alpn=h2%2Chttp%2F1.1%2Ch3#HK-1-NODE";
  const ::havrel::feed::testing::testNode hk{"HK-1-NODE", "hk-1.example.com", "/split", "auto"};
  // Fatal, since the parsed values below are only meaningful once writer and literal agree.
  ASSERT_EQ(::havrel::feed::testing::xhttpLinkOf(hk), xhttp);

  const auto link = parseVLESSLink(xhttp);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->uuid, kNodeUUID);
  EXPECT_EQ(link->host, "hk-1.example.com");
  EXPECT_EQ(link->port, 443);
  EXPECT_EQ(link->tag, "HK-1-NODE");
  // The maps are compared whole, so an extra parameter fails as much as a missing or wrongly
  // decoded one.
  const std::map<std::string, std::string, std::less<>> params = {
      {"encryption", "none"},       {"type", "xhttp"},  {"security", "tls"},
      {"host", "hk-1.example.com"}, {"path", "/split"}, {"mode", "auto"},
      {"sni", "hk-1.example.com"},  {"fp", "chrome"},   {"alpn", "h2,http/1.1,h3"}};
  EXPECT_EQ(link->params, params);
  // The commas are written as %2C in the link, so the list is split after percent-decoding.
  EXPECT_EQ(link->paramList("alpn"), (std::vector<std::string>{"h2", "http/1.1", "h3"}));
}

TEST(VLESSLinkTest, DecodesIPv6HostsNamesAndPaths) {
  const ::havrel::feed::testing::testNode node{::havrel::feed::testing::kAwkwardName, "2001:db8::7",
                                               "/my path/ü", "packet-up"};
  const auto xhttp = parseVLESSLink(::havrel::feed::testing::xhttpLinkOf(node));
  ASSERT_TRUE(xhttp.has_value());
  // A link carries an IPv6 host in brackets, which are not part of the parsed host.
  EXPECT_EQ(xhttp->host, "2001:db8::7");
  EXPECT_EQ(xhttp->tag, node.name);
  EXPECT_EQ(xhttp->param("path"), "/my path/ü");
  EXPECT_EQ(xhttp->param("host"), "2001:db8::7");
  EXPECT_EQ(xhttp->param("mode"), "packet-up");

  const auto tcp = parseVLESSLink(::havrel::feed::testing::tcpLinkOf(node));
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->port, 1443);
  EXPECT_EQ(tcp->param("flow"), "xtls-rprx-vision");
  // A parameter the link lacks reads as an empty string, as the expected types in the next test
  // also rely on.
  EXPECT_EQ(tcp->param("path"), "");
}

TEST(VLESSLinkTest, ReadsTheFormsOtherWritersUse) {
  struct Case {
    const char* link;
    const char* uuid;
    const char* host;
    const char* tag;
    const char* type;
  };
  // Ports 1 and 65535 are the ends of the accepted range; 0 and 65536 are refused in the next
  // test.
  const Case cases[] = {
      {"VLESS://u@h.example:1/?type=tcp", "u", "h.example", "", "tcp"},
      // The first of repeated parameters; "+" is a space in the fragment, "%2B" a plus.
      {"vless://u@h.example:65535?type=a&type=b#x%2By+z", "u", "h.example", "x+y z", "a"},
      {"vless://u@[::1]:8443?&&type=xhttp&#", "u", "::1", "", "xhttp"},
      // Only the last "@" ends the user part; "+" is no space outside the query and fragment.
      {"vless://u%40v+w@h%2Dx.example:443", "u@v+w", "h-x.example", "", ""},
      {"vless://a@b@h:1", "a@b", "h", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto link = parseVLESSLink(c.link);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->uuid, c.uuid);
    EXPECT_EQ(link->host, c.host);
    EXPECT_EQ(link->tag, c.tag);
    EXPECT_EQ(link->param("type"), c.type);
  }
}

TEST(VLESSLinkTest, RefusesWhatIsNotAVLESSLink) {
  // Escapes in the host are decoded before it is judged: h%3A1 becomes "h:1" and is refused, while
  // h%2Dx above becomes "h-x" and passes. The last two entries give their length, because a plain
  // literal would end at the NUL: 15 characters of an otherwise valid link plus the NUL make 16.
  const std::string_view bad[] = {
      "",
      "vless://",
      "vless:/u@h:443",
      "vmess://u@h:443",
      "trojan://u@h:443#vless://u@h:443",
      "vless://h:443",
      "vless://@h:443",
      "vless://u@h",
      "vless://u@h:",
      "vless://u@:443",
      "vless://u@h:0",
      "vless://u@h:65536",
      "vless://u@h:+443",
      "vless://u@h:44a",
      "vless://u@h:443/path",
      "vless://u@2001:db8::1:443",
      "vless://u@[2001:db8::1:443",
      "vless://u@[]:443",
      "vless://u@[not-v6]:443",
      "vless://u@[::1]x:443",
      "vless://u%zz@h:443",
      "vless://u@h%2:443",
      "vless://u@h%3A1:443",
      "vless://u@%3A%3A1:443",
      "vless://u@%5Bh%5D:443",
      "vless://u@h%20x:443",
      "vless://u@h%0A:443",
      "vless://u@h:443?path=%2",
      "vless://u@h:443?%zz=1",
      "vless://u@h:443#bad%",
      "vless://u@h:443#a b",
      "vless://u@h:443?path=/\n#x",
      std::string_view("vless://u@h:443\0", 16),
      std::string_view("vless://u@[::1\0]:443", 20),
  };
  for (const std::string_view link : bad) {
    // PrintToString escapes NUL and newline, so the trace shows which link failed.
    SCOPED_TRACE(::testing::PrintToString(std::string(link)));
    EXPECT_FALSE(parseVLESSLink(link).has_value());
  }
}

}  // namespace
}  // namespace havrel::feed
