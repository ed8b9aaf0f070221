// The OAuth client against a fake provider on 127.0.0.1: the authorisation URL, the PKCE pair,
// the token and userinfo calls and their failures; and the two reply parsers on their own.
#include "app/oauth_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "server/http_client.h"
#include "server/oauth_fake_provider.h"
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

// --- The reply parsers --------------------------------------------------------------------------

TEST(OAuthReplyParserTest, TokenReplies) {
  const core::Time now = core::Time::fromUnix(1'800'000'000);
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // a part of the error text; empty when the reply is taken
    std::string access = "";
    std::string type = "";
    std::string refresh = "";
    std::optional<int64_t> expiresIn = std::nullopt;
  };
  const Case cases[] = {
      {"complete",
       R"({"access_token":"at-1","token_type":"Bearer","refresh_token":"rt","expires_in":3600})",
       "", "at-1", "Bearer", "rt", 3600},
      {"expires_in as text", R"({"access_token":"at","expires_in":"120"})", "", "at", "", "", 120},
      {"only the token", R"({"access_token":"at"})", "", "at"},
      {"zero expires_in is no expiry", R"({"access_token":"at","expires_in":0})", "", "at"},
      {"negative expires_in", R"({"access_token":"at","expires_in":-5})", "", "at"},
      {"fractional expires_in", R"({"access_token":"at","expires_in":1.5})", "", "at"},
      {"absurd expires_in", R"({"access_token":"at","expires_in":99999999999999})", "", "at"},
      {"text expires_in with a sign", R"({"access_token":"at","expires_in":"+60"})", "", "at"},
      {"wrong-typed extras are ignored",
       R"({"access_token":"at","token_type":7,"refresh_token":["x"]})", "", "at"},
      {"no access_token", R"({"token_type":"Bearer"})", "no access_token string"},
      {"empty access_token", R"({"access_token":""})", "no access_token string"},
      {"numeric access_token", R"({"access_token":12345})", "no access_token string"},
      {"access_token with a line break", "{\"access_token\":\"at\\r\\nX-Injected: 1\"}",
       "unusable bytes"},
      {"access_token with a space", R"({"access_token":"a b"})", "unusable bytes"},
      {"an OAuth error", R"({"error":"invalid_grant","error_description":"The code has expired"})",
       "error: invalid_grant (The code has expired)"},
      {"an array", R"([{"access_token":"at"}])", "not an object"},
      {"empty", "", "empty body"},
      {"malformed", R"({"access_token":"at-secret-part)", "malformed JSON"},
      {"form-encoded", "access_token=at&token_type=bearer", "malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = parseTokenReply(c.body, now);
    if (!c.error.empty()) {
      ASSERT_FALSE(token);
      EXPECT_NE(token.error().message().find(c.error), std::string::npos)
          << token.error().message();
      // The error text never carries what may be a token.
      EXPECT_EQ(token.error().message().find("at-secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->AccessToken, c.access);
    EXPECT_EQ(token->TokenType, c.type);
    EXPECT_EQ(token->RefreshToken, c.refresh);
    if (c.expiresIn) {
      ASSERT_TRUE(token->Expiry);
      EXPECT_EQ(*token->Expiry, now + std::chrono::seconds(*c.expiresIn));
    } else {
      EXPECT_FALSE(token->Expiry);
    }
  }
}

TEST(OAuthReplyParserTest, UserinfoReplies) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    std::string id = "";
    std::string email = "";
    std::string displayName = "";
    bool verified = false;
  };
  const Case cases[] = {
      {"OpenID Connect",
       R"({"sub":"1182","email":"a@example.com","name":"Ann","email_verified":true})", "", "1182",
       "a@example.com", "Ann", true},
      {"integer id", R"({"id":583231,"email":"b@example.com"})", "", "583231", "b@example.com"},
      {"sub wins over id", R"({"sub":"s","id":"i"})", "", "s"},
      {"empty sub falls back to id", R"({"sub":"","id":"i"})", "", "i"},
      {"integer sub", R"({"sub":7})", "", "7"},
      {"largest integer id", R"({"id":18446744073709551615})", "", "18446744073709551615"},
      {"negative id", R"({"id":-3})", "", "-3"},
      {"verified as text", R"({"sub":"s","email_verified":"true"})", "", "s", "", "", true},
      {"unverified as text", R"({"sub":"s","email_verified":"false"})", "", "s"},
      {"verified as a number is not a yes", R"({"sub":"s","email_verified":1})", "", "s"},
      {"wrong-typed email is ignored", R"({"sub":"s","email":["x@example.com"]})", "", "s"},
      {"no id", R"({"email":"c@example.com"})", "no user ID"},
      {"null id", R"({"id":null})", "no user ID"},
      {"fractional id", R"({"id":1.5})", "no user ID"},
      {"object id", R"({"sub":{"v":"x"}})", "no user ID"},
      {"a string", R"("sub")", "not an object"},
      {"garbage", std::string("\xff\xfe\x00\x01", 4), "userinfo reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto profile = parseUserInfo(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(profile);
      EXPECT_NE(profile.error().message().find(c.error), std::string::npos)
          << profile.error().message();
      continue;
    }
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ(profile->ID, c.id);
    EXPECT_EQ(profile->Email, c.email);
    EXPECT_EQ(profile->Name, c.displayName);
    EXPECT_EQ(profile->Verified, c.verified);
  }
}

// RFC 7636, appendix B.
TEST(OAuthPKCETest, ChallengeOfTheRFCExample) {
  const auto challenge = pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(*challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// --- The client against the fake provider -------------------------------------------------------

class OAuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.running()); }

  OAuthProviderSettings settings() const {
    return {.name = "fake",
            .clientID = FakeOAuthProvider::kClientID,
            .clientSecret = FakeOAuthProvider::kClientSecret,
            .authorizeURL = fake_.url("/authorize"),
            .tokenURL = fake_.url("/token"),
            .userinfoURL = fake_.url("/userinfo"),
            .redirectURL = FakeOAuthProvider::kRedirectURL,
            .scopes = {"openid", "email", "profile"},
            .timeout = 300ms};
  }
  std::shared_ptr<GenericOAuthProvider> provider(OAuthProviderSettings s) {
    auto p = GenericOAuthProvider::create(std::move(s));
    EXPECT_TRUE(p);
    return p ? *p : nullptr;
  }

  // Plays the user's browser: opens the authorisation URL and returns the code the provider
  // hands back, checking that the state comes back unchanged.
  std::string authorize(const std::string& authURL, const std::string& state) {
    CurlClient browser;
    const auto reply = browser.get(authURL);
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 302) << reply.body;
    const auto location = findHeader(reply.headers, "Location");
    if (!location) {
      ADD_FAILURE() << "no redirect back";
      return "";
    }
    EXPECT_TRUE(location->starts_with(FakeOAuthProvider::kRedirectURL)) << *location;
    auto back = queryOf(*location);
    EXPECT_EQ(back["state"], state);
    return back["code"];
  }

  static core::Context withState(const std::string& state) {
    return core::Context::background().withValue(api::kOAuthStateKey, state);
  }

  FakeOAuthProvider fake_;
};

