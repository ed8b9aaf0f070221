// What the web portal's pages rely on: every route a page calls takes the session from the
// HttpOnly cookie alone, sign-out drops the cookie, and a state change another site's page asks
// for with the cookie is refused by its Origin.
#include <gtest/gtest.h>

#include "api/sessions.h"
#include "api_fixture.h"
#include "auth/token_service.h"
#include "crypto/totp.h"
#include "feed/qr.h"
#include "support/scoped_env.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPortalHost = "accounts.example.com";

// Base fixture for pages used without a token service: one seeded user, a feed key and one
// configured proxy node. Tests that need other options call build again and take a new session
// afterwards.
class PortalSessionTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // Set ahead of build so the node is present however early the variable is read. The node QR
    // route in the first test asks for index 0 and needs at least this one entry.
    env.set("XRAY_PROXY_NODES", "hk-1.example.com");
    build({WithFeedKey("feed key of the portal tests, 32 bytes")});
    ann = seedUser("ann", "ann@example.com");
  }

  // What a browser sends from a page of this site: the cookie, the Host, and for a state change
  // the page's Origin.
  Headers fromPage(const std::string& session, std::string_view method) const {
    // The session goes into the cookie as it is, and no Authorization header is added, so a route
    // that answers such a request found the session in the cookie.
    Headers headers = {{"Cookie", "hv_session=" + session}, {"Host", kPortalHost}};
    // GET carries no Origin here. Every other method gets the page's own, which call must then see
    // as same-origin; the scheme is http because call is used without its TLS argument.
    if (method != "GET") headers.emplace_back("Origin", std::string("http://") + kPortalHost);
    return headers;
  }

  ::havrel::testing::ScopedEnv env;
  // Seeded by SetUp, and owner of the sessions in this fixture's tests; the token fixture below
  // inherits her.
  store::User ann;
};

TEST_F(PortalSessionTest, EveryRouteAPageCallsTakesTheSessionFromTheCookieAlone) {
  const std::string session = sessionFor(ann);
  // The content type is listed per route because the two QR routes answer with an SVG image, which
  // a page can show directly, while the rest answer with JSON.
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
    // One session serves the whole table, so a route that ended or replaced it, rotation of the
    // feed included, would make the rows after it fail with 401.
    const auto res = call(route.method, route.target, fromPage(session, route.method), route.body);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), route.contentType);
    // Without the cookie the same request names nobody.
    EXPECT_EQ(call(route.method, route.target, {{"Host", kPortalHost}}, route.body).status, 401);
  }
  // The loop proves only that some session was accepted. This reply names the user, so it also
  // shows that the cookie was resolved to ann.
  const auto status = call("GET", "/api/auth/mfa/status", fromPage(session, "GET"));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json(status)["user"]["id"], ann.ID) << status.body;
}

