/*
 * Sends whole requests to the login endpoint and checks the status, the JSON reply and the
 * cookies: refusals, sign-in by password, sign-in with a TOTP code, read-only accounts, and
 * failures of the store. The tests seed their accounts through the fixture and then sign in.
 * Accounts with a second factor share one secret, and codes are computed for the fixture's clock,
 * so a code fits by construction and not by timing. Store failures are switched on only once the
 * accounts exist.
 */
#include <gtest/gtest.h>

#include <regex>

#include "api_fixture.h"
#include "core/log.h"
#include "crypto/bcrypt.h"
#include "crypto/totp.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// withMFA and code use the same kSecret, so a code made here fits an account made here until a
// test replaces its stored secret.
class LoginTest : public APITest {
 protected:
  // Seeds a password account and writes the second factor straight to the store, bypassing the
  // enrolment endpoints. The returned copy has the stored fields, so a test can change one and
  // pass it to UpdateUser again.
  store::User withMFA(std::string name, std::string email, const std::string& password) {
    store::User u = seedUserWithPassword(std::move(name), std::move(email), password);
    u.MFATOTPSecret = kSecret;
    u.MFAEnabled = true;
    u.MFASecretIssuedAt = clock->now() - 1h;
    u.MFAConfirmedAt = clock->now() - 1h;
    // EXPECT and not ASSERT: gtest's fatal assertions need a function that returns void.
    EXPECT_TRUE(st->UpdateUser(core::Context::background(), u).has_value());
    return u;
  }

  // Computes the code for the clock moved by `offset`: code(-30s) belongs to the time step before
  // the current one, code(30s) to the one after.
  std::string code(core::Duration offset = 0s) {
    auto c = crypto::generateTOTPCode(kSecret, clock->now() + offset);
    EXPECT_TRUE(c.has_value());
    return c.value_or("");
  }