TEST_F(OAuthClientTest, AuthorisationURLCarriesEveryParameterEscaped) {
  const auto client = provider(settings());
  const std::string state = "st ate/&=+?é";
  const std::string url = client->AuthCodeURL(state);
  ASSERT_TRUE(url.starts_with(fake_.url("/authorize?"))) << url;
  // Every value escaped: nothing past the "?" but unreserved bytes, escapes and separators.
  for (const char c : url.substr(url.find('?') + 1)) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                std::string_view("-._~%&=+").find(c) != std::string_view::npos)
        << "byte " << c << " in " << url;
  }
  auto q = queryOf(url);
  EXPECT_EQ(q.size(), 7u);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["client_id"], FakeOAuthProvider::kClientID);
  EXPECT_EQ(q["redirect_uri"], FakeOAuthProvider::kRedirectURL);
  EXPECT_EQ(q["scope"], "openid email profile");
  EXPECT_EQ(q["state"], state);
  EXPECT_EQ(q["code_challenge_method"], "S256");
  const auto verifier = client->codeVerifier(state);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(q["code_challenge"], *pkceChallenge(*verifier));

  // An authorisation URL that has a query already gets "&", not a second "?".
  auto s = settings();
  s.authorizeURL = fake_.url("/authorize?prompt=consent");
  const std::string withQuery = provider(s)->AuthCodeURL("x");
  EXPECT_NE(withQuery.find("/authorize?prompt=consent&response_type=code&"), std::string::npos)
      << withQuery;
  EXPECT_EQ(std::count(withQuery.begin(), withQuery.end(), '?'), 1);
}

