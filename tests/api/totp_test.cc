/*
 * Sends real requests to the endpoints that provision, verify and disable a TOTP second factor,
 * then checks the reply against what is left behind in the user record, the challenge and the
 * sessions. Enrolment runs through two calls that share a challenge token: provisioning parks a
 * secret on both the user and the challenge, and verification compares a code with it, enables the
 * factor and opens a session. Time moves only when a test advances the clock, so codes, expiries
 * and locks can be predicted to the nanosecond. Store errors and mid-request races are injected
 * through `failing`, by the name of the store method, and must be healed before the next step that
 * needs that method.
 */
#include "api/totp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "api/mfa.h"
#include "api_fixture.h"
#include "core/log.h"
#include "crypto/totp.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Fixture with one seeded user and thin wrappers for the endpoints. The helpers compute codes from
// the test clock, so a code held in a variable goes stale once the clock is advanced past its
// window.
class TOTPTest : public APITest {
 protected:
  // The base fixture is set up first, because seeding the user needs what it prepares.
  void SetUp() override {
    APITest::SetUp();
    alice = seedUser("alice", "alice@example.com");
  }

  // Sends a JSON POST. The content type is added to the caller's headers, so cases that carry a
  // cookie or a bearer token pass just those.
  web::Response post(const std::string& target, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", target, std::move(headers), body);
  }

  // Identifies the caller by the challenge token in the body alone; the tests that provision
  // through a session call the endpoint directly with a header.
  web::Response provision(const std::string& token) {
    return post("/api/auth/mfa/totp/provision", Json{{"token", token}}.dump());
  }
  web::Response verify(const std::string& token, const std::string& code) {
    return post("/api/auth/mfa/totp/verify", Json{{"token", token}, {"code", code}}.dump());
  }

  // Provisions a secret on a new challenge of `u`: the challenge token and the secret.
  std::pair<std::string, std::string> enrol(const store::User& u) {
    // Each call opens another challenge, but the user record holds a single pending secret, so
    // enrolling the same user again replaces the secret returned earlier.
    const std::string token = challengeFor(u);
    const auto res = provision(token);
    EXPECT_EQ(res.status, 200) << res.body;
    return {token, json(res).value("secret", "")};
  }

  // The offset shifts the time the code is computed for, not the clock: 30s gives the code of the
  // next step while the server still stands in the current one. A failed computation is recorded
  // as a test failure and yields an empty string.
  std::string code(const std::string& secret, core::Duration offset = 0s) {
    auto c = crypto::generateTOTPCode(secret, clock->now() + offset);
    EXPECT_TRUE(c.has_value());
    return c.value_or("");
  }
  // A six-digit code that none of the accepted steps produces.
  std::string wrongCode(const std::string& secret) {
    // At most three codes are valid at once, one each for the previous, current and next step, so
    // at least one of four distinct candidates is left over and the empty return is not reached.
    // The result holds only for the clock's present time and this secret.
    for (std::string candidate : {"000000", "000001", "000002", "000003"}) {
      if (candidate != code(secret, -30s) && candidate != code(secret) &&
          candidate != code(secret, 30s)) {
        return candidate;
      }
    }
    return "";
  }

  // Reads through `st` and not through `failing`, which is where the tests inject their errors. A
  // missing user fails the test and comes back as a default record.
  store::User stored(const store::User& u) {
    auto found = st->GetUserByID(core::Context::background(), u.ID);
    EXPECT_TRUE(found.has_value());
    return found.value_or(store::User{});
  }

  // Writes an enabled factor straight to the store, without a challenge or a code, and backdates
  // it by an hour. The whole record is written from `u`, so fields the caller's copy has out of
  // date are written too. A failed assertion here ends only this helper, not the calling test.
  void enableMFA(store::User& u, const std::string& secret) {
    u.MFATOTPSecret = secret;
    u.MFAEnabled = true;
    u.MFASecretIssuedAt = clock->now() - 1h;
    u.MFAConfirmedAt = clock->now() - 1h;
    ASSERT_TRUE(st->UpdateUser(core::Context::background(), u).has_value());
  }

  // The record as it was seeded. Requests do not refresh it, so the tests take the ID from here
  // and read the current state with stored().
  store::User alice;
};

