/*
 * Sends requests to the token and OAuth endpoints of an app built in-process, and checks status,
 * JSON reply, cookies and redirects. A full sign-in has three steps in order: login sets a state
 * cookie, the callback needs that state in both query and cookie, and the code in its redirect is
 * then exchanged for tokens. The app shares the fake provider and the token service with the test
 * by pointer, so changing a provider field affects the next request without a rebuild. Store
 * failures are switched on by method name through `failing`, and tables that use it heal it before
 * each row.
 */
#include "api/tokens_oauth.h"

#include <gtest/gtest.h>

#include <regex>

#include "api/oauth.h"
#include "api_fixture.h"
#include "auth/token_service.h"
#include "core/log.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;

// The long-lived public token the service is configured with. Exchange accepts it only beside a
// live session, and the OAuth redirect must not contain it.
constexpr const char* kPublicToken = "public-token-0123456789abcdef0123456789";

// A provider that answers what the test sets, and remembers what it was given.
class FakeProvider final : public OAuthProvider {
 public:
  // The state goes into the URL unescaped, which works because generated states are hex digits. An
  // empty result is how a provider reports that it has no URL.
  std::string AuthCodeURL(std::string_view state) override {
    if (noURL) return "";
    return "https://provider.example/authorize?client_id=app&state=" + std::string(state);
  }
  std::expected<OAuthToken, core::Error> Exchange(const core::Context& ctx,
                                                  std::string_view code) override {
    // The state arrives through the context, not as a parameter. The lookup gives a pointer, so an
    // absent value is recorded as an empty string and shows up as a failed comparison instead of a
    // crash.
    const auto* state = ctx.valueAs<std::string>(kOAuthStateKey);
    exchangedState = state ? *state : "";
    exchangedCode = std::string(code);
    // The failure comes after the recording, so a test can see what was passed even when the
    // exchange is refused.
    if (exchangeFails) return std::unexpected(core::Error("provider said no"));
    return OAuthToken{.AccessToken = "provider-access"};
  }
  std::expected<OAuthUserProfile, core::Error> FetchProfile(const core::Context&,
                                                            const OAuthToken& token) override {
    // Checking the token proves that the handler hands on what Exchange returned; any other token
    // gives the same error as a failing profile.
    if (profileFails || token.AccessToken != "provider-access") {
      return std::unexpected(core::Error("profile unavailable"));
    }
    return profile;
  }
  std::string Name() const override { return "fake"; }

  // The capitals and the plus sign are there on purpose: accounts are looked up by the lower-case
  // address, and the plus must be escaped in the redirect.
  OAuthUserProfile profile{
      .ID = "ext-42", .Email = "Nia+oauth@Example.com", .Name = "Nia", .Verified = true};
  bool noURL = false;
  bool exchangeFails = false;
  bool profileFails = false;
  std::string exchangedState;
  std::string exchangedCode;
};

