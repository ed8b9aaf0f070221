// An OAuth sign-in through the whole API in-process, with the real OAuth client talking to the
// fake provider on 127.0.0.1: the login redirect and its state cookie, the provider's
// authorisation page, the callback, and the front end trading the single-use code for tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "api/handler.h"
#include "app/oauth_client.h"
#include "auth/token_service.h"
#include "server/http_client.h"
#include "server/oauth_fake_provider.h"
#include "store/memory_store.h"
#include "support/failing_store.h"
#include "web/cookie.h"
#include "web/router.h"
#include "web/url.h"

namespace havrel::app {
namespace {

using namespace std::chrono_literals;
using server::testing::CurlClient;
using server::testing::FakeOAuthProvider;
using server::testing::findHeader;
using server::testing::queryOf;
using Mode = FakeOAuthProvider::Mode;
using Clock = std::chrono::steady_clock;

constexpr const char* kPublicToken = "configured-public-token-0123456789abcdef";
constexpr const char* kFrontend = "https://app.example.com";

class OAuthFlowTest : public ::testing::Test {
 protected:
  struct SignIn {
    std::string state;        // from the state cookie
    std::string code;         // the provider's authorisation code
    std::string callbackURL;  // where the provider sent the browser back
  };
  // What the callback's redirect tells the front end.
  struct Landing {
    std::string exchangeCode;
    std::string userID;
    std::string email;
    std::string role;
  };

  void SetUp() override {
    web::setMode(web::Mode::kTest);
    ASSERT_TRUE(fake_.running());
    auto created = GenericOAuthProvider::create({.name = "fake",
                                                 .clientID = FakeOAuthProvider::kClientID,
                                                 .clientSecret = FakeOAuthProvider::kClientSecret,
                                                 .authorizeURL = fake_.url("/authorize"),
                                                 .tokenURL = fake_.url("/token"),
                                                 .userinfoURL = fake_.url("/userinfo"),
                                                 .redirectURL = FakeOAuthProvider::kRedirectURL,
                                                 .scopes = {"openid", "email"},
                                                 .timeout = 300ms});
    ASSERT_TRUE(created);
    provider_ = *created;
    tokens_ = std::make_shared<auth::TokenService>(
        kPublicToken, "refresh-secret-0123456789abcdef0123456789",
        "access-secret-0123456789abcdef01234567890", 15min, 720h);
    api::RegisterRoutes(router_, api::WithStore(store_), api::WithTokenService(tokens_),
                        api::WithOAuthProviders({{"fake", provider_}}),
                        api::WithOAuthFrontendURL(kFrontend));
  }

  web::Response serve(const std::string& method, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string body = {}) {
    web::Request request{.method = method, .target = target, .body = std::move(body)};
    for (auto& [k, v] : headers) request.headers.add(k, v);
    return router_.serve(request);
  }

  // The login and the provider's page, as the browser goes through them.
  SignIn startSignIn() {
    SignIn out;
    const auto login = serve("GET", "/api/auth/oauth/login/fake");
    EXPECT_EQ(login.status, 307);
    const auto cookies = login.setCookies();
    EXPECT_EQ(cookies.size(), 1u);
    const auto cookie = cookies.empty() ? std::nullopt : web::parseSetCookie(cookies[0]);
    if (!cookie) {
      ADD_FAILURE() << "no state cookie";
      return out;
    }
    EXPECT_EQ(cookie->name, "hv_oauth_state");
    EXPECT_EQ(cookie->path, "/api/auth/oauth");
    EXPECT_TRUE(cookie->httpOnly);
    out.state = cookie->value;

    // The redirect goes to the provider with this very state and the PKCE challenge of it.
    const std::string location = std::string(login.headers.get("Location").value_or(""));
    EXPECT_TRUE(location.starts_with(fake_.url("/authorize?"))) << location;
    auto q = queryOf(location);
    EXPECT_EQ(q["state"], out.state);
    EXPECT_EQ(q["code_challenge_method"], "S256");
    const auto verifier = provider_->codeVerifier(out.state);
    EXPECT_EQ(q["code_challenge"], pkceChallenge(verifier.value_or("")).value_or("?"));

    CurlClient browser;
    const auto page = browser.get(location);
    EXPECT_EQ(page.status, 302) << page.body;
    out.callbackURL = findHeader(page.headers, "Location").value_or("");
    out.code = queryOf(out.callbackURL)["code"];
    EXPECT_FALSE(out.code.empty());
    return out;
  }

  web::Response callback(const std::string& code, const std::string& state,
                         const std::string& cookie) {
    return serve("GET",
                 "/api/auth/oauth/callback/fake?code=" + web::queryEscape(code) +
                     "&state=" + web::queryEscape(state),
                 {{"Cookie", "hv_oauth_state=" + cookie}});
  }