TEST_F(OAuthClientTest, VerifierDependsOnTheStateAndTheProvidersKey) {
  const auto client = provider(settings());
  const auto a = client->codeVerifier("state-a");
  const auto a2 = client->codeVerifier("state-a");
  const auto b = client->codeVerifier("state-b");
  const auto other = provider(settings())->codeVerifier("state-a");
  ASSERT_TRUE(a && a2 && b && other);
  // RFC 7636 wants 43 to 128 characters of [A-Za-z0-9-._~]; base64url of 32 bytes is 43.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << *a;
  EXPECT_EQ(*a, *a2);  // the callback finds the login's verifier again
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *other);  // a key of its own: nobody can compute the verifier from the state
}

TEST_F(OAuthClientTest, SignInRoundTrip) {
  const auto client = provider(settings());
  const std::string state = "state-round-trip";
  const std::string code = authorize(client->AuthCodeURL(state), state);
  ASSERT_FALSE(code.empty());

  const core::Time before = core::systemClock()->now();
  const auto token = client->Exchange(withState(state), code);
  ASSERT_TRUE(token) << token.error().message() << " / fake: " << fake_.lastRefusal();
  EXPECT_EQ(token->AccessToken, "access-1");
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_EQ(token->RefreshToken, "refresh-1");
  ASSERT_TRUE(token->Expiry);
  EXPECT_GE(*token->Expiry, before + 3600s);
  EXPECT_LE(*token->Expiry, core::systemClock()->now() + 3600s);

  const auto requests = fake_.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.accept, "application/json");
  EXPECT_EQ(sent.form.size(), 6u);
  EXPECT_EQ(sent.form.at("grant_type"), "authorization_code");
  EXPECT_EQ(sent.form.at("code"), code);
  EXPECT_EQ(sent.form.at("redirect_uri"), FakeOAuthProvider::kRedirectURL);
  EXPECT_EQ(sent.form.at("client_id"), FakeOAuthProvider::kClientID);
  EXPECT_EQ(sent.form.at("client_secret"), FakeOAuthProvider::kClientSecret);
  EXPECT_EQ(sent.form.at("code_verifier").size(), 43u);

  const auto profile = client->FetchProfile(core::Context::background(), *token);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->ID, "fake-user-1");
  EXPECT_EQ(profile->Email, "person@example.com");
  EXPECT_EQ(profile->Name, "A Person");
  EXPECT_TRUE(profile->Verified);
  EXPECT_EQ(fake_.authorizations(), std::vector<std::string>{"Bearer access-1"});
}

TEST_F(OAuthClientTest, ExchangeNeedsTheStateOfTheSameSignIn) {
  const auto client = provider(settings());
  const std::string code = authorize(client->AuthCodeURL("state-1"), "state-1");

  // No state at all: refused before anything is sent.
  const auto none = client->Exchange(core::Context::background(), code);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("state"), std::string::npos) << none.error().message();
  EXPECT_TRUE(fake_.tokenRequests().empty());

  // Another sign-in's state gives another verifier, which the provider refuses.
  const auto wrong = client->Exchange(withState("state-2"), code);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("answered 400"), std::string::npos)
      << wrong.error().message();
  EXPECT_EQ(fake_.lastRefusal(), "code_verifier does not match the challenge");

  // A second client with its own key cannot finish the first one's sign-in either.
  const auto stranger = provider(settings())->Exchange(withState("state-1"), code);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(fake_.lastRefusal(), "code_verifier does not match the challenge");

  const auto right = client->Exchange(withState("state-1"), code);
  EXPECT_TRUE(right) << right.error().message();
}

TEST_F(OAuthClientTest, TokenEndpointFailuresAreErrorsWithoutSecrets) {
  struct Case {
    Mode mode;
    const char* error;
  };
  const Case cases[] = {
      {Mode::kGarbage, "malformed JSON"},
      {Mode::kNotJSON, "malformed JSON"},
      {Mode::kServerError, "token endpoint answered 500: <h1>Internal Server Error</h1>"},
      {Mode::kNoAccessToken, "no access_token"},
      {Mode::kSlow, "Timeout"},
      {Mode::kEcho, "token endpoint answered 401: refused: "},
      {Mode::kRedirect, "token endpoint answered 302"},
      {Mode::kHuge, "larger than 1048576 bytes"},
  };
  const auto client = provider(settings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fake_.setTokenMode(c.mode);
    const std::string state = std::string("state-") + c.error;
    const std::string code = authorize(client->AuthCodeURL(state), state);
    const auto verifier = client->codeVerifier(state);
    ASSERT_TRUE(verifier);
    const auto start = Clock::now();
    const auto token = client->Exchange(withState(state), code);
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(token);
    const std::string& text = token.error().message();
    EXPECT_TRUE(text.starts_with("oauth provider fake: ")) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.find(FakeOAuthProvider::kClientSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(*verifier), std::string::npos) << text;
    EXPECT_EQ(text.find(code), std::string::npos) << text;
    EXPECT_LE(text.size(), 300u);
  }
  EXPECT_EQ(fake_.movedHits(), 0);  // the redirect was not followed
}

