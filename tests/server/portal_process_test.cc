// The web portal as havrel-server serves it over HTTP: the page gzipped with its headers, an asset
// revalidated with 304, HEAD, a cross-site state change refused, and --ui off.
#include <gtest/gtest.h>

#include <regex>

#include "server/http_client.h"
#include "server/server_process.h"
#include "support/gunzip.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::findHeader;
using testing::RawClient;
using testing::ServerProcess;

// Tests call launch first, because url() needs the port it stores. The server picks a free port
// itself, so tests running side by side do not compete for one.
class PortalProcessTest : public ::testing::Test {
 protected:
  void launch(std::vector<std::string> args = {}) {
    // The listen flag goes in front of the caller's flags, which keeps each flag next to its value
    // whatever the caller passes.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(process_.start(args, {}));
    const auto port = process_.port();
    ASSERT_TRUE(port) << process_.output();
    port_ = *port;
  }
  void TearDown() override { process_.kill(); }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // An absent header turns into "(none)", so it can be compared like any other value and a failure
  // prints plainly.
  std::string header(const testing::HeaderList& headers, std::string_view name) const {
    return findHeader(headers, name).value_or("(none)");
  }

  ServerProcess process_;
  uint16_t port_ = 0;
};

TEST_F(PortalProcessTest, ThePageComesGzippedAndItsAssetsRevalidate) {
  launch();
  CurlClient client;
  // Asked for without Accept-Encoding, this reply is the reference: the gzipped page must unpack
  // to the same bytes, and HEAD must report the same length and ETag.
  const auto plain = client.get(url("/"));
  ASSERT_EQ(plain.code, CURLE_OK) << curl_easy_strerror(plain.code);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(header(plain.headers, "Content-Encoding"), "(none)");

  // The header is set by hand, so curl does not unpack the reply and page.body stays compressed.
  // That is why it can be unpacked below and its size compared with Content-Length.
  const auto page = client.get(url("/"), {"Accept-Encoding: gzip"});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(header(page.headers, "Content-Encoding"), "gzip");
  EXPECT_EQ(::havrel::testing::gunzip(page.body), plain.body);
  EXPECT_LT(page.body.size(), plain.body.size());
  EXPECT_EQ(header(page.headers, "Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(header(page.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page.headers, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(page.headers, "Vary"), "Accept-Encoding");
  // The whole value must match, quotes included: 32 hex digits and then "-gzip". The suffix sets
  // the compressed form apart from the plain one, so that a cache does not take one for the other.
  EXPECT_TRUE(std::regex_match(header(page.headers, "ETag"), std::regex(R"("[0-9a-f]{32}-gzip")")))
      << header(page.headers, "ETag");
  EXPECT_EQ(header(page.headers, "Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
            "form-action 'self'");
  EXPECT_EQ(header(page.headers, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(page.headers, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header(page.headers, "X-Frame-Options"), "DENY");

  // The stylesheet under the versioned name the page gives it.
  std::smatch m;
  // The match holds iterators into plain.body, so that string has to outlive m. Group 1 is the
  // path without the href quotes.
  ASSERT_TRUE(std::regex_search(plain.body, m,
                                std::regex(R"re(href="(/assets/[0-9a-f]{16}/[^"]+\.css)")re")))
      << plain.body;
  const std::string css = m[1];
  const auto first = client.get(url(css));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(header(first.headers, "Content-Type"), "text/css; charset=utf-8");
  // 31536000 seconds is 365 × 24 × 3600, a year. Caching for that long without revalidation works
  // because the path itself carries a version of 16 hex digits.
  EXPECT_EQ(header(first.headers, "Cache-Control"), "public, max-age=31536000, immutable");
  const std::string etag = header(first.headers, "ETag");
  // The ETag goes back exactly as received, quotes included, and the 304 has to repeat it.
  const auto again = client.get(url(css), {"If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(header(again.headers, "ETag"), etag);
  EXPECT_EQ(header(again.headers, "X-Content-Type-Options"), "nosniff");
  // The connection carries on after the bodiless 304.
  EXPECT_EQ(client.get(url(css)).newConnections, 0);

  // HEAD: the GET's headers and length, no body.
  RawClient raw(port_);
  ASSERT_TRUE(raw.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The argument tells the reader to expect no body. Content-Length still gives the page's size,
  // and without the hint the reader would wait for bytes that must not come.
  const auto head = raw.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(header(head->headers, "Content-Length"), std::to_string(plain.body.size()));
  EXPECT_EQ(header(head->headers, "ETag"), header(plain.headers, "ETag"));
  // A second request on the same connection exposes a stray body: its bytes would arrive ahead of
  // this reply and be read in place of its status line.
  ASSERT_TRUE(raw.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto next = raw.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, R"({"status":"ok"})") << "a HEAD reply must hold no body";
}

// Sends the same dead session cookie twice and changes only the Origin. The foreign origin gets
// 403 and not the 401 that the cookie alone earns, so the origin is judged before the session.
// --public-url tells the server which origin is its own.
TEST_F(PortalProcessTest, AStateChangeFromAnotherSiteWithTheCookieIsRefused) {
  launch({"--public-url", "https://accounts.example.com"});
  CurlClient client;
  const std::string cookie = "Cookie: hv_session=" + std::string(64, 'a');
  const auto refused =
      client.post(url("/api/auth/feed/rotate"), "", {cookie, "Origin: https://evil.example"});
  ASSERT_EQ(refused.code, CURLE_OK);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"error":"cross_site_request","message":"requests from another site cannot act )"
            R"(with this site's session"})");
  // From the site's own page the route itself answers: the cookie names no live session.
  const auto own = client.post(url("/api/auth/feed/rotate"), "",
                               {cookie, "Origin: https://accounts.example.com"});
  EXPECT_EQ(own.status, 401) << own.body;
}

// The health check still answers, so the two 404s come from a working server without its pages and
// not from one that failed to start.
TEST_F(PortalProcessTest, UIOffServesOnlyTheAPI) {
  launch({"--ui", "off"});
  CurlClient client;
  EXPECT_EQ(client.get(url("/")).status, 404);
  EXPECT_EQ(client.get(url("/signin")).status, 404);
  EXPECT_EQ(client.get(url("/healthz")).status, 200);
  EXPECT_NE(process_.output().find("ui=off"), std::string::npos) << process_.output();
}

}  // namespace
}  // namespace havrel::server
