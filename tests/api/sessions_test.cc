#include "api/sessions.h"

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ExtractTokenTest, BearerPrefixAndTrimming) {
  struct Case {
    const char* header;
    const char* token;
  };
  const Case cases[] = {
      {"", ""},
      {"Bearer abc", "abc"},
      {"Bearer abc  \t", "abc"},
      {"  abc  ", "abc"},
      {"abc", "abc"},
      {"Bearer", "Bearer"},          // six characters: no prefix to remove
      {"Bearer ", ""},               // seven characters: prefix removed, nothing left
      {"bearer abc", "bearer abc"},  // the prefix is case-sensitive
      {"Bearer  abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(extractToken(c.header), c.token);
  }
}

class SessionsTest : public APITest {};

TEST_F(SessionsTest, GetSessionFindsTheTokenWhereverItIsCarried) {
  const store::User user = seedUser("alice", "alice@example.com");
  const std::string token = sessionFor(user);
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bearer with trailing blanks",
       "/api/auth/session",
       {{"Authorization", "Bearer " + token + "  "}},
       200,
       ""},
      {"bare header", "/api/auth/session", {{"Authorization", token}}, 200, ""},
      {"query", "/api/auth/session?token=" + token, {}, 200, ""},
      {"cookie", "/api/auth/session", {{"Cookie", "hv_session=" + token}}, 200, ""},
      {"cookie with blanks",
       "/api/auth/session",
       {{"Cookie", "hv_session=%20" + token + "%20"}},
       200,
       ""},
      {"empty query falls back to cookie",
       "/api/auth/session?token=",
       {{"Cookie", "hv_session=" + token}},
       200,
       ""},
      {"header wins over query",
       "/api/auth/session?token=" + token,
       {{"Authorization", "Bearer nope"}},
       401,
       "session not found"},
      {"Bearer alone is a token",
       "/api/auth/session",
       {{"Authorization", "Bearer"}},
       401,
       "session not found"},
      {"query is not trimmed", "/api/auth/session?token=%20" + token, {}, 401, "session not found"},
      {"no token", "/api/auth/session", {}, 401, "session token required"},
      {"blank header only",
       "/api/auth/session",
       {{"Authorization", "   "}},
       401,
       "session token required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const web::Response res = call("GET", c.target, c.headers);
    EXPECT_EQ(res.status, c.status);
    const auto body = json(res);
    if (c.status == 200) {
      EXPECT_EQ(body["user"]["id"], user.ID);
      EXPECT_EQ(body.size(), 1u);
    } else {
      EXPECT_EQ(body, (nlohmann::json{{"error", c.error}}));
    }
  }
}

TEST_F(SessionsTest, GetSessionUserStoreFailureAnswers503) {
  const std::string token = sessionFor(seedUser("bob", "bob@example.com"));
  failing->fail("GetUserByID");
  const web::Response res = call("GET", "/api/auth/session", {{"Authorization", token}});
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json(res),
            errorReply("store_unavailable", "account store is unavailable, try again later"));
}

TEST_F(SessionsTest, ADeletedUsersSessionFailsAtTheUserLookup) {
  const store::User user = seedUser("carol", "carol@example.com");
  const std::string token = sessionFor(user);
  ASSERT_TRUE(st->DeleteUser(core::Context::background(), user.ID).has_value());
  EXPECT_EQ(call("GET", "/api/auth/session", {{"Authorization", token}}).status, 500);
}

TEST_F(SessionsTest, DeleteAnswers204AndEndsTheSession) {
  const std::string token = sessionFor(seedUser("dave", "dave@example.com"));
  const Headers cookie = {{"Cookie", "hv_session=" + token}};
  EXPECT_EQ(call("GET", "/api/auth/session", cookie).status, 200);

  const web::Response del = call("DELETE", "/api/auth/session", cookie);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  // The browser drops the cookie: same name, path and attributes as set, at once.
  EXPECT_EQ(del.setCookies(),
            std::vector<std::string>{"hv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});

  const web::Response after = call("GET", "/api/auth/session", cookie);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(json(after), (nlohmann::json{{"error", "session not found"}}));

  // Whatever named the session, or nothing did, a 204 also expires the cookie.
  for (const Headers& headers : {Headers{}, Headers{{"Authorization", "unknown"}}}) {
    const web::Response res = call("DELETE", "/api/auth/session", headers);
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.setCookies().size(), 1u);
  }
  const web::Response overTLS = call("DELETE", "/api/auth/session", cookie, "", true);
  EXPECT_EQ(
      overTLS.setCookies(),
      std::vector<std::string>{"hv_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"});
  // A sign-out the store could not carry out is not reported as done, and the browser keeps the
  // cookie of the session that still works.
  failing->fail("DeleteSession");
  const web::Response failed = call("DELETE", "/api/auth/session", cookie);
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(failed.setCookies().empty());
}

TEST_F(SessionsTest, ExpiryIsExactAndTheDefaultLifetimeIs24Hours) {
  build({WithSessionTTL(0s)});
  const store::User user = seedUser("erin", "erin@example.com");
  auto created = h->createSession(user.ID);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->second, clock->now() + 24h);
  EXPECT_EQ(created->first.size(), 64u);

  const Headers auth = {{"Authorization", created->first}};
  clock->advance(24h);
  EXPECT_EQ(call("GET", "/api/auth/session", auth).status, 200);  // valid at the instant
  clock->advance(1ns);
  const web::Response res = call("GET", "/api/auth/session", auth);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(json(res), (nlohmann::json{{"error", "session not found"}}));
}

