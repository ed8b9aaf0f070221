// An MFA challenge lasts no longer than what it was opened under: turning the second factor on or
// off, a new secret and a new password end it; its guesses count against the account's sign-in
// limit; refreshing it does not keep it alive for ever; a code that is not six digits is refused
// before it is compared or counted. The lifecycle runs on the in-memory pending tables and on the
// PostgreSQL ones that instances share.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/mfa.h"
#include "second_factor_fixture.h"
#include "store/postgres.h"
#include "store/postgres_pending.h"
#include "support/postgres.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

enum class LifecyclePending { kMemory, kPostgres };
void PrintTo(LifecyclePending pending, std::ostream* os) {
  *os << (pending == LifecyclePending::kMemory ? "memory" : "PostgreSQL");
}

class MFAChallengeLifecycleTest : public SecondFactorTest,
                                  public ::testing::WithParamInterface<LifecyclePending> {
 protected:
  void SetUp() override {
    if (GetParam() == LifecyclePending::kPostgres) {
      if (const auto why = pgtest::postgresSkipReason()) GTEST_SKIP() << *why;
      auto created = schema_.create();
      ASSERT_TRUE(created.has_value()) << created.error().message();
      auto pool = store::pg::Pool::open(schema_.uri(), {});
      ASSERT_TRUE(pool.has_value()) << pool.error().message();
      auto tables = store::OpenPostgresPendingTables(std::move(*pool), clock);
      ASSERT_TRUE(tables.has_value()) << tables.error().message();
      pendingTables = std::move(*tables);
    }
    SecondFactorTest::SetUp();
  }
  void TearDown() override {
    // The handler's pool goes before the schema it works in.
    router.reset();
    h.reset();
    pendingTables.reset();
  }

  // The challenge `loginWithPassword` hands out: for enrolment beside a session, or as the second
  // step of an account with TOTP on.
  std::string challengeByLogin(const store::User& u) {
    const auto res = loginWithPassword(u);
    EXPECT_TRUE(res.status == 200 || res.status == 400) << res.body;
    return json(res).value("mfaToken", "");
  }
  // The expiry of the live challenge under `token`; zero when there is none.
  core::Time expiryOf(const std::string& token) {
    const auto challenge = h->lookupMFAChallenge(token);
    return challenge ? challenge->expiresAt : core::Time{};
  }
  // Provisions a secret on `token`: the secret.
  std::string provisioned(const std::string& token) {
    const auto res = provision(token);
    EXPECT_EQ(res.status, 200) << res.body;
    return json(res).value("secret", "");
  }

  pgtest::TestSchema schema_;
};

INSTANTIATE_TEST_SUITE_P(PendingTables, MFAChallengeLifecycleTest,
                         ::testing::Values(LifecyclePending::kMemory, LifecyclePending::kPostgres),
                         [](const auto& info) {
                           return info.param == LifecyclePending::kMemory ? "Memory" : "Postgres";
                         });