TEST_F(TOTPTest, ProvisioningReplyAndParkedSecret) {
  const std::string token = challengeFor(alice);
  // The token is sent with spaces around it and must still be found; the reply further down
  // carries it without them.
  const auto res = provision(" " + token + " ");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json reply = json(res);

  const std::string secret = reply.value("secret", "");
  // Base32 holds five bits in a character, so 32 characters make a secret of 160 bits, or 20
  // bytes.
  EXPECT_EQ(secret.size(), 32u);
  const auto label = crypto::deriveDefaultAccountLabel(alice.ID, "Havrel Account");
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(reply["issuer"], "Havrel Account");
  EXPECT_EQ(reply["account"], *label);
  EXPECT_EQ(reply["otpauth_url"], crypto::totpKeyURI("Havrel Account", *label, secret));
  EXPECT_EQ(reply["mfaToken"], token);
  EXPECT_EQ(reply["mfa"], (Json{{"totpEnabled", false},
                                {"totpPending", true},
                                {"totpSecretIssuedAt", "2027-01-15T08:00:00Z"}}));
  EXPECT_EQ(reply["user"]["id"], alice.ID);
  EXPECT_EQ(reply["user"]["mfaEnabled"], false);
  // The secret belongs in its own field and in the otpauth URL; the status and user objects, which
  // other replies may share, must not carry it.
  EXPECT_EQ(reply["mfa"].dump().find(secret), std::string::npos);
  EXPECT_EQ(reply["user"].dump().find(secret), std::string::npos);

  // Pending on the user record and on the challenge alike.
  const store::User u = stored(alice);
  EXPECT_EQ(u.MFATOTPSecret, secret);
  EXPECT_FALSE(u.MFAEnabled);
  EXPECT_EQ(u.MFASecretIssuedAt, clock->now());
  EXPECT_TRUE(u.MFAConfirmedAt.isZero());
  // The challenge keeps its own copy of the secret, issuer, account and issue time, and its
  // lifetime is counted from the provisioning.
  const auto ch = h->lookupMFAChallenge(token);
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->totpSecret, secret);
  EXPECT_EQ(ch->totpIssuer, "Havrel Account");
  EXPECT_EQ(ch->totpAccount, *label);
  EXPECT_EQ(ch->totpIssuedAt, clock->now());
  EXPECT_EQ(ch->expiresAt, clock->now() + defaultMFAChallengeTTL);
}

