// What the web portal's pages rely on: every route a page calls takes the session from the
// HttpOnly cookie alone, sign-out drops the cookie, and a state change another site's page asks
// for with the cookie is refused by its Origin.
#include <gtest/gtest.h>

#include "api/sessions.h"
#include "api_fixture.h"
#include "crypto/totp.h"
#include "support/scoped_env.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPortalHost = "accounts.example.com";

class PortalSessionTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    env.set("XRAY_PROXY_NODES", "hk-1.example.com");
    build({WithFeedKey("feed key of the portal tests, 32 bytes")});
    ann = seedUser("ann", "ann@example.com");
  }

  // What a browser sends from a page of this site: the cookie, the Host, and for a state change
  // the page's Origin.
  Headers fromPage(const std::string& session, std::string_view method) const {
    Headers headers = {{"Cookie", "hv_session=" + session}, {"Host", kPortalHost}};
    if (method != "GET") headers.emplace_back("Origin", std::string("http://") + kPortalHost);
    return headers;
  }

  ::havrel::testing::ScopedEnv env;
  store::User ann;
};

TEST_F(PortalSessionTest, EveryRouteAPageCallsTakesTheSessionFromTheCookieAlone) {
  const std::string session = sessionFor(ann);
  const struct {
    const char* method;
    const char* target;
    const char* body;
    const char* contentType;
  } routes[] = {
      {"GET", "/api/auth/session", "", "application/json; charset=utf-8"},
      {"GET", "/api/auth/subscriptions", "", "application/json; charset=utf-8"},
      {"GET", "/api/auth/feed", "", "application/json; charset=utf-8"},
      {"POST", "/api/auth/feed/rotate", "", "application/json; charset=utf-8"},
      {"GET", "/api/auth/feed/qr", "", "image/svg+xml"},
      {"GET", "/api/auth/nodes/qr?index=0", "", "image/svg+xml"},
      {"GET", "/api/agent/nodes", "", "application/json; charset=utf-8"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    const auto res = call(route.method, route.target, fromPage(session, route.method), route.body);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), route.contentType);
    // Without the cookie the same request names nobody.
    EXPECT_EQ(call(route.method, route.target, {{"Host", kPortalHost}}, route.body).status, 401);
  }
  const auto status = call("GET", "/api/auth/mfa/status", fromPage(session, "GET"));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json(status)["user"]["id"], ann.ID) << status.body;
}