// Each event happens to an account holding an older challenge, which afterwards is refused at
// verification (also with a code that would be right) and unknown to the status endpoint; the
// challenge an enrolment goes on with, and another account's challenge, live on.
TEST_P(MFAChallengeLifecycleTest, EventsThatEndTheOpenChallenges) {
  const store::User bystander = account("bystander");
  const std::string bystanderChallenge = challengeByLogin(bystander);
  ASSERT_FALSE(bystanderChallenge.empty());

  struct Event {
    const char* name;
    bool totpOn;  // the account starts with TOTP on
    // Readies the account and returns the challenge the event must end.
    std::function<std::string(store::User&)> before;
    // Makes the event happen and returns its reply's status.
    std::function<int(store::User&)> event;
    int status;
    bool enrolmentLives;  // the challenge in `enrolment` is alive afterwards
  };
  std::string enrolment;
  const Event events[] = {
      {"TOTP confirmed", false,
       [&](store::User& u) {
         enrolment = challengeByLogin(u);
         u.MFATOTPSecret = provisioned(enrolment);
         return challengeByLogin(u);  // opened after the secret, before it is confirmed
       },
       [&](store::User& u) { return verify(enrolment, codeOf(u.MFATOTPSecret)).status; }, 200,
       false},
      {"TOTP disabled", true, [&](store::User& u) { return challengeByLogin(u); },
       [&](store::User& u) { return disable(sessionFor(u)).status; }, 200, false},
      {"unconfirmed secret disabled", false,
       [&](store::User& u) {
         const std::string token = challengeByLogin(u);
         u.MFATOTPSecret = provisioned(token);
         return token;
       },
       [&](store::User& u) { return disable(sessionFor(u)).status; }, 200, false},
      {"new secret on another challenge", false,
       [&](store::User& u) {
         const std::string first = challengeByLogin(u);
         provisioned(first);
         enrolment = challengeByLogin(u);
         return first;
       },
       [&](store::User& u) {
         const auto res = provision(enrolment);
         u.MFATOTPSecret = json(res).value("secret", "");
         return res.status;
       },
       200, true},
      {"first secret, by session", false, [&](store::User& u) { return challengeByLogin(u); },
       [&](store::User& u) {
         const auto res = send("POST", "/api/auth/mfa/totp/provision", "{}",
                               {{"Authorization", "Bearer " + sessionFor(u)}});
         u.MFATOTPSecret = json(res).value("secret", "");
         enrolment = json(res).value("mfaToken", "");
         return res.status;
       },
       200, true},
      {"password reset", false, [&](store::User& u) { return challengeByLogin(u); },
       [&](store::User& u) { return confirmReset(resetToken(u), "new-password").status; }, 200,
       false},
      {"password reset with TOTP on", true, [&](store::User& u) { return challengeByLogin(u); },
       [&](store::User& u) { return confirmReset(resetToken(u), "new-password").status; }, 400,
       false},
  };
  int n = 0;
  for (const Event& e : events) {
    SCOPED_TRACE(e.name);
    store::User u = account("user" + std::to_string(++n),
                            e.totpOn ? crypto::generateTOTPKey("i", "a")->secret : "");
    enrolment.clear();
    const std::string old = e.before(u);
    ASSERT_EQ(old.size(), 64u);
    ASSERT_EQ(status(old).status, 200) << "alive before the event";

    ASSERT_EQ(e.event(u), e.status);

    const std::string code = u.MFATOTPSecret.empty() ? "123456" : codeOf(u.MFATOTPSecret);
    const auto verified = verify(old, code);
    EXPECT_EQ(verified.status, 401) << verified.body;
    EXPECT_EQ(json(verified), errorReply("invalid_mfa_token", "mfa token is invalid or expired"));
    EXPECT_TRUE(verified.setCookies().empty());
    const auto asked = status(old);
    EXPECT_EQ(asked.status, 401) << asked.body;
    EXPECT_EQ(json(asked),
              errorReply("mfa_token_required", "valid session or mfa token is required"));
    if (e.enrolmentLives) {
      ASSERT_EQ(enrolment.size(), 64u);
      EXPECT_EQ(status(enrolment).status, 200);
      EXPECT_EQ(verify(enrolment, codeOf(u.MFATOTPSecret)).status, 200);
    }
    EXPECT_EQ(status(bystanderChallenge).status, 200);
  }
}

// The challenge that gets the new secret stays, and confirms it; the one it replaced cannot
// confirm it, not even with a right code.
TEST_P(MFAChallengeLifecycleTest, ANewSecretLeavesOnlyItsOwnChallenge) {
  const store::User u = account("enrolling");
  const std::string first = challengeByLogin(u);
  const std::string firstSecret = provisioned(first);
  const std::string second = challengeByLogin(u);
  const std::string secret = provisioned(second);
  ASSERT_NE(secret, firstSecret);

  EXPECT_EQ(verify(first, codeOf(secret)).status, 401);
  const auto res = verify(second, codeOf(secret));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(stored(u).MFAEnabled);
  EXPECT_EQ(stored(u).MFATOTPSecret, secret);
  EXPECT_EQ(pendingCount(kMFAChallengeTable), 0);
}