// Gives each test an app with tokens and one provider, plus two accounts: alice with the default
// role and op as an operator. Tests needing other options call build or withTokens again, which
// replaces the app but keeps the same token service and provider objects.
class TokensOAuthTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // The service runs on the fixture's clock, so tests can move time by hand. Fifteen minutes is
    // the 900 seconds that replies give as expires_in.
    tokens = std::make_shared<auth::TokenService>(
        kPublicToken, "refresh-secret-0123456789abcdef012345678",
        "access-secret-0123456789abcdef0123456789", std::chrono::minutes(15),
        std::chrono::hours(720), clock);
    provider = std::make_shared<FakeProvider>();
    alice = seedUser("alice", "alice@example.com");
    op = seedUser("op", "op@example.com", "operator");
    withTokens();
  }
  // Rebuilds the app with the usual options, followed by the extra ones.
  void withTokens(std::vector<Option> more = {}) {
    // The front-end URL ends in a slash so that the redirect test can show that only one slash
    // stands before "login".
    std::vector<Option> options = {WithTokenService(tokens),
                                   WithOAuthProviders({{"fake", provider}}),
                                   WithOAuthFrontendURL("https://app.example/")};
    for (auto& o : more) options.push_back(std::move(o));
    build(std::move(options));
  }
  // Sends no cookie and no Authorization header, so a request made this way never carries a
  // session.
  web::Response post(const std::string& target, const std::string& body) {
    return call("POST", target, {{"Content-Type", "application/json"}}, body);
  }
  // Starts a sign-in and returns its state (from the cookie).
  std::string startSignIn() {
    // The check below is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value. With no cookie at all, at(0) throws and the test fails there; a cookie that does not
    // parse gives an empty state.
    const auto res = call("GET", "/api/auth/oauth/login/fake");
    EXPECT_EQ(res.status, 307);
    const auto cookie = web::parseSetCookie(res.setCookies().at(0));
    return cookie ? cookie->value : "";
  }
  // The query must include its leading "?". The state for the cookie is passed separately from the
  // query so that a test can make the two differ; an empty one sends no cookie.
  web::Response callback(const std::string& query, const std::string& state) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!state.empty()) headers.emplace_back("Cookie", "hv_oauth_state=" + state);
    return call("GET", "/api/auth/oauth/callback/fake" + query, headers);
  }
  // A response without a Location header gives an empty string, so comparisons fail plainly.
  static std::string location(const web::Response& res) {
    return std::string(res.headers.get("Location").value_or(""));
  }
  // The query parameters of a redirect to the front end.
  static std::map<std::string, std::string> redirectParams(const web::Response& res) {
    // Values come back decoded, so an address escaped as %40 in the URL reads with its "@" here.
    // If a name is repeated, the last value wins, and indexing the result with an absent name
    // gives an empty string.
    std::map<std::string, std::string> out;
    const std::string target = location(res);
    const size_t q = target.find('?');
    if (q == std::string::npos) return out;
    for (auto& [k, v] : web::parseQuery(std::string_view(target).substr(q + 1))) out[k] = v;
    return out;
  }

  std::shared_ptr<auth::TokenService> tokens;
  std::shared_ptr<FakeProvider> provider;
  store::User alice, op;
};

TEST_F(TokensOAuthTest, WithoutATokenServiceTheTokenEndpointsAnswer503First) {
  // Replaces the app from SetUp with one that has no options. The body posted below is empty and
  // would otherwise be a malformed request, so the 503 shows that the service is checked before
  // the body is parsed.
  build({});
  for (const char* target : {"/api/auth/token/refresh", "/api/auth/token/exchange"}) {
    SCOPED_TRACE(target);
    const auto res = post(target, "");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(json(res),
              errorReply("token_service_unavailable", "token service is not configured"));
  }
}

