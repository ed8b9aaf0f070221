// With a token service a protected request carries two credentials, the signed access token the
// middleware checks and the session the handler serves: they must be one user's, and the access
// token is never taken for the session.
#include <gtest/gtest.h>

#include "api/sessions.h"
#include "api_fixture.h"
#include "auth/context.h"
#include "auth/token_service.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAgreementPublicToken = "public-token-agreement-0123456789abcdef01";

class SessionAgreementTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    tokens = std::make_shared<auth::TokenService>(
        kAgreementPublicToken, "refresh-secret-0123456789abcdef012345678",
        "access-secret-0123456789abcdef0123456789", std::chrono::minutes(15),
        std::chrono::hours(720), clock);
    build({WithTokenService(tokens)});
    // Administrators, so the admin guard's routes take part in the same table.
    ann = seedUser("ann", "ann@example.com", "admin");
    ben = seedUser("ben", "ben@example.com", "admin");
    paused = seedUser("paused", "paused@example.com", "admin");
    paused.Active = false;
    EXPECT_TRUE(st->UpdateUser(core::Context::background(), paused).has_value());
  }

  std::string accessFor(const store::User& u) {
    return tokens->GenerateTokenPair(u.ID, u.Email, {u.Role})->AccessToken;
  }

  std::shared_ptr<auth::TokenService> tokens;
  store::User ann, ben, paused;
};

// Where a row puts the access token and the session.
enum class AgreementCarrier { kBearerAndCookie, kBearerAndQuery, kCookieAndQuery };

TEST_F(SessionAgreementTest, TheSessionMustBeTheAccessTokensUsers) {
  const Json mismatch =
      errorReply("session_user_mismatch", "session and access token belong to different users");
  const struct {
    const char* name;
    const store::User* tokenOf;
    const store::User* sessionOf;
    AgreementCarrier carrier;
    int status;
    Json reply;  // null: the route's own success reply
  } cases[] = {
      {"one user, bearer and cookie", &ann, &ann, AgreementCarrier::kBearerAndCookie, 200, nullptr},
      {"one user, bearer and query", &ann, &ann, AgreementCarrier::kBearerAndQuery, 200, nullptr},
      {"one user, token in the cookie and session in the query", &ann, &ann,
       AgreementCarrier::kCookieAndQuery, 200, nullptr},
      {"two users, bearer and cookie", &ann, &ben, AgreementCarrier::kBearerAndCookie, 401,
       mismatch},
      {"two users, token in the cookie", &ben, &ann, AgreementCarrier::kCookieAndQuery, 401,
       mismatch},
      // The paused user's own token is refused by the active-user check; another user's token
      // must not carry the paused user's session past it.
      {"paused user's session with an active user's token", &ann, &paused,
       AgreementCarrier::kBearerAndCookie, 401, mismatch},
      {"paused user's own token", &paused, &paused, AgreementCarrier::kBearerAndCookie, 403,
       Json{{"error", "account_suspended"}, {"message", "your account has been suspended"}}},
  };
  const struct {
    std::string method;
    std::string target;
  } routes[] = {
      {"GET", "/api/auth/session"},
      {"GET", "/api/auth/subscriptions"},
      {"GET", "/api/admin/blacklist"},
      {"GET", "/api/auth/users"},
  };
  for (const auto& route : routes) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(route.method + " " + route.target + ": " + tc.name);
      const std::string access = accessFor(*tc.tokenOf);
      const std::string session = sessionFor(*tc.sessionOf);
      std::string target = route.target;
      Headers headers;
      switch (tc.carrier) {
        case AgreementCarrier::kBearerAndCookie:
          headers = {{"Authorization", "Bearer " + access}, {"Cookie", "hv_session=" + session}};
          break;
        case AgreementCarrier::kBearerAndQuery:
          headers = {{"Authorization", "Bearer " + access}};
          target += "?token=" + session;
          break;
        case AgreementCarrier::kCookieAndQuery:
          headers = {{"Cookie", "hv_session=" + access}};
          target += "?token=" + session;
          break;
      }
      const auto res = call(route.method, target, headers);
      EXPECT_EQ(res.status, tc.status) << res.body;
      if (!tc.reply.is_null()) {
        EXPECT_EQ(json(res), tc.reply);
      }
      if (route.target == "/api/auth/session" && tc.status == 200) {
        EXPECT_EQ(json(res)["user"]["id"], tc.sessionOf->ID);
      }
    }
  }
}