// Refreshing keeps a challenge alive for one TTL at a time, but never past a fixed time after its
// issue (or one TTL, when that is longer), whatever refreshes it.
TEST_P(MFAChallengeLifecycleTest, RefreshesDoNotOutliveTheLifetime) {
  const store::User u = account("refresher");
  struct Refresh {
    const char* name;
    std::function<void(const std::string& token)> touch;
  };
  const Refresh refreshes[] = {
      {"status", [&](const std::string& token) { ASSERT_EQ(status(token).status, 200); }},
      {"provisioning", [&](const std::string& token) { provisioned(token); }},
      {"wrong code",
       [&](const std::string& token) {
         // The fifth in a row is answered with the challenge's lock; it refreshes all the same.
         const int answered = verify(token, missOf(stored(u).MFATOTPSecret)).status;
         ASSERT_TRUE(answered == 401 || answered == 429) << answered;
       }},
  };
  for (const Refresh& r : refreshes) {
    SCOPED_TRACE(r.name);
    const core::Time issued = clock->now();
    const std::string token = challengeByLogin(u);
    provisioned(token);
    // Touched every 9 minutes it lives on, but the last touches end it at its lifetime, where
    // the TTL alone would have given it more.
    while (clock->now() + 9min <= issued + maxMFAChallengeLifetime) {
      clock->advance(9min);
      r.touch(token);
    }
    EXPECT_EQ(expiryOf(token), issued + maxMFAChallengeLifetime);
    clock->set(issued + maxMFAChallengeLifetime);
    r.touch(token);
    EXPECT_EQ(expiryOf(token), issued + maxMFAChallengeLifetime);
    clock->advance(1ns);
    EXPECT_EQ(status(token).status, 401);
    EXPECT_EQ(verify(token, "123456").status, 401);
    clock->advance(1h);
  }

  // A TTL longer than the lifetime gives one TTL, and refreshing it changes nothing.
  rebuild({WithMFAChallengeTTL(2h)});
  const core::Time issued = clock->now();
  const std::string token = challengeByLogin(u);
  clock->advance(1h + 59min);
  ASSERT_EQ(status(token).status, 200);
  EXPECT_EQ(expiryOf(token), issued + 2h);
}

// Guesses on challenges, however many challenges, reach the account's sign-in limit at the count
// wrong passwords do, and together with them; below it a right code still signs in.
TEST_P(MFAChallengeLifecycleTest, GuessesOnEveryChallengeCountAgainstTheSignInLimit) {
  const int64_t limit = RateLimits{}.signInPerAccount.count;
  ASSERT_GT(limit, 2);
  struct Case {
    const char* name;
    bool totpOn;         // guesses on second-step challenges, else on enrolment challenges
    int64_t passwords;   // wrong passwords first
    int64_t guesses;     // then wrong codes, four to a challenge so none locks
    bool thenRightCode;  // the last attempt: a right code on the last challenge, else a password
    int status;
  };
  const Case cases[] = {
      {"wrong passwords alone", true, limit, 0, false, 429},
      {"guesses on second steps", true, 0, limit, true, 429},
      {"one guess fewer", true, 0, limit - 1, true, 200},
      {"guesses on enrolments", false, 0, limit, true, 429},
      {"passwords and guesses together", true, limit / 2, limit - limit / 2, false, 429},
      {"guesses, then a password", false, 0, limit, false, 429},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::User u = account("guessed" + std::to_string(++n),
                            c.totpOn ? crypto::generateTOTPKey("i", "a")->secret : "");
    // A challenge to guess on: the second step of a sign-in, or a new enrolment (which ends the
    // one before it).
    const auto challenge = [&] {
      const std::string token = challengeByLogin(u);
      if (!c.totpOn) u.MFATOTPSecret = provisioned(token);
      return token;
    };
    for (int64_t i = 0; i < c.passwords; ++i) {
      ASSERT_EQ(login({{"identifier", u.Name}, {"password", "wrong-password"}}).status, 401);
    }
    std::string token;
    for (int64_t i = 0; i < c.guesses; ++i) {
      if (i % 4 == 0) token = challenge();
      const auto res = verify(token, missOf(u.MFATOTPSecret));
      ASSERT_EQ(res.status, 401) << "guess " << i << ": " << res.body;
    }
    EXPECT_EQ(accountFailures(u), c.passwords + c.guesses);

    // The last challenge has had at most four guesses, so its own lock is not what refuses.
    const web::Response last =
        c.thenRightCode ? verify(token, codeOf(u.MFATOTPSecret)) : loginWithPassword(u);
    EXPECT_EQ(last.status, c.status) << last.body;
    if (c.status == 429) {
      EXPECT_EQ(json(last), errorReply("too_many_requests", "too many requests, try again later"));
      EXPECT_TRUE(last.headers.has("Retry-After"));
      EXPECT_TRUE(last.setCookies().empty());
    }
  }
}