  Landing land(const web::Response& res) {
    EXPECT_EQ(res.status, 307) << res.body;
    const std::string location = std::string(res.headers.get("Location").value_or(""));
    EXPECT_TRUE(location.starts_with(std::string(kFrontend) + "/login?")) << location;
    auto q = queryOf(location);
    return {q["public_token"], q["userId"], q["email"], q["role"]};
  }

  Landing signIn() {
    const SignIn s = startSignIn();
    return land(callback(s.code, s.state, s.state));
  }

  web::Response exchange(const std::string& code, const std::string& userID,
                         const std::string& email) {
    return serve(
        "POST", "/api/auth/token/exchange", {{"Content-Type", "application/json"}},
        nlohmann::json{
            {"public_token", code}, {"user_id", userID}, {"email", email}, {"roles", "user"}}
            .dump());
  }

  size_t userCount() { return store_->ListUsers(ctx_)->size(); }
  // Whether the store holds an identity (provider, externalID): a second one is refused. An
  // unbound one is bound by the probe, so a test asks last.
  bool identityBound(const std::string& externalID) {
    store::Identity probe{.UserID = "probe", .Provider = "fake", .ExternalID = externalID};
    return !inner_->CreateIdentity(ctx_, probe);
  }

  FakeOAuthProvider fake_;
  core::Context ctx_ = core::Context::background();
  std::shared_ptr<store::Store> inner_ = store::NewMemoryStore();
  std::shared_ptr<testing::FailingStore> store_ = std::make_shared<testing::FailingStore>(inner_);
  std::shared_ptr<GenericOAuthProvider> provider_;
  std::shared_ptr<auth::TokenService> tokens_;
  web::Router router_;
};

TEST_F(OAuthFlowTest, NewUserSignsInAndTradesTheCodeOnce) {
  fake_.signInAs({{"sub", "gh-100"},
                  {"email", "new+oauth@example.com"},
                  {"email_verified", true},
                  {"name", "Newcomer"}});
  const SignIn s = startSignIn();
  const Landing landing = land(callback(s.code, s.state, s.state));
  EXPECT_EQ(landing.email, "new+oauth@example.com");
  EXPECT_EQ(landing.role, "user");
  EXPECT_NE(landing.exchangeCode, kPublicToken);  // a code of this sign-in, not the secret

  // The provider got the verifier of this sign-in's state, and the profile call its token.
  const auto requests = fake_.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].form.at("code"), s.code);
  EXPECT_EQ(requests[0].form.at("code_verifier"), provider_->codeVerifier(s.state).value_or(""));
  EXPECT_EQ(fake_.authorizations(), std::vector<std::string>{"Bearer access-1"});

  // A verified account with a seven-day trial, bound to the provider's user.
  const auto user = store_->GetUserByEmail(ctx_, "new+oauth@example.com");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->ID, landing.userID);
  EXPECT_EQ(user->Name, "Newcomer");
  EXPECT_TRUE(user->EmailVerified);
  const auto subscriptions = store_->ListSubscriptionsByUser(ctx_, user->ID);
  ASSERT_TRUE(subscriptions);
  ASSERT_EQ(subscriptions->size(), 1u);
  EXPECT_EQ(subscriptions->at(0).Kind, "trial");
  EXPECT_EQ(subscriptions->at(0).Status, "active");
  EXPECT_TRUE(identityBound("gh-100"));
  EXPECT_FALSE(identityBound("gh-999"));  // the probe tells bound from unbound

  // The front end trades the code once for a token pair of this user.
  const auto first = exchange(landing.exchangeCode, landing.userID, landing.email);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto pair = nlohmann::json::parse(first.body);
  const auto claims = tokens_->ValidateAccessToken(pair.value("access_token", ""));
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->UserID, landing.userID);
  EXPECT_TRUE(tokens_->RefreshAccessToken(pair.value("refresh_token", "")));

  const auto again = exchange(landing.exchangeCode, landing.userID, landing.email);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(nlohmann::json::parse(again.body).value("error", ""), "invalid_public_token");
}

TEST_F(OAuthFlowTest, TheSameProviderUserComesBackToTheSameAccount) {
  const Landing first = signIn();
  const Landing second = signIn();
  ASSERT_FALSE(first.userID.empty());
  EXPECT_EQ(second.userID, first.userID);
  EXPECT_NE(second.exchangeCode, first.exchangeCode);
  EXPECT_EQ(userCount(), 1u);
  EXPECT_EQ(store_->ListSubscriptionsByUser(ctx_, first.userID)->size(), 1u);
  // Both codes work, each once.
  EXPECT_EQ(exchange(second.exchangeCode, second.userID, second.email).status, 200);
  EXPECT_EQ(exchange(first.exchangeCode, first.userID, first.email).status, 200);
}