  // Takes parsed JSON, so a braced list of pairs is enough at the call. Bodies that are not valid
  // JSON cannot pass through here and go to call() directly.
  web::Response login(const Json& body, const std::string& target = "/api/auth/login") {
    return call("POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }
};

TEST_F(LoginTest, Refusals) {
  seedUserWithPassword("alice", "alice@example.com", "right-password");
  // The last argument leaves the address unverified, which refuses even the right password.
  seedUserWithPassword("unverified", "unverified@example.com", "right-password", false);
  // Stored without a password hash. Signing in with a password must then look like a plain
  // mismatch, not like an error or a success.
  store::User oauth{.Name = "oauth", .Email = "oauth@example.com", .EmailVerified = true};
  ASSERT_TRUE(st->CreateUser(core::Context::background(), oauth).has_value());
  withMFA("mfa", "mfa@example.com", "right-password");

  // Would sign alice in if sent to the plain target, so the query cases that use it are refused
  // for their target alone.
  const Json good{{"identifier", "alice"}, {"password", "right-password"}};
  // Two bodies need care. Adding '\0' to a std::string keeps the NUL as a byte, so a parser that
  // stopped there would accept the good object before it. The 73-byte password is one byte over
  // the 72 that bcrypt takes, and is answered as a wrong password. Credentials in the query string
  // are refused first, even when the body is no JSON.
  const ReplyCase cases[] = {
      {"password in query", "/api/auth/login?password", good.dump(), 400,
       errorReply("credentials_in_query",
                  "sensitive credentials must not be sent in the query string")},
      {"empty totp in query", "/api/auth/login?totp=", good.dump(), 400,
       errorReply("credentials_in_query",
                  "sensitive credentials must not be sent in the query string")},
      {"identifier in query", "/api/auth/login?identifier=alice", "not even json", 400,
       errorReply("credentials_in_query",
                  "sensitive credentials must not be sent in the query string")},
      {"empty body", "/api/auth/login", "", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"wrong type", "/api/auth/login", R"({"identifier":1})", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"good body, then a NUL and more", "/api/auth/login", good.dump() + '\0' + R"({"broken)", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"no identifier", "/api/auth/login", R"({"identifier":"  ","password":"x"})", 400,
       errorReply("missing_credentials", "identifier is required")},
      {"unknown user", "/api/auth/login", R"({"identifier":"nobody","password":"x"})", 404,
       errorReply("user_not_found", "user not found")},
      {"wrong password", "/api/auth/login", R"({"identifier":"alice","password":"wrong"})", 401,
       errorReply("invalid_credentials", "invalid credentials")},
      {"73-byte password", "/api/auth/login",
       Json{{"identifier", "alice"}, {"password", std::string(73, 'x')}}.dump(), 401,
       errorReply("invalid_credentials", "invalid credentials")},
      {"no password hash", "/api/auth/login", R"({"identifier":"oauth","password":"anything"})",
       401, errorReply("invalid_credentials", "invalid credentials")},
      {"nothing to prove", "/api/auth/login", R"({"identifier":"alice"})", 400,
       errorReply("missing_credentials", "totp code is required")},
      {"code by name", "/api/auth/login", R"({"identifier":"mfa","totpCode":"123456"})", 401,
       errorReply("password_required", "password required for this identifier")},
      {"code without MFA", "/api/auth/login",
       R"({"email":"alice@example.com","totpCode":"123456"})", 401,
       errorReply("password_required", "password required for this identifier")},
      {"unverified", "/api/auth/login",
       R"({"identifier":"unverified","password":"right-password"})", 401,
       errorReply("email_not_verified", "email must be verified before login")},
      {"mfa five digits", "/api/auth/login",
       R"({"identifier":"mfa","password":"right-password","totpCode":"12345"})", 400,
       errorReply("invalid_mfa_code", "totp code must be 6 digits")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = call("POST", c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json(res), c.reply);
    // A refused sign-in sets neither the session cookie nor the device cookie.
    EXPECT_TRUE(res.setCookies().empty());
  }
  // The right password of an account with MFA asks for the code, with the token of a challenge
  // on which the code can be sent instead.
  const auto asked = login({{"identifier", "mfa"}, {"password", "right-password"}});
  EXPECT_EQ(asked.status, 400);
  Json reply = json(asked);
  const std::string mfaToken = reply.value("mfaToken", "");
  EXPECT_EQ(mfaToken.size(), 64u);
  EXPECT_TRUE(h->lookupMFAChallenge(mfaToken).has_value());
  // The token is not known beforehand, so it is checked by itself above and removed; what is left
  // must equal the plain error reply.
  reply.erase("mfaToken");
  EXPECT_EQ(reply, errorReply("mfa_code_required", "totp code is required"));
  EXPECT_TRUE(asked.setCookies().empty());

  // Switched on after the cases, which look accounts up by name too. A store error must give 500
  // and not the 404 of an unknown user.
  failing->fail("GetUserByName");
  const auto res = login(good);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("authentication_failed", "failed to authenticate user"));
}

// Shares its error key with the five-digit case in Refusals, but a well-formed wrong code gets 401
// and another message, where a malformed one gets 400.
TEST_F(LoginTest, WrongSixDigitCodeIsAMismatch) {
  withMFA("mfa", "mfa@example.com", "right-password");
  std::string wrong = "000000";
  for (int offset : {-1, 0, 1}) {  // never one of the accepted codes
    if (code(std::chrono::seconds(30 * offset)) == wrong) wrong = "000001";
  }
  const auto res =
      login({{"identifier", "mfa"}, {"password", "right-password"}, {"totpCode", wrong}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(json(res), errorReply("invalid_mfa_code", "invalid totp code"));
}

TEST_F(LoginTest, PasswordSignInSetsTheCookieAndOffersEnrolment) {
  const store::User alice = seedUserWithPassword("Alice", "alice@example.com", "right-password");
  // Blanks around the name and the password and the case of the name are ignored. The name is sent
  // as `username` here, where other tests send `identifier`.
  const auto res = login({{"username", "  aLiCe "}, {"password", "  right-password  "}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto body = json(res);
  EXPECT_EQ(body["message"], "login successful");
  const std::string token = body["token"];
  EXPECT_EQ(token.size(), 64u);
  // The 24 hours are the 86400 seconds of the session cookie's Max-Age below, so token and cookie
  // run out together.
  EXPECT_EQ(body["expiresAt"], core::formatRFC3339Nano(clock->now() + 24h));
  EXPECT_EQ(body["user"]["id"], alice.ID);
  // Stops the test here on a wrong count, since both cookies are read by position: session first,
  // device second. The device cookie's Max-Age is 180 * 86400 = 15552000.
  ASSERT_EQ(res.setCookies().size(), 2u);
  EXPECT_EQ(res.setCookies()[0],
            "hv_session=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  // The device cookie: the account's id under a MAC, for 180 days.
  EXPECT_TRUE(std::regex_match(res.setCookies()[1],
                               std::regex("hv_device=[0-9]+\\.[0-9a-f]{64}\\." + alice.ID +
                                          "; Path=/; Max-Age=15552000; HttpOnly; SameSite=Lax")))
      << res.setCookies()[1];
  // An account without a second factor is signed in and also gets a challenge of its own, on which
  // it can enrol.
  const std::string mfaToken = body["mfaToken"];
  auto challenge = h->lookupMFAChallenge(mfaToken);
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->userID, alice.ID);

  // A second login gets a second, independent session.
  const auto again = login({{"identifier", "alice@example.com"}, {"password", "right-password"}});
  ASSERT_EQ(again.status, 200);
  const std::string second = json(again)["token"];
  EXPECT_NE(second, token);
  // The first token must still work after the second login. The header carries the bare token,
  // with no scheme before it.
  EXPECT_EQ(call("GET", "/api/auth/session", {{"Authorization", token}}).status, 200);
  EXPECT_EQ(call("GET", "/api/auth/session", {{"Authorization", second}}).status, 200);
}

// A name that reads as another account's address (stored before names were kept free of "@")
// never takes that account's sign-in: an address names its owner first.
TEST_F(LoginTest, IdentifierWinsAndAnAddressNamesItsOwner) {
  seedUserWithPassword("shared@example.com", "first@example.com", "password-one");
  const store::User owner = seedUserWithPassword("second", "shared@example.com", "password-two");
  // The password fits the account that has this name, but the lookup finds the owner of the
  // address, hence 401. Had `username` been used, "nobody" would have given 404.
  auto res = login(
      {{"identifier", "shared@example.com"}, {"username", "nobody"}, {"password", "password-one"}});
  EXPECT_EQ(res.status, 401) << res.body;
  res = login(
      {{"identifier", "shared@example.com"}, {"username", "nobody"}, {"password", "password-two"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json(res)["user"]["id"], owner.ID);
}

// A code can replace the password when the account is given by address, but not when it is given
// by name.
TEST_F(LoginTest, MFASignIn) {
  const store::User mfa = withMFA("mfa", "mfa@example.com", "right-password");
  struct Case {
    const char* name;
    Json body;
    int status;
  };
  // The codes are computed once, as the table is built, and still fit in the loop because the test
  // does not move the clock.
  const Case cases[] = {
      {"password and code",
       {{"identifier", "mfa"}, {"password", "right-password"}, {"totpCode", code()}},
       200},
      {"address and code, no password",
       {{"email", " MFA@example.com "}, {"totpCode", " " + code() + " "}},
       200},
      {"previous step", {{"email", "mfa@example.com"}, {"totpCode", code(-30s)}}, 200},
      {"next step", {{"email", "mfa@example.com"}, {"totpCode", code(30s)}}, 200},
      {"name and code, no password", {{"identifier", "mfa"}, {"totpCode", code()}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is the first use of its code; a code used twice is TOTPReplayTest's.
    store::User fresh = st->GetUserByID(core::Context::background(), mfa.ID).value();
    // The first two cases send the same code, so without this reset the second would be a reuse.
    fresh.MFALastStep = 0;
    ASSERT_TRUE(st->UpdateUser(core::Context::background(), fresh).has_value());
    const auto res = login(c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      EXPECT_FALSE(json(res).contains("mfaToken"));
      EXPECT_EQ(json(res)["user"]["mfaEnabled"], true);
    }
  }
  // Neither the completed sign-ins nor the refused one may leave a challenge open.
  EXPECT_EQ(pendingCount(kMFAChallengeTable), 0);
}

// The password is right and the code has six digits, so the stored secret is what fails. The
// status is 500, yet the body is the one a wrong code gets.
TEST_F(LoginTest, BrokenStoredSecretAnswers500) {
  store::User u = withMFA("broken", "broken@example.com", "right-password");
  u.MFATOTPSecret = "not base32 !!";
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), u).has_value());
  const auto res =
      login({{"identifier", "broken"}, {"password", "right-password"}, {"totpCode", "123456"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("invalid_mfa_code", "invalid totp code"));
}

// The password alone signs this account in although TOTP was on, where the same request for "mfa"
// in Refusals is asked for a code.
TEST_F(LoginTest, ReadOnlyAccountsLoseMFAStateAndGetNoEnrolment) {
  store::User demo = withMFA("demo", "demo@example.com", "right-password");
  const auto res = login({{"identifier", "DEMO"}, {"password", "right-password"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(json(res).contains("mfaToken"));
  EXPECT_EQ(json(res)["user"]["mfaEnabled"], false);
  // Read back from the store, because the reply alone would not show that the reset was saved.
  auto stored = st->GetUserByID(core::Context::background(), demo.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->MFAEnabled);
  EXPECT_TRUE(stored->MFATOTPSecret.empty());
  EXPECT_TRUE(stored->MFASecretIssuedAt.isZero());
  EXPECT_TRUE(stored->MFAConfirmedAt.isZero());
  EXPECT_EQ(pendingCount(kMFAChallengeTable), 0);
}

TEST_F(LoginTest, ReadOnlyResetFailureIsLoggedAndSignInGoesOn) {
  // The configured address differs in case from the account's and must still match it.
  build({WithDemoAccountEmail("Demo@Example.com")});
  store::User demo = withMFA("showcase", "demo@example.com", "right-password");
  // withMFA needs UpdateUser to succeed, so the failure comes after it.
  failing->fail("UpdateUser");
  // Opened just before the request, so the single entry expected below comes from this sign-in.
  core::log::Capture capture;
  const auto res = login({{"identifier", "showcase"}, {"password", "right-password"}});
  EXPECT_EQ(res.status, 200) << res.body;  // cleared in memory: no code asked for
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, core::log::Level::kWarn);
  EXPECT_EQ(entries[0].message, "failed to reset mfa state for read-only account");
  EXPECT_EQ(*entries[0].field("userID"), demo.ID);
}

TEST_F(LoginTest, SessionFailureAnswers500) {
  seedUserWithPassword("alice", "alice@example.com", "right-password");
  // With the right password and no second factor the request gets as far as creating the session.
  // A failure there has its own error key, apart from the authentication_failed of a broken
  // lookup.
  failing->fail("CreateSession");
  const auto res = login({{"identifier", "alice"}, {"password", "right-password"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("session_creation_failed", "failed to create session"));
}

}  // namespace
}  // namespace havrel::api