TEST_F(TOTPTest, IssuerAndAccountComeFromBodyThenSettings) {
  struct Case {
    const char* name;
    std::string configured;
    Json body;
    std::string issuer;
    std::string account;  // empty: the label derived from the user ID and issuer
  };
  // Values are trimmed before they are compared with empty. In the last case both the body's " "
  // and the configured "  " become empty, so the built-in issuer is used; in the first, " Mine "
  // beats "Configured" and loses its spaces.
  const Case cases[] = {
      {"body wins",
       "Configured",
       {{"issuer", " Mine "}, {"account", " me@home "}},
       "Mine",
       "me@home"},
      {"configured issuer", " Configured ", {}, "Configured", ""},
      {"blank settings fall back", "  ", {{"issuer", " "}}, "Havrel Account", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The issuer is a handler option, so every case builds the handler anew, and does so before it
    // opens the challenge it will use.
    build({WithTOTPIssuer(c.configured)});
    Json body = c.body;
    // A case with an empty body holds a JSON null here; assigning by key turns it into an object,
    // so the request is valid JSON with just the token.
    body["token"] = challengeFor(alice);
    const auto res = post("/api/auth/mfa/totp/provision", body.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    const Json reply = json(res);
    EXPECT_EQ(reply["issuer"], c.issuer);
    // The default label depends on the issuer as well as the user ID, so it is derived from the
    // issuer the case expects and not from a fixed one.
    const std::string account =
        c.account.empty() ? crypto::deriveDefaultAccountLabel(alice.ID, c.issuer).value_or("")
                          : c.account;
    EXPECT_EQ(reply["account"], account);
    EXPECT_EQ(reply["otpauth_url"],
              crypto::totpKeyURI(c.issuer, account, reply.value("secret", "")));
  }
}

TEST_F(TOTPTest, ProvisioningTwiceReplacesTheSecretAndClearsTheLock) {
  const auto [token, first] = enrol(alice);
  for (int i = 0; i < 5; ++i) (void)verify(token, wrongCode(first));
  ASSERT_FALSE(h->lookupMFAChallenge(token)->lockedUntil.isZero());

  // One minute is well inside the five-minute lock, so the success that follows shows that
  // provisioning is not held back by it. The step also gives the second secret an issue time that
  // differs from the first.
  clock->advance(1min);
  const auto res = provision(token);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string second = json(res)["secret"];
  EXPECT_NE(second, first);
  EXPECT_EQ(stored(alice).MFATOTPSecret, second);
  EXPECT_EQ(stored(alice).MFASecretIssuedAt, clock->now());
  const auto ch = h->lookupMFAChallenge(token);
  EXPECT_EQ(ch->totpSecret, second);
  // The count goes back to zero along with the lock; misses against the old secret do not weigh on
  // the new one.
  EXPECT_EQ(ch->failedAttempts, 0);
  EXPECT_TRUE(ch->lockedUntil.isZero());

  // Only the new secret confirms.
  EXPECT_EQ(verify(token, code(first)).status, code(first) == code(second) ? 200 : 401);
  EXPECT_EQ(verify(token, code(second)).status, 200);
}

TEST_F(TOTPTest, ProvisioningBySessionOpensItsOwnChallenge) {
  const std::string session = sessionFor(alice);
  // With no token in the body, the session identifies the user and the endpoint opens a challenge
  // itself. Its token is in the reply, ready for the verification call.
  const auto res =
      call("POST", "/api/auth/mfa/totp/provision", {{"Authorization", "Bearer " + session}}, "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string token = json(res)["mfaToken"];
  EXPECT_EQ(token.size(), 64u);
  const auto ch = h->lookupMFAChallenge(token);
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->userID, alice.ID);
  EXPECT_EQ(ch->totpSecret, json(res)["secret"]);
}

TEST_F(TOTPTest, ProvisioningRefusals) {
  build({WithDemoAccountEmail("demo@example.com")});
  store::User enabled = seedUser("enabled", "enabled@example.com");
  enableMFA(enabled, "JBFHX9CSUMMI2IFV");
  store::User demo = seedUser("demo", "demo@example.com");
  const std::string session = sessionFor(alice);
  const std::string endedSession = sessionFor(alice);
  // The session is removed from the store after its token was handed out, which gives the cases
  // below a well-formed token that no longer names a session.
  ASSERT_TRUE(st->DeleteSession(core::Context::background(), endedSession).has_value());

  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    Json reply;
  };
  const Json unknownToken = errorReply("invalid_mfa_token", "mfa token is invalid or expired");
  // The cases separate absent credentials from bad ones: a blank token with a bare "Bearer "
  // counts as nothing sent and gets 400, while an ended session or an unknown token gets 401. A
  // session token in the body is looked up as a challenge token only, so it is unknown there.
  const Case cases[] = {
      {"empty body", "", {}, 400, errorReply("invalid_request", "invalid request payload")},
      {"wrong type",
       R"({"token":7})",
       {},
       400,
       errorReply("invalid_request", "invalid request payload")},
      {"nothing",
       "{}",
       {},
       400,
       errorReply("mfa_token_required", "mfa token or valid session is required")},
      {"ended session in the cookie",
       "{}",
       {{"Cookie", "hv_session=" + endedSession}},
       401,
       errorReply("invalid_session", "session token is invalid or expired")},
      {"blank token and bare Bearer",
       R"({"token":"  "})",
       {{"Authorization", "Bearer "}},
       400,
       errorReply("mfa_token_required", "mfa token or valid session is required")},
      {"unknown token", Json{{"token", std::string(64, 'a')}}.dump(), {}, 401, unknownToken},
      {"a session is not an mfa token", Json{{"token", session}}.dump(), {}, 401, unknownToken},
      {"ended session",
       "{}",
       {{"Authorization", "Bearer " + endedSession}},
       401,
       errorReply("invalid_session", "session token is invalid or expired")},
      {"mfa enabled",
       Json{{"token", challengeFor(enabled)}}.dump(),
       {},
       400,
       errorReply("mfa_already_enabled", "mfa already enabled for this account")},
      {"read-only",
       Json{{"token", challengeFor(demo)}}.dump(),
       {},
       403,
       errorReply("read_only_account", "demo account is read-only")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = post("/api/auth/mfa/totp/provision", c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json(res), c.reply);
  }

  // A read-only account with MFA on is told about MFA first.
  enableMFA(demo, "JBFHX9CSUMMI2IFV");
  // The demo account now meets both conditions, so the reply shows which check runs first; in the
  // table above it was merely read-only.
  const auto res = provision(challengeFor(demo));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json(res), errorReply("mfa_already_enabled", "mfa already enabled for this account"));
  // Nothing above parked a secret anywhere.
  EXPECT_TRUE(stored(alice).MFATOTPSecret.empty());
  EXPECT_EQ(stored(enabled).MFATOTPSecret, "JBFHX9CSUMMI2IFV");
}

TEST_F(TOTPTest, ProvisioningStoreFailures) {
  const Json lookupFailed =
      errorReply("mfa_user_lookup_failed", "failed to load user for mfa provisioning");
  // This failure stays in force for two requests, since the two ways in report it differently: 500
  // when the user is loaded for a challenge, 503 when it is loaded along with a session.
  failing->fail("GetUserByID");
  auto res = provision(challengeFor(alice));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), lookupFailed);
  // Through a session, the user is read with it: a store that fails is said to be unavailable.
  res = call("POST", "/api/auth/mfa/totp/provision",
             {{"Authorization", "Bearer " + sessionFor(alice)}}, "{}");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json(res)["error"], "store_unavailable");
  failing->heal();

  // A failed write leaves the stored user as it was.
  const auto [token, secret] = enrol(alice);
  // The user already has a pending secret, so a partial update would show: had the challenge been
  // changed before the failed write, its secret would no longer match the user's.
  failing->fail("UpdateUser");
  res = provision(token);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("mfa_setup_failed", "failed to persist mfa provisioning state"));
  EXPECT_EQ(stored(alice).MFATOTPSecret, secret);
  EXPECT_EQ(h->lookupMFAChallenge(token)->totpSecret, secret);
}