// A code that is not six digits is refused with 400 wherever a TOTP code is taken, before it is
// compared: neither the sign-in limits nor the challenge count it. Surrounding blanks are trimmed
// first, so a padded code is judged as the code.
TEST_P(MFAChallengeLifecycleTest, MalformedCodesAreRefusedAndNotCounted) {
  const store::User enrolling = account("enrolling");
  const std::string token = challengeByLogin(enrolling);
  const std::string pendingSecret = provisioned(token);
  const store::User on = account("on", crypto::generateTOTPKey("i", "a")->secret);
  const std::string secondStep = challengeByLogin(on);

  struct Endpoint {
    const char* name;
    const store::User* user;
    std::function<web::Response(const std::string& code)> send;
    Json emptyReply;  // the reply to an empty code
  };
  const Json codeRequired = errorReply("mfa_code_required", "totp code is required");
  const Endpoint endpoints[] = {
      {"enrolment verification", &enrolling,
       [&](const std::string& code) { return verify(token, code); }, codeRequired},
      {"second-step verification", &on,
       [&](const std::string& code) { return verify(secondStep, code); }, codeRequired},
      {"login with password", &on,
       [&](const std::string& code) {
         return login({{"identifier", on.Name}, {"password", kPassword}, {"totpCode", code}});
       },
       codeRequired},
      {"login with address and code", &on,
       [&](const std::string& code) {
         return login({{"identifier", on.Email}, {"totpCode", code}});
       },
       errorReply("missing_credentials", "totp code is required")},
  };
  const char* malformed[] = {"12345",  "1234567",      "12a456",      "12 456",
                             "+12345", "１２３４５６", "123456789012"};
  const Json notSixDigits = errorReply("invalid_mfa_code", "totp code must be 6 digits");
  for (const Endpoint& e : endpoints) {
    SCOPED_TRACE(e.name);
    for (const std::string code : malformed) {
      SCOPED_TRACE(code);
      const auto res = e.send(code);
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_EQ(json(res), notSixDigits);
      EXPECT_TRUE(res.setCookies().empty());
    }
    for (const std::string code : {"", "   "}) {
      const auto res = e.send(code);
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_EQ(json(res)["error"], e.emptyReply["error"]);
      EXPECT_EQ(json(res)["message"], e.emptyReply["message"]);
    }
    EXPECT_EQ(accountFailures(*e.user), 0);
    EXPECT_EQ(clientFailures(), 0);
  }
  EXPECT_EQ(h->lookupMFAChallenge(token)->failedAttempts, 0);
  EXPECT_EQ(h->lookupMFAChallenge(secondStep)->failedAttempts, 0);

  // Six digits with blanks around are a code: a wrong one counts, a right one signs in.
  const auto miss = verify(secondStep, " " + missOf(on.MFATOTPSecret) + " ");
  EXPECT_EQ(miss.status, 401) << miss.body;
  EXPECT_EQ(json(miss), errorReply("invalid_mfa_code", "invalid totp code"));
  EXPECT_EQ(accountFailures(on), 1);
  EXPECT_EQ(clientFailures(), 1);
  EXPECT_EQ(h->lookupMFAChallenge(secondStep)->failedAttempts, 1);
  EXPECT_EQ(verify(token, "\t" + codeOf(pendingSecret) + " ").status, 200);
}

// The second step of a sign-in with TOTP on stands for the password alone: its token shows what
// the account's name would show, and gives no session and no new secret.
TEST_P(MFAChallengeLifecycleTest, ASecondStepTokenIsNoSession) {
  const store::User on = account("on", crypto::generateTOTPKey("i", "a")->secret);
  const auto res = loginWithPassword(on);
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(res.setCookies().empty());
  const Json reply = json(res);
  EXPECT_EQ(reply["error"], "mfa_code_required");
  EXPECT_FALSE(reply.contains("token"));
  const std::string token = reply.value("mfaToken", "");
  ASSERT_EQ(token.size(), 64u);

  const auto shown = status(token);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_FALSE(json(shown).contains("user"));
  EXPECT_EQ(json(shown)["enabled"], true);
  const auto byName = send("GET", "/api/auth/mfa/status?identifier=" + on.Name, "");
  EXPECT_EQ(json(shown), json(byName));

  EXPECT_EQ(json(provision(token)),
            errorReply("mfa_already_enabled", "mfa already enabled for this account"));
  EXPECT_FALSE(h->lookupSession(token).has_value());
  const auto signedIn = verify(token, codeOf(on.MFATOTPSecret));
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  EXPECT_TRUE(h->lookupSession(json(signedIn).value("token", "")).has_value());
  // Signing in changes nothing about the factor.
  EXPECT_EQ(stored(on).MFAConfirmedAt, on.MFAConfirmedAt);
  EXPECT_EQ(verify(token, codeOf(on.MFATOTPSecret)).status, 401);
}

}  // namespace
}  // namespace havrel::api