TEST_F(OAuthFlowTest, CallbackNeedsTheStateOfItsCookie) {
  const SignIn s = startSignIn();
  struct Case {
    const char* name;
    std::string state;
    std::string cookie;
  };
  const Case cases[] = {
      {"another state", "0123456789abcdef0123456789abcdef", s.state},
      {"another cookie", s.state, "0123456789abcdef0123456789abcdef"},
      {"no state", "", s.state},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = callback(s.code, c.state, c.cookie);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""), "invalid_oauth_state");
  }
  EXPECT_TRUE(fake_.tokenRequests().empty());  // nothing reached the provider
  EXPECT_EQ(userCount(), 0u);

  // The right pair still finishes the sign-in: the refusals spent nothing at the provider.
  const Landing landing = land(callback(s.code, s.state, s.state));
  EXPECT_FALSE(landing.userID.empty());
}

TEST_F(OAuthFlowTest, ACodeIsSpentByAnyUseAndServesOnlyItsUser) {
  fake_.signInAs(
      {{"sub", "a"}, {"email", "a@example.com"}, {"email_verified", true}, {"name", "A"}});
  const Landing a = signIn();
  fake_.signInAs(
      {{"sub", "b"}, {"email", "b@example.com"}, {"email_verified", true}, {"name", "B"}});
  const Landing b = signIn();
  ASSERT_NE(a.userID, b.userID);

  // A's code for B's account is refused, and spent.
  const auto stolen = exchange(a.exchangeCode, b.userID, b.email);
  EXPECT_EQ(stolen.status, 401);
  EXPECT_EQ(exchange(a.exchangeCode, a.userID, a.email).status, 401);
  // B's own code is untouched by that.
  EXPECT_EQ(exchange(b.exchangeCode, b.userID, b.email).status, 200);
}

TEST_F(OAuthFlowTest, ProviderFailuresEndInTheirErrorAndWriteNothing) {
  struct Case {
    const char* name;
    Mode tokenMode;
    Mode userinfoMode;
    const char* error;
  };
  const Case cases[] = {
      {"token endpoint times out", Mode::kSlow, Mode::kNormal, "oauth_exchange_failed"},
      {"token endpoint answers garbage", Mode::kGarbage, Mode::kNormal, "oauth_exchange_failed"},
      {"token endpoint fails", Mode::kServerError, Mode::kNormal, "oauth_exchange_failed"},
      {"token without access_token", Mode::kNoAccessToken, Mode::kNormal, "oauth_exchange_failed"},
      {"userinfo times out", Mode::kNormal, Mode::kSlow, "fetch_profile_failed"},
      {"userinfo answers garbage", Mode::kNormal, Mode::kGarbage, "fetch_profile_failed"},
      {"userinfo without an id", Mode::kNormal, Mode::kNoUserID, "fetch_profile_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.setTokenMode(Mode::kNormal);
    fake_.setUserinfoMode(Mode::kNormal);
    const SignIn s = startSignIn();
    fake_.setTokenMode(c.tokenMode);
    fake_.setUserinfoMode(c.userinfoMode);
    const auto start = Clock::now();
    const auto res = callback(s.code, s.state, s.state);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""), c.error);
    EXPECT_FALSE(res.headers.has("Location"));
    EXPECT_EQ(res.body.find(FakeOAuthProvider::kClientSecret), std::string::npos);
    EXPECT_EQ(userCount(), 0u);  // the provider fails before anything is written
  }
}

TEST_F(OAuthFlowTest, AStoreFailureAfterTheProviderLeavesOnlyWhatWasWritten) {
  // The account is made, then binding the identity fails: the account and its trial stay, and the
  // next sign-in of the same provider user reaches the same account.
  store_->fail("CreateIdentity");
  const Landing first = signIn();
  ASSERT_FALSE(first.userID.empty());
  store_->heal();
  EXPECT_EQ(userCount(), 1u);
  const Landing second = signIn();
  EXPECT_EQ(second.userID, first.userID);
  EXPECT_EQ(userCount(), 1u);
  EXPECT_EQ(store_->ListSubscriptionsByUser(ctx_, first.userID)->size(), 1u);
  EXPECT_TRUE(identityBound("fake-user-1"));

  // Making the account fails: nothing at all is written.
  fake_.signInAs({{"sub", "other"},
                  {"email", "other@example.com"},
                  {"email_verified", true},
                  {"name", "Other"}});
  store_->fail("CreateUser");
  const SignIn s = startSignIn();
  const auto res = callback(s.code, s.state, s.state);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""), "user_creation_failed");
  EXPECT_EQ(userCount(), 1u);
  EXPECT_FALSE(identityBound("other"));
}

}  // namespace
}  // namespace havrel::app