TEST_F(TOTPTest, ChallengeLostMidwayRevertsTheUser) {
  const auto [token, secret] = enrol(alice);
  const store::User before = stored(alice);
  const Json initFailed =
      errorReply("mfa_challenge_creation_failed", "failed to initialize mfa challenge");

  // The challenge disappears while the new secret is being written.
  failing->before("UpdateUser", [&, token = token] {
    h->removeMFAChallenge(token);
    return false;
  });
  auto res = provision(token);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), initFailed);
  // The store raises the version on each write, so a restored record can't equal the old one as it
  // stands. The version is checked to have grown, then levelled, and all other fields are compared
  // at once.
  store::User reverted = stored(alice);
  EXPECT_GT(reverted.Version, before.Version);  // written and written back
  reverted.Version = before.Version;
  EXPECT_EQ(reverted, before);
  failing->heal();

  // And when the revert fails too, the user stays pending with the new secret, and it is logged.
  const std::string second = challengeFor(alice);
  // The hook counts writes to tell them apart: the first stores the new secret and goes through,
  // with the challenge removed just before it; the second is the revert, and returning true makes
  // it fail.
  int writes = 0;
  failing->before("UpdateUser", [&] {
    if (++writes == 1) {
      h->removeMFAChallenge(second);
      return false;
    }
    return true;
  });
  // Capturing starts after the setup, so the single entry expected below comes from this request.
  core::log::Capture capture;
  res = provision(second);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), initFailed);
  EXPECT_NE(stored(alice).MFATOTPSecret, before.MFATOTPSecret);
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, core::log::Level::kError);
  EXPECT_EQ(entries[0].message, "failed to revert mfa provisioning state");
  EXPECT_EQ(*entries[0].field("userID"), alice.ID);
  EXPECT_EQ(*entries[0].field("err"), "injected failure");
}

