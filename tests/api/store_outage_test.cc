// A store that fails while a request reads its session or the session's user is an outage, never a
// missing session: every such route answers 503 with Retry-After, logs the cause, and leaves the
// session alive.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "auth/token_service.h"
#include "core/log.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Shared by the token service and by the exchange rows' request body, because both sides must hold
// the same text for an exchange to get past the public token and reach its session read.
constexpr const char* kOutagePublicToken = "public-token-outage-0123456789abcdef0123";

// The token service is made here but no handler is built with it yet. Each test passes it to build
// where it wants the access-token check, so the same fixture covers both set-ups.
class StoreOutageTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    tokens = std::make_shared<auth::TokenService>(
        kOutagePublicToken, "refresh-secret-0123456789abcdef012345678",
        "access-secret-0123456789abcdef0123456789", std::chrono::minutes(15),
        std::chrono::hours(720), clock);
    boss = seedUser("boss", "boss@example.com", "admin");
  }

  // Works from the passed struct and not from the store, so it can also mint a token for a user
  // who has since been deleted, which the second test relies on. The role given at seeding goes
  // into the token.
  std::string accessFor(const store::User& u) {
    return tokens->GenerateTokenPair(u.ID, u.Email, {u.Role})->AccessToken;
  }

  std::shared_ptr<auth::TokenService> tokens;
  store::User boss;
};

// How a row's request carries the session (and, with a token service, the access token).
enum class OutageCarrier { kHeader, kCookie, kQuery, kBearerAndCookie, kCookieOnly };