TEST_F(OAuthClientTest, UserinfoFailuresAreErrors) {
  struct Case {
    Mode mode;
    const char* error;
  };
  const Case cases[] = {
      {Mode::kGarbage, "malformed JSON"},
      {Mode::kServerError, "userinfo endpoint answered 500"},
      {Mode::kNoUserID, "no user ID"},
      {Mode::kSlow, "Timeout"},
      {Mode::kRedirect, "userinfo endpoint answered 302"},
      {Mode::kEcho, "userinfo endpoint answered 401: refused: "},
  };
  const auto client = provider(settings());
  const api::OAuthToken token{.AccessToken = "access-token-value", .TokenType = "Bearer"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fake_.setUserinfoMode(c.mode);
    const auto start = Clock::now();
    const auto profile = client->FetchProfile(core::Context::background(), token);
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(profile);
    EXPECT_NE(profile.error().message().find(c.error), std::string::npos)
        << profile.error().message();
    EXPECT_EQ(profile.error().message().find(token.AccessToken), std::string::npos);
  }
  // An unknown token is the provider's 401, and a token that would break the header is never
  // sent.
  fake_.setUserinfoMode(Mode::kNormal);
  const auto refused = client->FetchProfile(core::Context::background(), token);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("answered 401"), std::string::npos);
  const size_t sent = fake_.authorizations().size();
  const auto injected =
      client->FetchProfile(core::Context::background(), {.AccessToken = "x\r\nX-Injected: 1"});
  ASSERT_FALSE(injected);
  EXPECT_EQ(fake_.authorizations().size(), sent);
  EXPECT_EQ(fake_.movedHits(), 0);
}

TEST_F(OAuthClientTest, TheCallersContextBoundsTheCall) {
  auto slow = settings();
  slow.timeout = 5s;  // longer than the context allows
  const auto client = provider(slow);
  fake_.setTokenMode(Mode::kSlow);
  fake_.setUserinfoMode(Mode::kSlow);
  const auto clock = core::systemClock();
  const api::OAuthToken token{.AccessToken = "t"};

  // A context already cancelled or past its deadline sends nothing.
  auto [cancelled, cancel] = withState("s").withCancel();
  cancel();
  const auto expired = withState("s").withTimeout(-1s, clock);
  for (const core::Context* ctx : {&std::as_const(cancelled), &expired}) {
    const auto exchanged = client->Exchange(*ctx, "code");
    ASSERT_FALSE(exchanged);
    EXPECT_TRUE(core::Is(exchanged.error(), core::ErrCanceled) ||
                core::Is(exchanged.error(), core::ErrDeadlineExceeded))
        << exchanged.error().message();
    EXPECT_FALSE(client->FetchProfile(*ctx, token));
  }
  EXPECT_EQ(fake_.requestCount(), 0);

  // A deadline shorter than the provider's timeout ends the call at the deadline.
  const auto start = Clock::now();
  const auto late = client->Exchange(withState("s").withTimeout(300ms, clock), "code");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), core::ErrDeadlineExceeded)) << late.error().message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);

  // Cancelled while the call waits for the reply.
  auto [waiting, stop] = withState("s").withCancel();
  std::thread canceller([stop = stop] {
    std::this_thread::sleep_for(200ms);
    stop();
  });
  const auto cancelStart = Clock::now();
  const auto abandoned = client->FetchProfile(waiting, token);
  canceller.join();
  ASSERT_FALSE(abandoned);
  EXPECT_TRUE(core::Is(abandoned.error(), core::ErrCanceled)) << abandoned.error().message();
  EXPECT_LT(Clock::now() - cancelStart, 3s);
}

TEST_F(OAuthClientTest, AnUnreachableProviderIsAnError) {
  auto s = settings();
  fake_.stop();  // its port is closed from now on
  s.tokenURL = fake_.url("/token");
  const auto token = provider(s)->Exchange(withState("s"), "code");
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().message().find("token request failed"), std::string::npos)
      << token.error().message();

  s.tokenURL = "ftp://127.0.0.1/token";  // only http and https are spoken
  const auto ftp = provider(s)->Exchange(withState("s"), "code");
  ASSERT_FALSE(ftp);
  EXPECT_NE(ftp.error().message().find("token request failed"), std::string::npos)
      << ftp.error().message();
}

}  // namespace
}  // namespace havrel::app