TEST_F(TOTPTest, ChallengeGoneWhileTheUserLoadsIsAnInvalidToken) {
  const auto [token, secret] = enrol(alice);
  // A challenge with nothing provisioned on it, for the provisioning case; the verification case
  // needs the enrolled one, whose secret gives a correct code.
  const std::string fresh = challengeFor(alice);
  const struct {
    const char* name;
    std::string token;
    std::function<web::Response()> send;
  } cases[] = {
      {"provisioning", fresh, [&, fresh = fresh] { return provision(fresh); }},
      {"verification", token,
       [&, token = token, secret = secret] { return verify(token, code(secret)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook removes the challenge after the request has looked it up but before the user is
    // loaded. Provisioning and verification must both notice the loss instead of carrying on with
    // the challenge they found earlier.
    failing->before("GetUserByID", [&] {
      h->removeMFAChallenge(c.token);
      return false;
    });
    const auto res = c.send();
    failing->heal();
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(json(res), errorReply("invalid_mfa_token", "mfa token is invalid or expired"));
  }
  // The pending secret from the enrolment is still there and not enabled, so neither request wrote
  // to the user.
  EXPECT_EQ(stored(alice).MFATOTPSecret, secret);
  EXPECT_FALSE(stored(alice).MFAEnabled);
}

TEST_F(TOTPTest, VerificationEnablesMFAAndSignsIn) {
  const auto [token, secret] = enrol(alice);
  // Ten seconds part the time the secret was issued from the time it is confirmed, so the two
  // timestamps checked below can't be mistaken for each other.
  clock->advance(10s);
  const auto res = verify(token, " " + code(secret) + " ");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json reply = json(res);
  EXPECT_EQ(reply["message"], "mfa_verified");
  EXPECT_EQ(reply["user"]["mfaEnabled"], true);
  const std::string session = reply["token"];
  EXPECT_EQ(reply["expiresAt"], core::formatRFC3339Nano(clock->now() + defaultSessionTTL));
  // The session's cookie, and the device cookie that proves this browser signed in.
  ASSERT_EQ(res.setCookies().size(), 2u);
  EXPECT_TRUE(res.setCookies()[0].starts_with("hv_device=")) << res.setCookies()[0];
  EXPECT_TRUE(res.setCookies()[1].starts_with("hv_session=" + session + ";"));
  EXPECT_TRUE(h->lookupSession(session).has_value());

  const store::User u = stored(alice);
  EXPECT_TRUE(u.MFAEnabled);
  // Confirmation enables the parked secret as it is; its issue time stays that of the
  // provisioning, and only the confirmation time is new.
  EXPECT_EQ(u.MFATOTPSecret, secret);
  EXPECT_EQ(u.MFASecretIssuedAt, clock->now() - 10s);
  EXPECT_EQ(u.MFAConfirmedAt, clock->now());

  // The challenge is spent, and a confirmed account cannot enrol again.
  EXPECT_EQ(json(verify(token, code(secret))),
            errorReply("invalid_mfa_token", "mfa token is invalid or expired"));
  // A new challenge is needed to reach this refusal, since the spent one would be turned away as
  // an invalid token first.
  const auto again = provision(challengeFor(alice));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json(again), errorReply("mfa_already_enabled", "mfa already enabled for this account"));
  EXPECT_EQ(stored(alice).MFATOTPSecret, secret);
}

TEST_F(TOTPTest, CodesOfTheNeighbouringStepsAreAccepted) {
  const struct {
    core::Duration offset;
    // A step lasts 30 seconds and one step either side is accepted. At 08:00:00 the codes for
    // 07:59:30, 08:00:00 and 08:00:30 pass, while those for 07:59:00 and 08:01:00 are two steps
    // away.
    int status;
  } cases[] = {{-60s, 401}, {-30s, 200}, {0s, 200}, {30s, 200}, {60s, 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.offset).count());
    // An accepted code in the previous round left the factor enabled, and provisioning would then
    // be refused. The reset starts from the stored record, not from `alice`, which is still the
    // seeded copy.
    store::User u = stored(alice);
    u.MFATOTPSecret.clear();
    u.MFAEnabled = false;
    u.MFASecretIssuedAt = core::Time{};
    ASSERT_TRUE(st->UpdateUser(core::Context::background(), u).has_value());
    const auto [token, secret] = enrol(alice);
    const std::string sent = code(secret, c.offset);
    // Two steps away may, rarely, show the same digits as an accepted step.
    if (c.status == 401 && crypto::validateTOTP(sent, secret, clock->now()).value_or(false)) {
      // Such a code is valid at this moment, so expecting a refusal would make the test fail by
      // chance.
      continue;
    }
    EXPECT_EQ(verify(token, sent).status, c.status);
  }
}

TEST_F(TOTPTest, VerificationRefusals) {
  store::User demo = seedUser("demo", "demo@example.com");
  store::User bare = seedUser("bare", "bare@example.com");
  build({WithDemoAccountEmail("demo@example.com")});
  const auto [token, secret] = enrol(alice);
  const std::string bareToken = challengeFor(bare);  // nothing provisioned

  // The order of the checks shows in cases that break two rules: the demo account has no secret
  // either, yet is told it is read-only. The cases with alice's token share one challenge, so a
  // miss counted in one would add up with the others.
  const ReplyCase cases[] = {
      {"empty body", "", "", 400, errorReply("invalid_request", "invalid request payload")},
      {"code as number", "", Json{{"token", token}, {"code", 123456}}.dump(), 400,
       errorReply("invalid_request", "invalid request payload")},
      {"no token", "", R"({"code":"123456"})", 400,
       errorReply("mfa_token_required", "mfa token is required")},
      {"unknown token", "", Json{{"token", std::string(64, 'b')}, {"code", "123456"}}.dump(), 401,
       errorReply("invalid_mfa_token", "mfa token is invalid or expired")},
      {"read-only", "", Json{{"token", challengeFor(demo)}, {"code", "123456"}}.dump(), 403,
       errorReply("read_only_account", "demo account is read-only")},
      {"nothing provisioned", "", Json{{"token", bareToken}, {"code", "123456"}}.dump(), 400,
       errorReply("mfa_secret_missing", "mfa secret has not been provisioned")},
      {"no code", "", Json{{"token", token}, {"code", "  "}}.dump(), 400,
       errorReply("mfa_code_required", "totp code is required")},
      {"five digits", "", Json{{"token", token}, {"code", "12345"}}.dump(), 400,
       errorReply("invalid_mfa_code", "totp code must be 6 digits")},
      {"seven digits", "", Json{{"token", token}, {"code", "1234567"}}.dump(), 400,
       errorReply("invalid_mfa_code", "totp code must be 6 digits")},
      {"wrong code", "", Json{{"token", token}, {"code", wrongCode(secret)}}.dump(), 401,
       errorReply("invalid_mfa_code", "invalid totp code")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = post("/api/auth/mfa/totp/verify", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json(res), c.reply);
    // No refusal may hand out a session or device cookie.
    EXPECT_TRUE(res.setCookies().empty());
  }
  // Only the wrong six-digit code counted; malformed codes do not.
  EXPECT_EQ(h->lookupMFAChallenge(token)->failedAttempts, 1);
  EXPECT_FALSE(stored(alice).MFAEnabled);
}

TEST_F(TOTPTest, VerificationStoreFailures) {
  const auto [token, secret] = enrol(alice);
  failing->fail("GetUserByID");
  auto res = verify(token, code(secret));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res),
            errorReply("mfa_user_lookup_failed", "failed to load user for verification"));
  failing->heal();

  // The first write records the code's step, the second enables the factor.
  failing->fail("UpdateUser");
  // The code is correct, but its use could not be recorded, so it is not accepted. The body is the
  // same as for a wrong code and only the status, 500 instead of 401, tells them apart. As nothing
  // was recorded, the same code can be sent again below.
  res = verify(token, code(secret));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("invalid_mfa_code", "invalid totp code"));
  EXPECT_TRUE(h->lookupMFAChallenge(token).has_value());  // the user may try again
  failing->heal();

  int writes = 0;
  // The first write goes through and marks the code as used; the second, which would enable the
  // factor, fails.
  failing->before("UpdateUser", [&writes] { return ++writes == 2; });
  res = verify(token, code(secret));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("mfa_update_failed", "failed to enable mfa"));
  EXPECT_TRUE(h->lookupMFAChallenge(token).has_value());  // the user may try again
  failing->heal();

  // The code of the last attempt is spent; the next step brings a new one.
  clock->advance(30s);
  // The session is created last, after the factor has been enabled and the challenge removed. A
  // failure here undoes neither: the user is enrolled but gets no session from this request, and
  // the token can't be used again.
  failing->fail("CreateSession");
  res = verify(token, code(secret));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("session_creation_failed", "failed to create session"));
  EXPECT_TRUE(stored(alice).MFAEnabled);
  EXPECT_FALSE(h->lookupMFAChallenge(token).has_value());
}