// Each row names one store operation to fail and a request that must run into it. A row is
// prepared with the store healthy, sent with the failure on, then checked again after healing.
// Routes that read both the session and its user appear once per read, since either one failing
// has to give the same answer.
TEST_F(StoreOutageTest, EverySessionReadAnswers503AndKeepsTheSession) {
  const std::string exchangeBody = Json{{"public_token", kOutagePublicToken}}.dump();
  const struct {
    const char* name;
    // Decides whether the handler is built with the token service. With it, an access token or the
    // session cookie is checked before the route's own session read, so a failure can surface
    // earlier.
    bool withTokens;
    std::string method;
    std::string target;
    std::string body;
    OutageCarrier carrier;
    // The name of the store operation to fail. Inside the loop tc.failing is this name, while
    // plain failing is the fixture's switch that takes it.
    const char* failing;
  } cases[] = {
      {"session", false, "GET", "/api/auth/session", "", OutageCarrier::kHeader, "GetSession"},
      {"session's user", false, "GET", "/api/auth/session", "", OutageCarrier::kCookie,
       "GetUserByID"},
      {"sign-out", false, "DELETE", "/api/auth/session", "", OutageCarrier::kCookie,
       "DeleteSession"},
      {"subscriptions", false, "GET", "/api/auth/subscriptions", "", OutageCarrier::kQuery,
       "GetSession"},
      {"subscription cancel", false, "POST", "/api/auth/subscriptions/cancel",
       R"({"externalId":"x"})", OutageCarrier::kHeader, "GetUserByID"},
      {"admin settings", false, "GET", "/api/auth/admin/settings", "", OutageCarrier::kHeader,
       "GetSession"},
      {"admin blacklist", false, "GET", "/api/admin/blacklist", "", OutageCarrier::kCookie,
       "GetUserByID"},
      {"user listing", false, "GET", "/api/auth/users", "", OutageCarrier::kQuery, "GetSession"},
      {"node list", false, "GET", "/api/agent/nodes", "", OutageCarrier::kHeader, "GetSession"},
      {"agent-server node list", false, "GET", "/api/agent-server/v1/nodes", "",
       OutageCarrier::kCookie, "GetUserByID"},
      {"mfa status by session", false, "GET", "/api/auth/mfa/status", "", OutageCarrier::kHeader,
       "GetSession"},
      {"provisioning by session", false, "POST", "/api/auth/mfa/totp/provision", "{}",
       OutageCarrier::kHeader, "GetSession"},
      {"provisioning by session, the user", false, "POST", "/api/auth/mfa/totp/provision", "{}",
       OutageCarrier::kHeader, "GetUserByID"},
      {"mfa disable", false, "POST", "/api/auth/mfa/disable", "", OutageCarrier::kHeader,
       "GetSession"},
      {"mfa disable by query", false, "POST", "/api/auth/mfa/disable", "", OutageCarrier::kQuery,
       "GetUserByID"},
      {"config sync", false, "POST", "/api/auth/config/sync", "", OutageCarrier::kCookie,
       "GetSession"},
      {"config sync, the user", false, "POST", "/api/auth/config/sync", "", OutageCarrier::kHeader,
       "GetUserByID"},
      // With a token service the active-user check reads the user first.
      {"active-user check", true, "GET", "/api/auth/session", "", OutageCarrier::kBearerAndCookie,
       "GetUserByID"},
      {"active-user check below /api", true, "GET", "/api/admin/blacklist", "",
       OutageCarrier::kBearerAndCookie, "GetUserByID"},
      {"active-user check at provisioning by session", true, "POST", "/api/auth/mfa/totp/provision",
       "{}", OutageCarrier::kBearerAndCookie, "GetUserByID"},
      {"session beside an access token", true, "GET", "/api/auth/session", "",
       OutageCarrier::kBearerAndCookie, "GetSession"},
      {"subscriptions beside an access token", true, "GET", "/api/auth/subscriptions", "",
       OutageCarrier::kBearerAndCookie, "GetSession"},
      {"admin guard beside an access token", true, "GET", "/api/admin/blacklist", "",
       OutageCarrier::kBearerAndCookie, "GetSession"},
      {"sign-out checks whose session it ends", true, "DELETE", "/api/auth/session", "",
       OutageCarrier::kBearerAndCookie, "GetSession"},
      {"sign-out beside an access token", true, "DELETE", "/api/auth/session", "",
       OutageCarrier::kBearerAndCookie, "DeleteSession"},
      {"exchange, the session", true, "POST", "/api/auth/token/exchange", exchangeBody,
       OutageCarrier::kCookieOnly, "GetSession"},
      // A page's request holds only the cookie: the token check looks its session up first.
      {"token check by the session cookie", true, "GET", "/api/auth/session", "",
       OutageCarrier::kCookieOnly, "GetSession"},
      {"token check by the session cookie, the user", true, "GET", "/api/auth/feed", "",
       OutageCarrier::kCookieOnly, "GetUserByID"},
      {"exchange, the session's user", true, "POST", "/api/auth/token/exchange", exchangeBody,
       OutageCarrier::kCookieOnly, "GetUserByID"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // build and sessionFor need a working store, so a failure set by an earlier row must be gone
    // before they run.
    failing->heal();
    build(tc.withTokens ? std::vector<Option>{WithTokenService(tokens)} : std::vector<Option>{});
    const std::string session = sessionFor(boss);
    // Copied because the row is const and the query carrier appends the session to it.
    std::string target = tc.target;
    Headers headers = {{"Content-Type", "application/json"}};
    switch (tc.carrier) {
      case OutageCarrier::kHeader:
        headers.emplace_back("Authorization", session);
        break;
      // Both carriers send the same header. kCookieOnly marks the rows that run with a token
      // service and deliberately bring no access token along.
      case OutageCarrier::kCookie:
      case OutageCarrier::kCookieOnly:
        headers.emplace_back("Cookie", "hv_session=" + session);
        break;
      // The rows with this carrier have no query string of their own, so the "?" can be added
      // without looking.
      case OutageCarrier::kQuery:
        target += "?token=" + session;
        break;
      // The access token takes the Authorization header here, which leaves the cookie for the
      // session.
      case OutageCarrier::kBearerAndCookie:
        headers.emplace_back("Authorization", "Bearer " + accessFor(boss));
        headers.emplace_back("Cookie", "hv_session=" + session);
        break;
    }
    // Switched on last: creating the session any later would hit the injected failure itself, and
    // the row would then test its own preparation.
    failing->fail(tc.failing);
    // Capturing starts right before the request, so nothing logged while building or signing in
    // can satisfy the search below.
    core::log::Capture logged;
    const auto res = call(tc.method, target, headers, tc.body);
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(json(res),
              errorReply("store_unavailable", "account store is unavailable, try again later"));
    // A missing header becomes an empty string, which fails the comparison instead of reading an
    // absent value.
    EXPECT_EQ(res.headers.get("Retry-After").value_or(""), "5");
    // Other log entries are allowed; one at error level whose err field is exactly the injected
    // message is enough. The null test comes before the dereference because an entry may have no
    // err field.
    bool causeLogged = false;
    for (const auto& entry : logged.entries()) {
      const std::string* err = entry.field("err");
      if (entry.level == core::log::Level::kError && err && *err == "injected failure") {
        causeLogged = true;
      }
    }
    EXPECT_TRUE(causeLogged);

    // Healed before looking again, since the request below reads the session and its user. For the
    // sign-out rows this also shows that a DELETE answered with 503 did not remove the session.
    failing->heal();
    EXPECT_TRUE(st->GetSession(core::Context::background(), session).has_value())
        << "an outage ended the session";
    // The session goes in the query here. With a token service the route also wants an access
    // token, which travels in the hv_session cookie, the same cookie that carried the session in
    // some of the requests above.
    EXPECT_EQ(call("GET", "/api/auth/session?token=" + session,
                   tc.withTokens ? Headers{{"Cookie", "hv_session=" + accessFor(boss)}} : Headers{})
                  .status,
              200);
  }
}

// The store's own "not found" keeps meaning a missing session or user, outage or not elsewhere.
TEST_F(StoreOutageTest, OnlyTheNamedErrorsReadAsMissing) {
  const store::User gone = seedUser("gone", "gone@example.com", "admin");
  // The session has to be made while its user exists. Deleting the user leaves the session behind,
  // which is why the orphan rows below are answered about the user and not about the session.
  const std::string orphan = sessionFor(gone);
  ASSERT_TRUE(st->DeleteUser(core::Context::background(), gone.ID).has_value());
  const struct {
    const char* name;
    std::string target;
    Headers headers;
    // The two routes answer an orphaned session differently, 401 at the node list and 500 at the
    // admin guard, but neither may turn it into the 503 of an outage.
    int status;
    Json reply;
  } cases[] = {
      {"unknown session",
       "/api/auth/session",
       {{"Authorization", "no-such-session"}},
       401,
       Json{{"error", "session not found"}}},
      {"unknown session at the admin guard",
       "/api/admin/blacklist",
       {{"Authorization", "no-such-session"}},
       401,
       errorReply("invalid_session", "session not found or expired")},
      {"a session whose user is gone",
       "/api/agent/nodes",
       {{"Authorization", orphan}},
       401,
       Json{{"error", "user_not_found"}}},
      {"a session whose user is gone at the admin guard",
       "/api/admin/blacklist",
       {{"Authorization", orphan}},
       500,
       errorReply("session_user_lookup_failed", "failed to load session user")},
  };
  // These rows run on the handler as the base fixture left it, without the token service, so the
  // Authorization value is read as a session.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto res = call("GET", tc.target, tc.headers);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(json(res), tc.reply);
  }
  // The access token of a deleted user is refused as unknown, not as an outage.
  build({WithTokenService(tokens)});
  // The token itself is still within its lifetime, so it is the user lookup that refuses it.
  const auto res =
      call("GET", "/api/auth/session", {{"Authorization", "Bearer " + accessFor(gone)}});
  EXPECT_EQ(res.status, 401);
  // The extra parentheses keep the preprocessor from splitting the braces at their comma into two
  // macro arguments.
  EXPECT_EQ(json(res), (Json{{"error", "user not found"}}));
}

}  // namespace
}  // namespace havrel::api