TEST_F(TokensOAuthTest, Refresh) {
  // The pair is issued with an address and the admin role so that the end of the test can show
  // what a refresh drops.
  const auto pair = tokens->GenerateTokenPair(alice.ID, alice.Email, {"user", "admin"});
  // A missing field counts as an empty token and gets 401, while a field of the wrong type fails
  // parsing and gets 400. The access token is genuine but of the wrong kind, and is refused like
  // garbage.
  const struct {
    const char* name;
    std::string body;
    int status;
    Json reply;
  } cases[] = {
      {"malformed body", "{", 400, errorReply("invalid_request", "invalid request payload")},
      {"token of the wrong type", R"({"refresh_token":1})", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"empty token", "{}", 401,
       errorReply("invalid_refresh_token", "invalid or expired refresh token")},
      {"garbage", R"({"refresh_token":"a.b.c"})", 401,
       errorReply("invalid_refresh_token", "invalid or expired refresh token")},
      {"an access token", Json{{"refresh_token", pair->AccessToken}}.dump(), 401,
       errorReply("invalid_refresh_token", "invalid or expired refresh token")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto res = post("/api/auth/token/refresh", tc.body);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(json(res), tc.reply);
  }
  const auto res =
      post("/api/auth/token/refresh", Json{{"refresh_token", pair->RefreshToken}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  const Json reply = json(res);
  EXPECT_EQ(reply["token_type"], "Bearer");
  EXPECT_EQ(reply["expires_in"], 900);
  // The three keys are the two above and access_token: a refresh does not hand out a new refresh
  // token.
  EXPECT_EQ(reply.size(), 3u);
  const auto claims = tokens->ValidateAccessToken(reply["access_token"].get<std::string>());
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, alice.ID);
  // A refreshed token keeps only the user ID. The address is empty and the roles fall back to
  // "user", although the pair was issued with "user" and "admin", so elevated roles do not survive
  // a refresh.
  EXPECT_EQ(claims->Email, "");
  EXPECT_EQ(claims->Roles, std::vector<std::string>{"user"});
}

TEST_F(TokensOAuthTest, ExchangeRefusals) {
  // Sends all four fields even when they are empty, so an empty string here tests an empty value
  // and not an absent key.
  const auto body = [](std::string publicToken, std::string userID, std::string email = "",
                       std::string roles = "") {
    return Json{
        {"public_token", publicToken}, {"user_id", userID}, {"email", email}, {"roles", roles}}
        .dump();
  };
  const Json badCredentials = errorReply("invalid_credentials", "invalid credentials");
  const std::string aliceSession = sessionFor(alice);
  const std::string opSession = sessionFor(op);
  // Each row spoils one thing and leaves the rest valid. A wrong user ID, address or role all give
  // the same reply, so the caller cannot tell which one was wrong. Roles are granted as a whole or
  // not at all: alice asking for "user, admin" is refused even though she holds "user".
  const struct {
    const char* name;
    std::string body;
    std::string session;  // sent in the cookie when not empty
    // Name of the store method to fail for this row, or null for none.
    const char* failing;
    int status;
    Json reply;
  } cases[] = {
      {"malformed body", "[]", aliceSession, nullptr, 400,
       errorReply("invalid_request", "invalid request payload")},
      {"roles not a string", R"({"public_token":"x","roles":["user"]})", aliceSession, nullptr, 400,
       errorReply("invalid_request", "invalid request payload")},
      {"wrong public token", body("nope", alice.ID), aliceSession, nullptr, 401,
       errorReply("invalid_public_token", "invalid public token")},
      {"public token with a blank around it", body(std::string(kPublicToken) + " ", alice.ID),
       aliceSession, nullptr, 401, errorReply("invalid_public_token", "invalid public token")},
      {"no public token", body("", alice.ID), aliceSession, nullptr, 401,
       errorReply("invalid_public_token", "invalid public token")},
      {"the public token alone", body(kPublicToken, alice.ID), "", nullptr, 401,
       errorReply("session_token_required", "session token is required")},
      {"the public token with no live session", body(kPublicToken, alice.ID), "ended", nullptr, 401,
       errorReply("invalid_session", "session token is invalid or expired")},
      {"another user's id beside one's own session", body(kPublicToken, op.ID), aliceSession,
       nullptr, 401, badCredentials},
      {"unknown user", body(kPublicToken, "no-such-user"), aliceSession, nullptr, 401,
       badCredentials},
      {"store failure", body(kPublicToken, alice.ID), aliceSession, "GetUserByID", 503,
       errorReply("store_unavailable", "account store is unavailable, try again later")},
      {"another account's address", body(kPublicToken, alice.ID, "op@example.com"), aliceSession,
       nullptr, 401, badCredentials},
      {"a role the account lacks", body(kPublicToken, alice.ID, "", "user, admin"), aliceSession,
       nullptr, 401, badCredentials},
      {"an operator asking for admin", body(kPublicToken, op.ID, "", "operator,admin"), opSession,
       nullptr, 401, badCredentials},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the failure set by an earlier row; otherwise rows after "store failure" could answer
    // 503 for the wrong reason.
    failing->heal();
    if (tc.failing) failing->fail(tc.failing);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    // The session travels in the cookie here; the test of successful exchanges sends it as a
    // bearer token, so both ways are covered.
    if (!tc.session.empty()) headers.emplace_back("Cookie", "hv_session=" + tc.session);
    const auto res = call("POST", "/api/auth/token/exchange", headers, tc.body);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(json(res), tc.reply);
  }
}

TEST_F(TokensOAuthTest, ExchangeIssuesTokensForTheSessionsAccount) {
  // Roles match without regard to case, but the token keeps the spelling that was sent. For op,
  // "user, Operator," splits into "user", "Operator" and an empty piece, and all three end up in
  // the token without causing a refusal.
  const struct {
    const char* name;
    const store::User* holder;  // whose session goes with the public token
    std::string userID;
    std::string email;
    std::string roles;
    std::vector<std::string> tokenRoles;
  } cases[] = {
      {"no roles means user", &alice, alice.ID, "", "", {"user"}},
      {"no user id means the session's user", &alice, "", "", "", {"user"}},
      {"address trimmed, any case", &alice, alice.ID, "  ALICE@example.com ", "user", {"user"}},
      {"pieces trimmed, an empty last one kept",
       &op,
       op.ID,
       "",
       "user, Operator,",
       {"user", "Operator", ""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto res = call("POST", "/api/auth/token/exchange",
                          {{"Content-Type", "application/json"},
                           {"Authorization", "Bearer " + sessionFor(*tc.holder)}},
                          Json{{"public_token", kPublicToken},
                               {"user_id", tc.userID},
                               {"email", tc.email},
                               {"roles", tc.roles}}
                              .dump());
    ASSERT_EQ(res.status, 200) << res.body;
    const Json reply = json(res);
    // Key order can be seen only in the raw text, because the parsed Json sorts its keys.
    EXPECT_TRUE(res.body.starts_with(R"({"public_token":")")) << res.body;
    EXPECT_EQ(reply["public_token"], kPublicToken);
    EXPECT_EQ(reply["token_type"], "Bearer");
    EXPECT_EQ(reply["expires_in"], 900);
    const auto claims = tokens->ValidateAccessToken(reply["access_token"].get<std::string>());
    ASSERT_TRUE(claims.has_value());
    // Compared with the session holder and not the ID sent, since one row sends an empty ID and
    // expects the session's user.
    EXPECT_EQ(claims->UserID, tc.holder->ID);
    EXPECT_EQ(claims->Email, tc.email);  // as sent
    EXPECT_EQ(claims->Roles, tc.tokenRoles);
    // Proves that the refresh token in the reply is usable, not merely present.
    EXPECT_TRUE(tokens->RefreshAccessToken(reply["refresh_token"].get<std::string>()).has_value());
  }
}

TEST_F(TokensOAuthTest, LoginRedirectsWithAStateCookie) {
  auto res = call("GET", "/api/auth/oauth/login/other");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(json(res), errorReply("provider_not_found", "oauth provider not found"));

  res = call("GET", "/api/auth/oauth/login/fake");
  ASSERT_EQ(res.status, 307);
  // Kept in a named variable because the match results below point into its first string, and they
  // are still read after res is replaced.
  const std::vector<std::string> cookies = res.setCookies();
  ASSERT_EQ(cookies.size(), 1u);
  std::smatch m;
  // The whole cookie must match, so this also proves that there is no Secure attribute when no
  // https public URL is set. The captured state is then expected in the provider URL, tying cookie
  // and redirect to the same value.
  ASSERT_TRUE(std::regex_match(
      cookies[0], m,
      std::regex("hv_oauth_state=([0-9a-f]{32}); Path=/api/auth/oauth; Max-Age=600; HttpOnly; "
                 "SameSite=Lax")))
      << cookies[0];
  EXPECT_EQ(location(res), "https://provider.example/authorize?client_id=app&state=" + m.str(1));
  // Two sign-ins never share a state.
  EXPECT_NE(startSignIn(), m.str(1));

  // A provider that cannot make its page's URL starts nothing.
  provider->noURL = true;
  res = call("GET", "/api/auth/oauth/login/fake");
  EXPECT_EQ(json(res), errorReply("oauth_login_failed", "failed to start oauth sign-in"));
  // No state cookie may be left behind when there is no redirect to go with it.
  EXPECT_TRUE(res.setCookies().empty());
  provider->noURL = false;

  // Behind an https public URL the cookie is Secure; without providers nothing is found.
  withTokens({WithPublicURL("https://api.example")});
  EXPECT_NE(call("GET", "/api/auth/oauth/login/fake").setCookies().at(0).find("; Secure"),
            std::string::npos);
  // Here the token service is present and only the providers are absent, so the 404 replies come
  // from the provider lookup.
  build({WithTokenService(tokens)});
  EXPECT_EQ(call("GET", "/api/auth/oauth/login/fake").status, 404);
  EXPECT_EQ(call("GET", "/api/auth/oauth/callback/fake?code=c&state=s").status, 404);
}

TEST_F(TokensOAuthTest, CallbackRefusals) {
  const std::string state = startSignIn();
  // A second genuine state, used to show that a state must match the cookie sent with it; having
  // been issued by the server is not enough.
  const std::string other = startSignIn();
  // Rows reuse one state even though each reply clears the cookie, because the test sends the
  // cookie by hand. Later rows still get past the state check, which therefore rests on query and
  // cookie agreeing. The arrange functions run just before the request and break one later step
  // each.
  const struct {
    const char* name;
    std::string query;
    std::string cookie;
    std::function<void()> arrange;
    int status;
    Json reply;
  } cases[] = {
      {"no code", "?state=" + state, state, nullptr, 400,
       errorReply("code_missing", "oauth code missing")},
      {"empty code", "?code=&state=" + state, state, nullptr, 400,
       errorReply("code_missing", "oauth code missing")},
      {"no state", "?code=c", state, nullptr, 400,
       errorReply("invalid_oauth_state", "oauth state is missing or does not match")},
      {"no state cookie", "?code=c&state=" + state, "", nullptr, 400,
       errorReply("invalid_oauth_state", "oauth state is missing or does not match")},
      {"another sign-in's state", "?code=c&state=" + other, state, nullptr, 400,
       errorReply("invalid_oauth_state", "oauth state is missing or does not match")},
      {"exchange fails", "?code=c&state=" + state, state,
       [this] { provider->exchangeFails = true; }, 500,
       errorReply("oauth_exchange_failed", "failed to exchange oauth code")},
      {"profile fails", "?code=c&state=" + state, state, [this] { provider->profileFails = true; },
       500, errorReply("fetch_profile_failed", "failed to fetch user profile")},
      {"no address", "?code=c&state=" + state, state, [this] { provider->profile.Email = ""; }, 400,
       errorReply("email_missing", "email not provided by oauth provider")},
      {"unverified address", "?code=c&state=" + state, state,
       [this] { provider->profile.Verified = false; }, 401,
       errorReply("email_not_verified", "oauth email must be verified")},
      {"store fails", "?code=c&state=" + state, state, [this] { failing->fail("GetUserByEmail"); },
       500, errorReply("store_error", "database error")},
      {"creation fails", "?code=c&state=" + state, state, [this] { failing->fail("CreateUser"); },
       500, errorReply("user_creation_failed", "failed to create user")},
  };
  // A copy by value, assigned back into the shared object for each row. Replacing the pointer
  // instead would leave the app using the old provider.
  const FakeProvider pristine = *provider;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    *provider = pristine;
    failing->heal();
    // Rows with a null arrange hold an empty std::function, which would throw if called.
    if (tc.arrange) tc.arrange();
    const auto res = callback(tc.query, tc.cookie);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(json(res), tc.reply);
    // The state is spent by any callback.
    EXPECT_EQ(res.setCookies(),
              std::vector<std::string>{
                  "hv_oauth_state=; Path=/api/auth/oauth; Max-Age=0; HttpOnly; SameSite=Lax"});
  }
  failing->heal();
  // None of them made an account.
  EXPECT_FALSE(st->GetUserByEmail(core::Context::background(), "nia+oauth@example.com"));
}

// A provider's display name is only a suggestion: one a person could not register, or one that
// is taken, gives the new account a made-up name instead of failing the sign-in.
TEST_F(TokensOAuthTest, CallbackMakesUpANameWhenTheProvidersCannotBeUsed) {
  // Differs from the "taken name" row only in its capitals, so that row shows that names are
  // compared without regard to case.
  seedUser("Taken Name", "someone@example.com");
  const struct {
    const char* name;
    const char* given;
    const char* email;
  } cases[] = {
      {"blank", " ", "blank@example.com"},
      {"an address", "root@example.com", "address@example.com"},
      {"a hidden character", "Nia\u202Egnp", "hidden@example.com"},
      {"taken", "taken name", "taken@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider->profile.Name = c.given;
    provider->profile.Email = c.email;
    const std::string state = startSignIn();
    const auto res = callback("?code=c&state=" + state, state);
    EXPECT_EQ(res.status, 307) << res.body;
    const auto made = st->GetUserByEmail(core::Context::background(), c.email);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->Name.starts_with("user-")) << made->Name;
    // Five characters of "user-" and twelve made-up ones give 17.
    EXPECT_EQ(made->Name.size(), 17u) << made->Name;
  }
  // The counter-case: a free, ordinary name is kept exactly, inner blank included.
  provider->profile.Name = "Nia Example";
  provider->profile.Email = "kept@example.com";
  const std::string state = startSignIn();
  EXPECT_EQ(callback("?code=c&state=" + state, state).status, 307);
  EXPECT_EQ(st->GetUserByEmail(core::Context::background(), "kept@example.com")->Name,
            "Nia Example");
}

TEST_F(TokensOAuthTest, CallbackMakesTheUserAndRedirectsWithASingleUseCode) {
  const std::string state = startSignIn();
  auto res = callback("?code=provider-code&state=" + state, state);
  ASSERT_EQ(res.status, 307) << res.body;
  // The state reaches the provider through the context and the code as an argument, so both paths
  // are checked.
  EXPECT_EQ(provider->exchangedState, state);
  EXPECT_EQ(provider->exchangedCode, "provider-code");

  // The provider sent capitals, but the account is found under the lower-case address.
  const auto user = st->GetUserByEmail(core::Context::background(), "nia+oauth@example.com");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Name, "Nia");
  EXPECT_TRUE(user->EmailVerified);
  EXPECT_TRUE(user->Active);
  EXPECT_EQ(user->Role, "user");
  EXPECT_EQ(user->Groups, std::vector<std::string>{"User"});
  // An account made by a sign-in has no password.
  EXPECT_TRUE(user->PasswordHash.empty());
  // A new account gets exactly one trial, whose external ID is built from the user ID. The expiry
  // can be compared with a fixed date because time comes from the fixture's clock.
  const auto subs = st->ListSubscriptionsByUser(core::Context::background(), user->ID);
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].PlanID, "TRIAL-7D");
  EXPECT_EQ((*subs)[0].ExternalID, "trial-" + user->ID);
  EXPECT_EQ((*subs)[0].Kind, "trial");
  EXPECT_EQ((*subs)[0].Meta, (store::MetaMap{{"expiresAt", "2027-01-22T08:00:00Z"}}));

  // The redirect: one "/" before login, the address escaped, ID and role as they are, and a
  // single-use code where the public token would be.
  const std::string target = location(res);
  std::smatch m;
  // A plain "+" in a query is read as a blank, so it must appear as %2B. The user ID is placed in
  // the pattern as it is, which requires IDs without special regex characters. The results point
  // into target, which must stay alive while they are read.
  ASSERT_TRUE(std::regex_match(
      target, m,
      std::regex("https://app\\.example/login\\?public_token=([0-9a-f]{64})&userId=" + user->ID +
                 "&email=nia%2Boauth%40example\\.com&role=user")))
      << target;
  const std::string code = m.str(1);
  // The redirect URL must carry only the single-use code, never the configured token.
  EXPECT_EQ(target.find(kPublicToken), std::string::npos);

  // Posts without any session. A single-use code is accepted on its own, whereas the configured
  // public token is answered with "session token is required".
  const auto exchange = [&](const std::string& publicToken, const std::string& userID) {
    return post("/api/auth/token/exchange", Json{{"public_token", publicToken},
                                                 {"user_id", userID},
                                                 {"email", "nia+oauth@example.com"},
                                                 {"roles", "user"}}
                                                .dump());
  };
  res = exchange(code, user->ID);
  ASSERT_EQ(res.status, 200) << res.body;
  // The reply echoes whichever public token was sent, here the code that has just been spent.
  EXPECT_EQ(json(res)["public_token"], code);
  EXPECT_TRUE(tokens->ValidateAccessToken(json(res)["access_token"].get<std::string>()));
  // Used twice: refused.
  EXPECT_EQ(json(exchange(code, user->ID)),
            errorReply("invalid_public_token", "invalid public token"));

  // A second sign-in of the same provider user: the same account, the bound identity kept.
  core::log::Capture capture;
  const std::string again = startSignIn();
  res = callback("?code=c2&state=" + again, again);
  ASSERT_EQ(res.status, 307);
  EXPECT_EQ(redirectParams(res)["userId"], user->ID);
  // A failed identity binding does not change the response, so the log is the only place where
  // this test could notice it.
  for (const auto& e : capture.entries())
    EXPECT_NE(e.message, "failed to create identity record during oauth binding");
  // Still one subscription: the trial comes with creating the account, not with each sign-in.
  EXPECT_EQ(st->ListSubscriptionsByUser(core::Context::background(), user->ID)->size(), 1u);

  // A code presented for another user is refused and spent.
  const std::string second = redirectParams(res)["public_token"];
  EXPECT_EQ(exchange(second, alice.ID).status, 401);
  EXPECT_EQ(exchange(second, user->ID).status, 401);

  // An expired code is refused.
  const std::string third = startSignIn();
  const std::string late =
      redirectParams(callback("?code=c3&state=" + third, third))["public_token"];
  // The clock moves just past the lifetime, and everything else about the request is valid, so
  // expiry is the only reason left for the refusal.
  clock->advance(kOAuthExchangeCodeTTL + std::chrono::nanoseconds(1));
  EXPECT_EQ(exchange(late, user->ID).status, 401);
}

TEST_F(TokensOAuthTest, CallbackForAnExistingAccount) {
  store::User carol = seedUser("carol", "carol@example.com");
  // The account starts unverified so that the callback has something to update.
  carol.EmailVerified = false;
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), carol).has_value());
  // The address differs from the stored one in case and must still find carol. The empty name does
  // no harm because no account is created.
  provider->profile = {.ID = "c-1", .Email = "CAROL@example.com", .Name = "", .Verified = true};

  // The verification update and the identity binding may fail; both are logged and the sign-in
  // goes on.
  failing->fail("UpdateUser");
  failing->fail("CreateIdentity");
  core::log::Capture capture;
  const std::string state = startSignIn();
  auto res = callback("?code=c&state=" + state, state);
  ASSERT_EQ(res.status, 307) << res.body;
  EXPECT_EQ(redirectParams(res)["userId"], carol.ID);
  // The redirect carries the stored address, not the capitals the provider sent.
  EXPECT_EQ(redirectParams(res)["email"], "carol@example.com");
  std::vector<std::string> warnings;
  for (const auto& e : capture.entries()) {
    if (e.level == core::log::Level::kWarn) warnings.push_back(e.message);
  }
  // Comparing whole lists fixes the order as well: verification is tried before the identity is
  // bound, and no other warning may appear.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"failed to update user verification status during oauth",
                                      "failed to create identity record during oauth binding"}));
  failing->heal();

  // With the failures cleared, the next sign-in makes the verification update that was missed, so
  // a failed update is not lost for good.
  const std::string again = startSignIn();
  ASSERT_EQ(callback("?code=c&state=" + again, again).status, 307);
  EXPECT_TRUE(st->GetUserByID(core::Context::background(), carol.ID)->EmailVerified);
  // No trial for an account that existed.
  EXPECT_TRUE(st->ListSubscriptionsByUser(core::Context::background(), carol.ID)->empty());
}