TEST_F(TOTPTest, FifthWrongCodeLocksTheChallengeForFiveMinutes) {
  const auto [token, secret] = enrol(alice);
  const std::string wrong = wrongCode(secret);
  // Four misses are answered as plain wrong codes; the fifth sets the lock and already gets the
  // 429 itself.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const auto res = verify(token, wrong);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(json(res), errorReply("invalid_mfa_code", "invalid totp code"));
  }
  // The retry time is the clock's 08:00:00 plus the five-minute lock. It is fixed when the lock is
  // set, so the same reply is expected again just before the lock ends.
  const Json locked{{"error", "mfa_challenge_locked"},
                    {"message", "too many invalid mfa attempts, try again later"},
                    {"retryAt", "2027-01-15T08:05:00Z"},
                    {"mfaToken", token}};
  auto res = verify(token, wrong);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(json(res), locked);

  // Even the right code is refused while the lock lasts, up to its last instant.
  clock->advance(5min - 1ns);
  // The code is computed anew after the clock has moved, so it is valid and only the lock can be
  // the reason for the refusal.
  res = verify(token, code(secret));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(json(res), locked);
  EXPECT_FALSE(stored(alice).MFAEnabled);

  // The lock ends exactly at its stated time, not after it: at 08:05:00 the right code passes, one
  // nanosecond earlier it does not.
  clock->advance(1ns);
  res = verify(token, code(secret));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(stored(alice).MFAEnabled);
}