TEST_F(PortalSessionTest, EnrolmentDisablingAndSignOutByTheCookie) {
  const std::string session = sessionFor(ann);
  auto res = call("POST", "/api/auth/mfa/totp/provision", fromPage(session, "POST"), "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string mfaToken = json(res).value("mfaToken", "");
  const std::string secret = json(res).value("secret", "");
  ASSERT_FALSE(mfaToken.empty());
  EXPECT_EQ(h->lookupMFAChallenge(mfaToken)->userID, ann.ID);

  // The first code confirms by the challenge the reply named, as a page sends it.
  const std::string code = crypto::generateTOTPCode(secret, clock->now()).value();
  res = call("POST", "/api/auth/mfa/totp/verify", fromPage(session, "POST"),
             Json{{"token", mfaToken}, {"code", code}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string signedIn = json(res).value("token", "");
  EXPECT_TRUE(st->GetUserByID(core::Context::background(), ann.ID)->MFAEnabled);

  res = call("POST", "/api/auth/mfa/disable", fromPage(signedIn, "POST"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(st->GetUserByID(core::Context::background(), ann.ID)->MFAEnabled);

  res = call("DELETE", "/api/auth/session", fromPage(signedIn, "DELETE"));
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.setCookies(),
            std::vector<std::string>{"hv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});
  EXPECT_FALSE(h->lookupSession(signedIn).has_value());
  EXPECT_EQ(call("GET", "/api/auth/session", fromPage(signedIn, "GET")).status, 401);
}

TEST_F(PortalSessionTest, ACookieThatHoldsNoSessionIsNoSession) {
  // A signed access token where the session belongs is passed over, as on every other route; so
  // is a session the store no longer has.
  const std::string ended = sessionFor(ann);
  ASSERT_TRUE(st->DeleteSession(core::Context::background(), ended).has_value());
  const struct {
    const char* name;
    std::string cookie;
    int provision;
    int disable;
  } cases[] = {
      {"a signed token", "aaaa.bbbb.cccc", 400, 401},
      {"an ended session", ended, 401, 401},
      {"blank", "%20", 400, 401},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Headers headers = {{"Cookie", "hv_session=" + tc.cookie}};
    EXPECT_EQ(call("POST", "/api/auth/mfa/totp/provision", headers, "{}").status, tc.provision);
    EXPECT_EQ(call("POST", "/api/auth/mfa/disable", headers).status, tc.disable);
  }
  EXPECT_TRUE(st->GetUserByID(core::Context::background(), ann.ID)->MFATOTPSecret.empty());
}

TEST_F(PortalSessionTest, AStateChangeAnotherSiteAsksForWithTheCookieIsRefused) {
  const Json refused{{"error", "cross_site_request"},
                     {"message", "requests from another site cannot act with this site's session"}};
  struct Case {
    const char* name;
    std::string method = "DELETE";
    std::string target = "/api/auth/session";
    // The Cookie header is added unless `cookie` is false; "{session}" in a value is the session.
    Headers headers;
    bool cookie = true;
    std::string publicURL = "";
    bool tls = false;
    bool refused = false;
  };
  const Case cases[] = {
      {.name = "same origin", .headers = {{"Origin", "http://accounts.example.com"}}},
      {.name = "same origin, default port and capitals written out",
       .headers = {{"Origin", "HTTP://Accounts.Example.COM:80"}}},
      {.name = "no Origin (an API client)", .headers = {}},
      {.name = "another site", .headers = {{"Origin", "https://evil.example"}}, .refused = true},
      {.name = "a sibling host of the same site",
       .headers = {{"Origin", "http://shop.example.com"}},
       .refused = true},
      {.name = "the same host over another scheme",
       .headers = {{"Origin", "https://accounts.example.com"}},
       .refused = true},
      {.name = "the same host on another port",
       .headers = {{"Origin", "http://accounts.example.com:8080"}},
       .refused = true},
      {.name = "an opaque origin", .headers = {{"Origin", "null"}}, .refused = true},
      {.name = "an empty Origin", .headers = {{"Origin", ""}}, .refused = true},
      {.name = "POST",
       .method = "POST",
       .target = "/api/auth/feed/rotate",
       .headers = {{"Origin", "https://evil.example"}},
       .refused = true},
      // Routes that never read the query would still serve the cookie's session.
      {.name = "a token in the query beside the cookie",
       .target = "/api/auth/session?token={session}",
       .headers = {{"Origin", "https://evil.example"}},
       .refused = true},
      {.name = "a bearer header beside the cookie",
       .headers = {{"Origin", "https://evil.example"}, {"Authorization", "Bearer {session}"}}},
      {.name = "a bearer header alone",
       .headers = {{"Origin", "https://evil.example"}, {"Authorization", "Bearer {session}"}},
       .cookie = false},
      {.name = "no cookie and a token in the query",
       .target = "/api/auth/session?token={session}",
       .headers = {{"Origin", "https://evil.example"}},
       .cookie = false},
      {.name = "GET reads, whatever the Origin",
       .method = "GET",
       .headers = {{"Origin", "https://evil.example"}}},
      {.name = "over TLS", .headers = {{"Origin", "https://accounts.example.com"}}, .tls = true},
      {.name = "the public URL's origin, not the request's",
       .headers = {{"Origin", "https://id.example.org"}},
       .publicURL = "https://id.example.org/portal/"},
      {.name = "the request's own origin behind a public URL",
       .headers = {{"Origin", "http://accounts.example.com"}},
       .publicURL = "https://id.example.org",
       .refused = true},
      {.name = "no Host and no public URL",
       .headers = {{"Origin", "http://accounts.example.com"}, {"Host", ""}},
       .refused = true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    build({WithFeedKey("feed key of the portal tests, 32 bytes"), WithPublicURL(tc.publicURL)});
    const std::string session = sessionFor(ann);
    const auto fill = [&session](std::string text) {
      if (const size_t at = text.find("{session}"); at != std::string::npos) {
        text.replace(at, 9, session);
      }
      return text;
    };
    Headers headers;
    bool hostGiven = false;
    for (const auto& [name, value] : tc.headers) {
      hostGiven = hostGiven || name == "Host";
      if (name == "Host" && value.empty()) continue;
      headers.emplace_back(name, fill(value));
    }
    if (!hostGiven) headers.emplace_back("Host", kPortalHost);
    if (tc.cookie) headers.emplace_back("Cookie", "hv_session=" + session);
    const auto res = call(tc.method, fill(tc.target), headers, "", tc.tls);
    if (tc.refused) {
      EXPECT_EQ(res.status, 403) << res.body;
      EXPECT_EQ(json(res), refused);
      EXPECT_TRUE(h->lookupSession(session).has_value()) << "the route must not have run";
    } else {
      EXPECT_NE(res.status, 403) << res.body;
      EXPECT_LT(res.status, 300) << res.body;
    }
  }
}

}  // namespace
}  // namespace havrel::api