TEST_F(TokensOAuthTest, CallbackWithoutATokenServiceKeepsWhatItMade) {
  // The provider is present but there is no token service. The callback creates the account before
  // it needs that service, so the 503 does not undo the account.
  build({WithOAuthProviders({{"fake", provider}}), WithPublicURL("https://api.example")});
  const std::string state = startSignIn();
  const auto res = callback("?code=c&state=" + state, state);
  EXPECT_EQ(res.status, 503);
  // This message lacks the "is" found in the token endpoints' message for the same error code; the
  // two texts are checked separately.
  EXPECT_EQ(json(res), errorReply("token_service_unavailable", "token service not configured"));
  EXPECT_TRUE(st->GetUserByEmail(core::Context::background(), "nia+oauth@example.com"));
}

TEST_F(TokensOAuthTest, TheFrontEndDefaultsToThePublicURL) {
  // No front-end URL is given, so the redirect has to fall back to the public one.
  build({WithTokenService(tokens), WithOAuthProviders({{"fake", provider}}),
         WithPublicURL("https://api.example")});
  const std::string state = startSignIn();
  const auto res = callback("?code=c&state=" + state, state);
  ASSERT_EQ(res.status, 307);
  EXPECT_TRUE(location(res).starts_with("https://api.example/login?public_token="))
      << location(res);
}