TEST_F(SessionsTest, CookieAttributes) {
  struct Case {
    const char* name;
    bool tls;
    core::Duration elapsed;
    std::string cookie;
  };
  const std::string token(64, 'a');
  const Case cases[] = {
      {"fresh, plain HTTP", false, 1ms,
       "hv_session=" + token + "; Path=/; Max-Age=86399; HttpOnly; SameSite=Lax"},
      {"over TLS", true, 0s,
       "hv_session=" + token + "; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax"},
      {"under a second left", false, 24h - 500ms,
       "hv_session=" + token + "; Path=/; HttpOnly; SameSite=Lax"},
      {"expired", false, 25h, "hv_session=" + token + "; Path=/; HttpOnly; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Router r;
    const core::Time expiresAt = clock->now() + 24h;
    r.get("/c", [&](web::Context& ctx) {
      clock->advance(c.elapsed);
      h->setSessionCookie(ctx, token, expiresAt);
      clock->advance(-c.elapsed);
    });
    const web::Response res = r.serve({.method = "GET", .target = "/c", .tls = c.tls});
    EXPECT_EQ(res.setCookies(), std::vector<std::string>{c.cookie});
  }
}

// How a browser reached the site, as the request shows it: behind a proxy that ends TLS the
// request is plain; the public URL, or the proxy's word for the scheme, says what it used.
struct ReachedBy {
  const char* name;
  std::string publicURL;
  const char* peer;
  std::string forwardedProto;
  bool https;
};
const ReachedBy kReachedBy[] = {
    {"https public URL", "https://accounts.example.com", "203.0.113.1:1", "", true},
    {"http public URL", "http://accounts.example.com", "203.0.113.1:1", "https", false},
    {"no public URL, a trusted proxy says https", "", "10.0.0.2:1", "https", true},
    {"no public URL, a stranger says https", "", "203.0.113.1:1", "https", false},
    {"no public URL, a trusted proxy says http", "", "10.0.0.2:1", "http", false},
};

web::Request requestReachedBy(const ReachedBy& by, std::string method, std::string target) {
  web::Request req{
      .method = std::move(method), .target = std::move(target), .remoteAddress = by.peer};
  req.headers.add("Host", "accounts.example.com");
  if (!by.forwardedProto.empty()) req.headers.add("X-Forwarded-Proto", by.forwardedProto);
  return req;
}

TEST_F(SessionsTest, TheCookieIsSecureWheneverTheBrowserReachedTheSiteByHTTPS) {
  const std::string token(64, 'b');
  for (const auto& tc : kReachedBy) {
    SCOPED_TRACE(tc.name);
    build({WithPublicURL(tc.publicURL),
           WithTrustedProxies(web::TrustedProxies::parse("10.0.0.0/8").value())});
    web::Router r;
    r.get("/c", [&](web::Context& ctx) { h->setSessionCookie(ctx, token, clock->now() + 1h); });
    const auto cookies = r.serve(requestReachedBy(tc, "GET", "/c")).setCookies();
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].find("; Secure;") != std::string::npos, tc.https) << cookies[0];
  }
}