// Walks through one account's life on the page: provision a secret, confirm it with a code, switch
// MFA off, sign out. Each step uses what the previous reply returned, so the order cannot change.
TEST_F(PortalSessionTest, EnrolmentDisablingAndSignOutByTheCookie) {
  const std::string session = sessionFor(ann);
  auto res = call("POST", "/api/auth/mfa/totp/provision", fromPage(session, "POST"), "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  // A missing field falls back to the empty string, so a changed reply shows up as a failed
  // assertion here and not as a JSON exception.
  const std::string mfaToken = json(res).value("mfaToken", "");
  const std::string secret = json(res).value("secret", "");
  ASSERT_FALSE(mfaToken.empty());
  EXPECT_EQ(h->lookupMFAChallenge(mfaToken)->userID, ann.ID);

  // The first code confirms by the challenge the reply named, as a page sends it.
  const std::string code = crypto::generateTOTPCode(secret, clock->now()).value();
  // The code was computed for the fixture's clock, not the wall clock, so it is valid only while
  // that clock stands near the moment it was made for.
  res = call("POST", "/api/auth/mfa/totp/verify", fromPage(session, "POST"),
             Json{{"token", mfaToken}, {"code", code}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  // Verification answers with a session token of its own, and the remaining steps use that one in
  // the cookie.
  const std::string signedIn = json(res).value("token", "");
  EXPECT_TRUE(st->GetUserByID(core::Context::background(), ann.ID)->MFAEnabled);

  res = call("POST", "/api/auth/mfa/disable", fromPage(signedIn, "POST"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(st->GetUserByID(core::Context::background(), ann.ID)->MFAEnabled);

  // Sign-out is a DELETE, so fromPage adds the Origin and the request also has to pass the
  // cross-site check.
  res = call("DELETE", "/api/auth/session", fromPage(signedIn, "DELETE"));
  EXPECT_EQ(res.status, 204);
  // Max-Age=0 makes the browser discard the cookie. Path must equal the one used when the cookie
  // was set, or the browser would treat this as a different cookie and keep the old one.
  EXPECT_EQ(res.setCookies(),
            std::vector<std::string>{"hv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});
  // Clearing the cookie acts on one browser only. The session must also be gone on the server,
  // which the lookup shows directly and the replayed cookie shows through the route.
  EXPECT_FALSE(h->lookupSession(signedIn).has_value());
  EXPECT_EQ(call("GET", "/api/auth/session", fromPage(signedIn, "GET")).status, 401);
}

// The MFA token in the body is the whole credential: the QR requests carry no cookie, no Host and
// no Origin.
TEST_F(PortalSessionTest, TheEnrolmentQRCodeIsAskedForByTheMFATokenInTheBody) {
  const std::string session = sessionFor(ann);
  auto res = call("POST", "/api/auth/mfa/totp/provision", fromPage(session, "POST"), "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string mfaToken = json(res).value("mfaToken", "");
  const std::string keyURI = json(res).value("otpauth_url", "");
  ASSERT_TRUE(keyURI.starts_with("otpauth://totp/")) << keyURI;

  // The blanks around the token check that it is trimmed before the lookup.
  res = call("POST", "/api/auth/mfa/totp/qr", {}, Json{{"token", " " + mfaToken + " "}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "image/svg+xml");
  // The picture contains the shared TOTP secret, so no cache may keep a copy of it.
  EXPECT_EQ(res.headers.get("Cache-Control").value_or(""), "no-store");
  // The code holds the key URI the provisioning reply named.
  EXPECT_EQ(res.body, feed::qrCodeSVG(keyURI).value());

  // A challenge of a sign-in that has not provisioned a secret has no code to show.
  const std::string bare = h->createMFAChallenge(ann.ID, "").value();
  // The rows go from an unreadable body to a valid challenge that lacks a secret. Only the unknown
  // token is a 401; a known challenge without a secret is a 400, since the token itself was
  // accepted.
  const struct {
    const char* name;
    std::string body;
    int status;
    const char* error;
  } refused[] = {
      {"no body", "", 400, "invalid_request"},
      {"no token", "{}", 400, "mfa_token_required"},
      {"unknown token", Json{{"token", std::string(64, 'a')}}.dump(), 401, "invalid_mfa_token"},
      {"no secret yet", Json{{"token", bare}}.dump(), 400, "mfa_secret_missing"},
  };
  // Status and error code are both compared because three of the four rows share status 400 and
  // differ only in the code.
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    res = call("POST", "/api/auth/mfa/totp/qr", {}, tc.body);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(json(res).value("error", ""), tc.error);
  }
}

// The form is shown before anyone has signed in, so the request is made without cookie or headers.
TEST_F(PortalSessionTest, TheSignUpFormLearnsWhetherAMailedCodeComesFirst) {
  for (const bool verification : {true, false}) {
    SCOPED_TRACE(verification);
    // The setting is fixed when the handler is built, so each value needs a build of its own.
    build({WithEmailVerification(verification)});
    const auto res = call("GET", "/api/auth/register/options");
    ASSERT_EQ(res.status, 200) << res.body;
    // The whole object is compared, so an added field fails the test as well as a wrong value.
    EXPECT_EQ(json(res), Json({{"emailVerification", verification}}));
  }
}

TEST_F(PortalSessionTest, ACookieThatHoldsNoSessionIsNoSession) {
  // A signed access token where the session belongs is passed over, as on every other route; so
  // is a session the store no longer has.
  const std::string ended = sessionFor(ann);
  // Removed in the store and not through sign-out, which leaves a cookie value that once was
  // valid.
  ASSERT_TRUE(st->DeleteSession(core::Context::background(), ended).has_value());
  // Two expectations per cookie, because the routes treat a missing session differently. A value
  // that is passed over counts as no session, which provisioning answers with 400, while an ended
  // session is a 401 there. Disabling answers 401 in all three rows.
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
    // No Origin is sent, so the cross-site check lets these through and the statuses come from the
    // routes themselves.
    const Headers headers = {{"Cookie", "hv_session=" + tc.cookie}};
    EXPECT_EQ(call("POST", "/api/auth/mfa/totp/provision", headers, "{}").status, tc.provision);
    EXPECT_EQ(call("POST", "/api/auth/mfa/disable", headers).status, tc.disable);
  }
  // None of the refused provisioning requests may have stored a secret for ann.
  EXPECT_TRUE(st->GetUserByID(core::Context::background(), ann.ID)->MFATOTPSecret.empty());
}

// The Origin counts only when the cookie is what authenticates a state change. A bearer header, a
// request without the cookie, or a GET is served whatever the Origin says; a token in the query
// does not lift the check while the cookie is there.
TEST_F(PortalSessionTest, AStateChangeAnotherSiteAsksForWithTheCookieIsRefused) {
  const Json refused{{"error", "cross_site_request"},
                     {"message", "requests from another site cannot act with this site's session"}};
  // The defaults describe a sign-out with the cookie that is served, so a row states only what
  // differs. Designated initialisers must follow the order of the fields, so reordering these
  // breaks the table.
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
    // The public URL is a build option, so the handler is rebuilt for each row.
    build({WithFeedKey("feed key of the portal tests, 32 bytes"), WithPublicURL(tc.publicURL)});
    // A new session for each row, because most served rows sign out and so end the one they used.
    const std::string session = sessionFor(ann);
    // Puts the row's session in place of the placeholder, which the table could not contain since
    // sessions are made inside the loop. Only the first occurrence is replaced, and 9 is the
    // length of "{session}".
    const auto fill = [&session](std::string text) {
      if (const size_t at = text.find("{session}"); at != std::string::npos) {
        text.replace(at, 9, session);
      }
      return text;
    };
    Headers headers;
    // Tells a row that says something about Host from one that is silent. An empty value means the
    // header is left out altogether, and the flag then keeps the default from being added below.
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
      // The default route is sign-out, which would have deleted the session, so finding it shows
      // that the refusal came before the handler.
      EXPECT_TRUE(h->lookupSession(session).has_value()) << "the route must not have run";
    } else {
      EXPECT_NE(res.status, 403) << res.body;
      // Any success will do, since sign-out answers 204 and the reading route 200.
      EXPECT_LT(res.status, 300) << res.body;
    }
  }
}

// With a token service the protected routes want a signed access token before the handler reads
// the session; a page has only the cookie the sign-in set, which names a session. That cookie alone
// must carry the request past the token check as the session's user, and change nothing else.
class PortalTokenConfigTest : public PortalSessionTest {
 protected:
  // The base builds without a token service and seeds ann; the second build adds the service, and
  // the feed key has to be given again with it.
  void SetUp() override {
    PortalSessionTest::SetUp();
    // The service shares the fixture's clock, so advancing that clock ages its tokens too. Tokens
    // for a test must be made after its last advance.
    tokens = std::make_shared<auth::TokenService>(
        "public-token-portal-0123456789abcdef01234", "refresh-secret-0123456789abcdef012345678",
        "access-secret-0123456789abcdef0123456789", std::chrono::minutes(15),
        std::chrono::hours(720), clock);
    build({WithFeedKey("feed key of the portal tests, 32 bytes"), WithTokenService(tokens)});
    ben = seedUser("ben", "ben@example.com");
    paused = seedUser("paused", "paused@example.com");
    // The seeded user is switched off in the store, because changing the local copy alone would
    // not affect a request.
    paused.Active = false;
    EXPECT_TRUE(st->UpdateUser(core::Context::background(), paused).has_value());
  }

  std::string accessFor(const store::User& u) {
    return tokens->GenerateTokenPair(u.ID, u.Email, {u.Role})->AccessToken;
  }

  std::shared_ptr<auth::TokenService> tokens;
  store::User ben, paused;
};

// Crosses every credential combination with three routes, so the token check is seen to behave the
// same wherever it stands.
TEST_F(PortalTokenConfigTest, TheSessionCookieAlonePassesTheTokenCheck) {
  // One session of ann's that ends before the test's requests, one that lives.
  const std::string expired = sessionFor(ann);
  // When the requests run, `expired` is 23 + 2 = 25 hours old and `session` is 2 hours old. The
  // table holds only while the session lifetime lies between those two ages.
  clock->advance(std::chrono::hours(23));
  const std::string session = sessionFor(ann);
  clock->advance(std::chrono::hours(2));
  const std::string pausedSession = sessionFor(paused);

  const Json missing{{"error", "missing authorization header"}};
  const Json mismatch =
      errorReply("session_user_mismatch", "session and access token belong to different users");
  const Json suspended{{"error", "account_suspended"},
                       {"message", "your account has been suspended"}};
  const Json invalidToken = nullptr;  // "invalid or expired token" with the parser's detail
  // Served rows leave the reply null too, but it is read only for refusals. The access tokens are
  // minted here, after both advances, so they are fresh.
  const struct {
    const char* name;
    Headers headers;
    int status;
    Json reply;  // for a refusal; null for 401 with "invalid or expired token"
  } cases[] = {
      {"the session cookie alone", {{"Cookie", "hv_session=" + session}}, 200, nullptr},
      {"the session cookie with blanks around it",
       {{"Cookie", "hv_session=%20" + session + "%20"}},
       200,
       nullptr},
      {"the user's own access token beside the cookie",
       {{"Authorization", "Bearer " + accessFor(ann)}, {"Cookie", "hv_session=" + session}},
       200,
       nullptr},
      {"an expired session", {{"Cookie", "hv_session=" + expired}}, 401, invalidToken},
      {"a session the store never had",
       {{"Cookie", "hv_session=" + std::string(64, 'a')}},
       401,
       invalidToken},
      {"a paused user's session", {{"Cookie", "hv_session=" + pausedSession}}, 403, suspended},
      {"another user's access token beside the cookie",
       {{"Authorization", "Bearer " + accessFor(ben)}, {"Cookie", "hv_session=" + session}},
       401,
       mismatch},
      // A client that sends a bearer header is held to a signed token in it.
      {"the session as the bearer token",
       {{"Authorization", "Bearer " + session}, {"Cookie", "hv_session=" + session}},
       401,
       invalidToken},
      {"an Authorization header that is no bearer header beside the cookie",
       {{"Authorization", session}, {"Cookie", "hv_session=" + session}},
       401,
       invalidToken},
      {"no cookie and no header", {}, 401, missing},
  };
  // Two reads and one state change. Provisioning runs once for each served row, so it has to work
  // repeatedly for the same user.
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } routes[] = {
      {"GET", "/api/auth/session", ""},
      {"GET", "/api/auth/feed", ""},
      {"POST", "/api/auth/mfa/totp/provision", "{}"},
  };
  for (const auto& route : routes) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + ", " + tc.name);
      Headers headers = tc.headers;
      headers.emplace_back("Host", kPortalHost);
      // Sent with GET as well. It matches the Host, so the cross-site check cannot be the cause of
      // a refusal and each status comes from the token check or the route.
      headers.emplace_back("Origin", std::string("http://") + kPortalHost);
      const auto res = call(route.method, route.target, headers, route.body);
      ASSERT_EQ(res.status, tc.status) << res.body;
      const Json reply = json(res);
      if (tc.status != 200) {
        if (tc.reply.is_null()) {
          // The parser's detail differs from one bad token to the next, so only the stable part of
          // the reply is compared.
          EXPECT_EQ(reply.value("error", ""), "invalid or expired token") << res.body;
        } else {
          EXPECT_EQ(reply, tc.reply);
        }
        continue;
      }
      // Served as ann, whatever the route does with her.
      if (std::string_view(route.target) == "/api/auth/session") {
        EXPECT_EQ(reply["user"]["id"], ann.ID) << res.body;
      } else if (std::string_view(route.target) == "/api/auth/mfa/totp/provision") {
        // The provisioning reply is tied to its user through the challenge, so the owner is looked
        // up by the returned token.
        const auto challenge = h->lookupMFAChallenge(reply.value("mfaToken", ""));
        ASSERT_TRUE(challenge.has_value()) << res.body;
        EXPECT_EQ(challenge->userID, ann.ID);
      } else {
        EXPECT_FALSE(reply.value("url", "").empty()) << res.body;
      }
    }
  }
}

}  // namespace
}  // namespace havrel::api