TEST_F(TokensOAuthTest, ProtectedRoutesNeedATokenAndASession) {
  // Protected routes ask for two credentials: an access token for the middleware and a session for
  // the handler. The test sends each alone, then both in different places of the request.
  const std::string session = sessionFor(alice);
  const std::string access =
      tokens->GenerateTokenPair(alice.ID, alice.Email, {"user"})->AccessToken;
  const Json missing = {{"error", "missing authorization header"}};
  // The session alone does not pass the middleware.
  auto res = call("GET", "/api/auth/session", {{"Authorization", "Bearer " + session}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(json(res)["error"], "invalid or expired token");
  // The middleware does not look at the query, so a session there counts as no credential at all.
  EXPECT_EQ(json(call("GET", "/api/auth/subscriptions?token=" + session)), missing);
  // The token alone passes the middleware, and is never taken for a session.
  res = call("GET", "/api/auth/session", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(json(res), (Json{{"error", "session token required"}}));
  // Both: the token in the cookie, the session in the query.
  res = call("GET", "/api/auth/session?token=" + session, {{"Cookie", "hv_session=" + access}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json(res)["user"]["id"], alice.ID);

  // The same holds below /api/admin; a paused account's token is refused there too.
  store::User admin = seedUser("boss", "boss@example.com", "admin");
  const std::string adminAccess =
      tokens->GenerateTokenPair(admin.ID, admin.Email, {"admin"})->AccessToken;
  // The session is sent without the "Bearer " prefix, and such a header is treated as missing.
  EXPECT_EQ(json(call("GET", "/api/admin/blacklist", {{"Authorization", sessionFor(admin)}})),
            missing);
  EXPECT_EQ(call("GET", "/api/admin/blacklist?token=" + sessionFor(admin),
                 {{"Cookie", "hv_session=" + adminAccess}})
                .status,
            200);
  // The access token was issued before the pause and has not expired, so the refusal must come
  // from the account's current state and not from the token.
  admin.Active = false;
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), admin).has_value());
  EXPECT_EQ(json(call("GET", "/api/admin/blacklist?token=" + sessionFor(admin),
                      {{"Cookie", "hv_session=" + adminAccess}})),
            (Json{{"error", "account_suspended"}, {"message", "your account has been suspended"}}));

  // Public routes and the node list stay outside the middleware.
  EXPECT_EQ(call("GET", "/api/auth/mfa/status").status, 401);
  // Only the middleware's own reply is ruled out; what the node list answers without credentials
  // is not the concern here.
  EXPECT_NE(json(call("GET", "/api/agent/nodes")), missing);
  EXPECT_EQ(call("GET", "/healthz").status, 200);
}

TEST(SplitExchangeRoles, Table) {
  // Empty input is a special case that gives "user", not one empty piece. Otherwise every comma
  // separates two pieces, which are trimmed and kept even when blank: " , " gives two empty
  // strings.
  const struct {
    const char* roles;
    std::vector<std::string> want;
  } cases[] = {{"", {"user"}},
               {"admin", {"admin"}},
               {"user, admin", {"user", "admin"}},
               {"user,", {"user", ""}},
               {" , ", {"", ""}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.roles);
    EXPECT_EQ(splitExchangeRoles(tc.roles), tc.want);
  }
  // Checks the generator directly for the same 32 hex digits that the login cookie must hold.
  const auto state = generateState();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(std::regex_match(*state, std::regex("[0-9a-f]{32}")));
}

}  // namespace
}  // namespace havrel::api