TEST_F(SessionsTest, EveryCookieOfASignInAndASignOutFollowsTheSameRule) {
  // The device cookie vouches for the browser at the sign-in limits, and the expiring session
  // cookie must name the cookie it drops: neither may differ from the session cookie's Secure.
  seedUserWithPassword("ann", "ann@example.com", "correct horse");
  for (const auto& tc : kReachedBy) {
    SCOPED_TRACE(tc.name);
    build({WithPublicURL(tc.publicURL),
           WithTrustedProxies(web::TrustedProxies::parse("10.0.0.0/8").value())});
    web::Request login = requestReachedBy(tc, "POST", "/api/auth/login");
    login.body = R"({"identifier": "ann", "password": "correct horse"})";
    const auto signedIn = router->serve(login);
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    auto cookies = signedIn.setCookies();
    web::Request logout = requestReachedBy(tc, "DELETE", "/api/auth/session");
    logout.headers.add("Cookie", "hv_session=" + json(signedIn).value("token", ""));
    const auto signedOut = router->serve(logout);
    ASSERT_EQ(signedOut.status, 204) << signedOut.body;
    for (auto& cookie : signedOut.setCookies()) cookies.push_back(cookie);
    ASSERT_EQ(cookies.size(), 3u);
    for (const auto& cookie : cookies) {
      EXPECT_EQ(cookie.find("; Secure") != std::string::npos, tc.https) << cookie;
    }
  }
}

TEST_F(SessionsTest, RequireAuthenticatedUserRefusals) {
  web::Router r;
  r.get("/guarded", [&](web::Context& c) {
    auto user = h->requireAuthenticatedUser(c);
    if (!user) return;
    c.json(200, nlohmann::json{{"id", user->ID}});
  });
  const store::User user = seedUser("frank", "frank@example.com");
  const std::string token = sessionFor(user);
  const std::string stale = sessionFor(user);
  ASSERT_TRUE(st->DeleteSession(core::Context::background(), stale).has_value());

  struct Case {
    const char* name;
    Headers headers;
    bool failLookup;
    int status;
    const char* error;
    const char* message;
  };
  const Case cases[] = {
      {"no token", {}, false, 401, "session_token_required", "session token is required"},
      {"stale token",
       {{"Authorization", stale}},
       false,
       401,
       "invalid_session",
       "session token is invalid or expired"},
      {"user lookup fails",
       {{"Authorization", token}},
       true,
       503,
       "store_unavailable",
       "account store is unavailable, try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failLookup) failing->fail("GetUserByID");
    web::Request req{.method = "GET", .target = "/guarded"};
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    const web::Response res = r.serve(req);
    failing->heal();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, nlohmann::json({{"error", c.error}, {"message", c.message}}).dump());
  }
  web::Request ok{.method = "GET", .target = "/guarded"};
  ok.headers.add("Authorization", "Bearer " + token);
  EXPECT_EQ(r.serve(ok).body, nlohmann::json({{"id", user.ID}}).dump());
}

TEST_F(SessionsTest, HasQueryParameterCountsPresenceNotValue) {
  struct Case {
    const char* target;
    bool password;
  };
  const Case cases[] = {{"/q?password=", true},
                        {"/q?password", true},
                        {"/q?pass=x", false},
                        {"/q", false},
                        {"/q?user=a&password=secret", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    web::Router r;
    bool seen = false, none = true;
    r.get("/q", [&](web::Context& ctx) {
      seen = hasQueryParameter(ctx, {"email", "password"});
      none = hasQueryParameter(ctx, {});
    });
    r.serve({.method = "GET", .target = c.target});
    EXPECT_EQ(seen, c.password);
    EXPECT_FALSE(none);
  }
}

TEST_F(SessionsTest, FindUserByIdentifierPrefersTheNameUnlessItIsAnAddressAndIgnoresCase) {
  const store::User named = seedUser("shared@example.com", "first@example.com");
  const store::User mailed = seedUser("other", "shared@example.com");
  web::Router r;
  std::string found;
  r.get("/f", [&](web::Context& c) {
    auto user = h->findUserByIdentifier(c, c.query("id"));
    found = user ? user->ID : user.error().message();
  });
  struct Case {
    const char* id;
    std::string want;
  };
  const store::User squatted = seedUser("Lone@Example.com", "");
  const Case cases[] = {{"shared@example.com", mailed.ID},
                        {"SHARED@EXAMPLE.COM", mailed.ID},
                        {"OTHER", mailed.ID},
                        {"first@example.com", named.ID},
                        // No account has the address: the name that reads as one still signs in.
                        {"lone@example.com", squatted.ID},
                        {"nobody", "user not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    r.serve({.method = "GET", .target = std::string("/f?id=") + c.id});
    EXPECT_EQ(found, c.want);
  }
  failing->fail("GetUserByName");
  r.serve({.method = "GET", .target = "/f?id=other"});
  EXPECT_EQ(found, "injected failure");  // not retried by e-mail
}

}  // namespace
}  // namespace havrel::api
