// A person who forgot the password or is half-way through a sign-in holds no access token: with a
// token service, the password reset and the second factor by MFA token work without one, while the
// same routes used with a session keep wanting it.
#include <gtest/gtest.h>

#include <regex>

#include "api_fixture.h"
#include "auth/token_service.h"
#include "crypto/totp.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;

class SignedOutFlowsTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    tokens = std::make_shared<auth::TokenService>(
        "public-token-signed-out-0123456789abcdef", "refresh-secret-0123456789abcdef012345678",
        "access-secret-0123456789abcdef0123456789", std::chrono::minutes(15),
        std::chrono::hours(720), clock);
    build({WithTokenService(tokens), WithEmailSender(sender)});
    cara = seedUserWithPassword("cara", "cara@example.com", "old-password");
  }

  web::Response post(const std::string& target, const Json& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", target, std::move(headers), body.dump());
  }
  std::string currentCode(const std::string& secret) {
    return crypto::generateTOTPCode(secret, clock->now()).value_or("");
  }
  std::string accessFor(const store::User& u) {
    return tokens->GenerateTokenPair(u.ID, u.Email, {"user"})->AccessToken;
  }

  std::shared_ptr<auth::TokenService> tokens;
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  store::User cara;
};

const Json kSignedOutMissingToken = {{"error", "missing authorization header"}};

TEST_F(SignedOutFlowsTest, PasswordResetNeedsNoAccessToken) {
  auto res = post("/api/auth/password/reset", {{"email", "cara@example.com"}});
  ASSERT_EQ(res.status, 202) << res.body;
  ASSERT_EQ(sender->sent.size(), 1u);
  std::smatch match;
  static const std::regex kResetToken("[a-f0-9]{64}");
  ASSERT_TRUE(std::regex_search(sender->sent[0].PlainBody, match, kResetToken));

  res = post("/api/auth/password/reset/confirm",
             {{"token", match.str()}, {"password", "new-password"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json(res).value("message", ""), "password reset successful");
  // The session it signs in with is the account's, and serves beside the account's access token.
  const std::string session = json(res).value("token", "");
  ASSERT_FALSE(session.empty());
  res = call("GET", "/api/auth/session?token=" + session,
             {{"Authorization", "Bearer " + accessFor(cara)}});
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(SignedOutFlowsTest, SecondFactorByMFATokenNeedsNoAccessToken) {
  const std::string mfaToken = challengeFor(cara);
  auto res = post("/api/auth/mfa/totp/provision", {{"token", mfaToken}});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string secret = json(res).value("secret", "");
  ASSERT_FALSE(secret.empty());

  res = call("GET", "/api/auth/mfa/status", {{"X-MFA-Token", mfaToken}});
  EXPECT_EQ(res.status, 200) << res.body;

  res = post("/api/auth/mfa/totp/verify", {{"token", mfaToken}, {"code", currentCode(secret)}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(json(res).value("token", "").empty());
  auto stored = st->GetUserByID(core::Context::background(), cara.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->MFAEnabled);

  // The status of an account with the second factor on, by the token of its next sign-in.
  res = call("GET", "/api/auth/mfa/status?token=" + challengeFor(cara));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json(res)["enabled"], true);
}

TEST_F(SignedOutFlowsTest, ProvisioningBySessionStillWantsAnAccessToken) {
  const std::string session = sessionFor(cara);
  const struct {
    const char* name;
    Json body;
  } cases[] = {
      {"no token member", Json::object()},
      {"a blank token", {{"token", "  "}}},
      {"a token of the wrong type", {{"token", 7}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto res = post("/api/auth/mfa/totp/provision", tc.body, {{"Authorization", session}});
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_EQ(json(res), kSignedOutMissingToken);
  }
  // A paused account's token stops it before the handler.
  store::User paused = seedUserWithPassword("pia", "pia@example.com", "old-password");
  paused.Active = false;
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), paused).has_value());
  auto res =
      post("/api/auth/mfa/totp/provision", Json::object(),
           {{"Authorization", sessionFor(paused)}, {"Cookie", "hv_session=" + accessFor(paused)}});
  EXPECT_EQ(res.status, 403) << res.body;

  // With the token (here in the cookie, the session in the header) the session's account enrols.
  res = post("/api/auth/mfa/totp/provision", Json::object(),
             {{"Authorization", session}, {"Cookie", "hv_session=" + accessFor(cara)}});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(json(res).value("secret", "").empty());
}

}  // namespace
}  // namespace havrel::api