TEST_F(SessionAgreementTest, SignOutEndsOnlyTheAccessTokensUsersSession) {
  const std::string annSession = sessionFor(ann);
  const std::string benSession = sessionFor(ben);
  const Headers annToken = {{"Authorization", "Bearer " + accessFor(ann)}};

  auto res = call("DELETE", "/api/auth/session?token=" + benSession, annToken);
  EXPECT_EQ(res.status, 401) << res.body;
  EXPECT_EQ(json(res)["error"], "session_user_mismatch");
  EXPECT_TRUE(h->lookupSession(benSession).has_value());

  res = call("DELETE", "/api/auth/session?token=" + annSession, annToken);
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_FALSE(h->lookupSession(annSession).has_value());
  EXPECT_TRUE(h->lookupSession(benSession).has_value());
}

TEST_F(SessionAgreementTest, AnAccessTokenIsNeverReadAsTheSession) {
  const std::string access = accessFor(ann);
  const std::string session = sessionFor(ann);
  // With the token in the bearer header and nothing else, there is no session to serve.
  auto res = call("GET", "/api/auth/session", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(json(res), (Json{{"error", "session token required"}}));
  res = call("GET", "/api/auth/subscriptions", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(json(res), errorReply("session_token_required", "session token is required"));

  // The exchange, outside the middleware, also passes over a bearer access token to the cookie's
  // session, and issues tokens for that session's user.
  res = call("POST", "/api/auth/token/exchange",
             {{"Content-Type", "application/json"},
              {"Authorization", "Bearer " + accessFor(ben)},
              {"Cookie", "hv_session=" + session}},
             Json{{"public_token", kAgreementPublicToken}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  const auto claims = tokens->ValidateAccessToken(json(res).value("access_token", ""));
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, ann.ID);

  // Without a token service nothing checks a signed token, and none stands in for a session.
  build({});
  const struct {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {
      {"a signed token alone", {{"Authorization", "Bearer " + access}}, 401},
      {"a signed token beside the session cookie",
       {{"Authorization", "Bearer " + access}, {"Cookie", "hv_session=" + session}},
       200},
      {"a signed token in the cookie", {{"Cookie", "hv_session=" + access}}, 401},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    res = call("GET", "/api/auth/session", tc.headers);
    EXPECT_EQ(res.status, tc.status) << res.body;
    if (tc.status == 401) {
      EXPECT_EQ(json(res), (Json{{"error", "session token required"}}));
    }
  }
}

TEST_F(SessionAgreementTest, TheNodeListServesTheSessionOnlyBesideItsOwnAccessToken) {
  // The node list is outside the middleware; a route that records a token's user before it must
  // still find the session to be that user's.
  web::Router r;
  r.get("/nodes-as", [this](web::Context& c) {
    c.setCtx(c.ctx().withValue(auth::kUserIDKey, c.query("as")));
    const auto user = h->resolveAgentNodeUser(c);
    if (user) c.json(200, Json{{"id", user->ID}});
  });
  const auto serve = [&r](const std::string& target, Headers headers) {
    web::Request req{.method = "GET", .target = target};
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return r.serve(req);
  };
  const std::string annSession = sessionFor(ann);
  const struct {
    const char* name;
    std::string target;
    Headers headers;
    int status;
    std::string id;
  } cases[] = {
      {"the recorded user alone", "/nodes-as?as=" + ben.ID, {}, 200, ben.ID},
      {"the recorded user's own session",
       "/nodes-as?as=" + ann.ID,
       {{"Cookie", "hv_session=" + annSession}},
       200,
       ann.ID},
      {"another user's session",
       "/nodes-as?as=" + ben.ID,
       {{"Cookie", "hv_session=" + annSession}},
       401,
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto res = serve(tc.target, tc.headers);
    EXPECT_EQ(res.status, tc.status) << res.body;
    if (tc.status == 200) {
      EXPECT_EQ(json(res)["id"], tc.id);
    }
  }
}

TEST(SignedTokenShapeTest, OnlyThreeBase64URLPartsLookSigned) {
  const struct {
    const char* token;
    bool signedShape;
  } cases[] = {
      {"eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjoieCJ9.c2lnbmF0dXJl", true},
      {"a.b.c", true},
      {"A-_.0.z", true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {"", false},
      {"Bearer", false},
      {"a.b", false},
      {"a.b.c.d", false},
      {"a..c", false},
      {".b.c", false},
      {"a.b.", false},
      {"a.b.c=", false},
      {"a.b.c ", false},
      {"a+b.c.d", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token);
    EXPECT_EQ(auth::looksLikeSignedToken(tc.token), tc.signedShape);
  }
}

}  // namespace
}  // namespace havrel::api