TEST_F(TOTPTest, ParallelWrongCodesCountOnceEachAndLockOnce) {
  // The rounds add up to more wrong codes than the account's sign-in limit allows; here only the
  // challenge's own count is looked at.
  build({WithRateLimits(RateLimits{.enabled = false})});
  const std::string token = enrol(alice).first;
  // The sizes lie below, at and above the five misses that lock a challenge.
  for (int n : {4, 5, 16}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(provision(token).status, 200);  // a fresh count on the same challenge
    // Each provisioning replaces the secret, so the wrong code has to be chosen against the one
    // now on the challenge.
    const std::string current = h->lookupMFAChallenge(token)->totpSecret;
    const std::string miss = wrongCode(current);
    // Sized before the threads start; each thread writes only its own element, so no lock is
    // needed, and the results are read after all have been joined.
    std::vector<int> statuses(n);
    // Holds the threads back until all n have arrived, so that their requests overlap as much as
    // possible.
    std::barrier start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        statuses[i] = verify(token, miss).status;
      });
    }
    for (auto& t : threads) t.join();
    const auto count = [&](int status) {
      return std::count(statuses.begin(), statuses.end(), status);
    };
    const auto ch = h->lookupMFAChallenge(token);
    ASSERT_TRUE(ch.has_value());
    // With four misses no lock is due, and the exact count shows that no concurrent increment was
    // lost.
    if (n < 5) {
      EXPECT_EQ(count(401), n);
      EXPECT_EQ(ch->failedAttempts, n);
      EXPECT_TRUE(ch->lockedUntil.isZero());
    } else {
      // Four counted misses, then one lock that every later attempt runs into.
      EXPECT_EQ(count(401), 4);
      // For n = 16 this means four 401 replies and twelve 429: the miss that sets the lock and the
      // eleven that find it set. A lost increment would show up as extra 401 replies.
      EXPECT_EQ(count(429), n - 4);
      // Setting the lock puts the count back to zero, so the lock time alone now holds further
      // attempts back.
      EXPECT_EQ(ch->failedAttempts, 0);
      EXPECT_EQ(ch->lockedUntil, clock->now() + defaultMFALockoutDuration);
    }
  }
}

TEST_F(TOTPTest, DisablingEndsEnrolmentAndEveryChallenge) {
  // Pending: provisioned, never confirmed.
  const auto [token, secret] = enrol(alice);
  // A second challenge of the same user, without a secret, and one of another user: disabling has
  // to remove the first and leave the other alone.
  const std::string other = challengeFor(alice);
  store::User bob = seedUser("bob", "bob@example.com");
  const std::string bobChallenge = challengeFor(bob);
  const std::string session = sessionFor(alice);

  const auto res = call("POST", "/api/auth/mfa/disable?token=" + session, {}, "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json(res)["message"], "mfa_disabled");
  EXPECT_EQ(json(res)["user"]["mfaEnabled"], false);
  const store::User u = stored(alice);
  EXPECT_TRUE(u.MFATOTPSecret.empty());
  EXPECT_FALSE(u.MFAEnabled);
  EXPECT_TRUE(u.MFASecretIssuedAt.isZero());
  EXPECT_TRUE(u.MFAConfirmedAt.isZero());
  EXPECT_FALSE(h->lookupMFAChallenge(token).has_value());
  EXPECT_FALSE(h->lookupMFAChallenge(other).has_value());
  EXPECT_TRUE(h->lookupMFAChallenge(bobChallenge).has_value());
  // Disabling ends challenges, not sessions; the one that made the request stays signed in.
  EXPECT_TRUE(h->lookupSession(session).has_value());

  // Enabled, by bearer header this time.
  enableMFA(bob, "JBFHX9CSUMMI2IFV");
  // Bob's challenge survived alice's request and goes now that his own factor is disabled.
  const auto bobRes =
      call("POST", "/api/auth/mfa/disable", {{"Authorization", "Bearer " + sessionFor(bob)}}, "");
  EXPECT_EQ(bobRes.status, 200) << bobRes.body;
  EXPECT_FALSE(stored(bob).MFAEnabled);
  EXPECT_FALSE(h->lookupMFAChallenge(bobChallenge).has_value());
}

TEST_F(TOTPTest, DisablingRefusals) {
  store::User demo = seedUser("demo", "demo@example.com");
  // The demo account has a factor to disable, so its refusal below can come only from being
  // read-only, and a change made in spite of it would be visible afterwards.
  enableMFA(demo, "JBFHX9CSUMMI2IFV");
  build({WithDemoAccountEmail("demo@example.com")});
  const std::string session = sessionFor(alice);
  const std::string ended = sessionFor(alice);
  ASSERT_TRUE(st->DeleteSession(core::Context::background(), ended).has_value());

  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    Json reply;
  };
  // A challenge token passed as a session is refused like an ended one. The read-only case sends
  // its session without the "Bearer " prefix and still gets past the session check, so the bare
  // form is accepted too.
  const Case cases[] = {
      {"nothing",
       "/api/auth/mfa/disable",
       {},
       401,
       errorReply("session_token_required", "session token is required")},
      {"ended session in the cookie",
       "/api/auth/mfa/disable",
       {{"Cookie", "hv_session=" + ended}},
       401,
       errorReply("invalid_session", "session token is invalid or expired")},
      {"ended session",
       "/api/auth/mfa/disable",
       {{"Authorization", "Bearer " + ended}},
       401,
       errorReply("invalid_session", "session token is invalid or expired")},
      {"mfa token is not a session",
       "/api/auth/mfa/disable?token=" + challengeFor(alice),
       {},
       401,
       errorReply("invalid_session", "session token is invalid or expired")},
      {"read-only",
       "/api/auth/mfa/disable",
       {{"Authorization", sessionFor(demo)}},
       403,
       errorReply("read_only_account", "demo account is read-only")},
      {"never enrolled",
       "/api/auth/mfa/disable",
       {{"Authorization", "Bearer " + session}},
       400,
       errorReply("mfa_not_enabled", "multi-factor authentication is not enabled")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = call("POST", c.target, c.headers, "");
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json(res), c.reply);
  }
  EXPECT_TRUE(stored(demo).MFAEnabled);

  // A pending secret is enough for disabling to have something to do; without it the requests
  // below would stop at the reply for an account that never enrolled.
  const auto [token, secret] = enrol(alice);
  const std::vector<std::pair<std::string, std::string>> bearer = {
      {"Authorization", "Bearer " + session}};
  // The user is read along with the session, so this failure is reported as an unavailable store
  // and not as a failed disable.
  failing->fail("GetUserByID");
  auto res = call("POST", "/api/auth/mfa/disable", bearer, "");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json(res)["error"], "store_unavailable");
  failing->heal();
  failing->fail("UpdateUser");
  res = call("POST", "/api/auth/mfa/disable", bearer, "");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("mfa_disable_failed", "failed to disable mfa"));
  // After the failed write the secret and the challenge are both still there, so the pending
  // enrolment can go on; challenges must not be dropped before the user record has been written.
  EXPECT_EQ(stored(alice).MFATOTPSecret, secret);
  EXPECT_TRUE(h->lookupMFAChallenge(token).has_value());
}

}  // namespace
}  // namespace havrel::api
