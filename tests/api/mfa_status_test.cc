/*
 * Checks what GET /api/auth/mfa/status answers: whose second factor it reports, how much it shows
 * and when it refuses. The caller is identified by a session first, then by a challenge token, and
 * last by a name or address in the query; only a session or token adds a user object to the reply.
 * The fixture stores one user with no second factor and one with a pending secret, so the pending
 * flag tells whose state came back. Tests change challenges directly through the handler, move the
 * fixture's clock, and then send requests through the router to see the effect.
 */
#include <gtest/gtest.h>

#include "api/mfa.h"
#include "api_fixture.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

class MFAStatusTest : public APITest {
 protected:
  void SetUp() override {
    // The store and clock used below belong to the base fixture, so its set-up has to come before
    // the seeding.
    APITest::SetUp();
    alice = seedUser("alice", "alice@example.com");
    bob = seedUser("bob", "bob@example.com");
    // Bob has a stored but unconfirmed secret.
    bob.MFATOTPSecret = "JBFHX9CSUMMI2IFV";
    bob.MFASecretIssuedAt = clock->now() - 1h;
    // The edits above touch only the fixture's own object; requests read the store, so without
    // this write Bob would look just like Alice.
    ASSERT_TRUE(st->UpdateUser(core::Context::background(), bob).has_value());
  }

  store::User alice, bob;
};

// A reply to a bare identifier has no user ID, so there the pending flag is the only sign of which
// account was found. BOB and a padded address both lead to Bob: case in a name and blanks around
// an address do not matter. The Authorization header works with or without the Bearer prefix and
// may also carry a challenge token.
TEST_F(MFAStatusTest, IdentifiesTheSubjectInOrder) {
  const std::string aliceSession = sessionFor(alice);
  const std::string staleSession = sessionFor(alice);
  // The token string outlives its session, which gives the table a token that was once valid and
  // must now count as no credential at all.
  ASSERT_TRUE(st->DeleteSession(core::Context::background(), staleSession).has_value());
  const std::string aliceChallenge = challengeFor(alice);
  const std::string bobChallenge = challengeFor(bob);

  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    int status;
    std::string subject;  // ID answered for, or the error code
    // True only where a session or challenge token identifies the caller; naming an account in the
    // query must not reveal its user object.
    bool withUser;
  };
  const std::vector<Case> cases = {
      {"identifier only", "/api/auth/mfa/status?identifier=BOB", {}, 200, bob.ID, false},
      {"email only", "/api/auth/mfa/status?email=%20bob@example.com%20", {}, 200, bob.ID, false},
      {"identifier by address",
       "/api/auth/mfa/status?identifier=alice@example.com",
       {},
       200,
       alice.ID,
       false},
      {"session",
       "/api/auth/mfa/status",
       {{"Authorization", "Bearer " + aliceSession}},
       200,
       alice.ID,
       true},
      {"mfa token in query", "/api/auth/mfa/status?token=" + bobChallenge, {}, 200, bob.ID, true},
      {"mfa token in header",
       "/api/auth/mfa/status",
       {{"x-mfa-token", " " + bobChallenge + " "}},
       200,
       bob.ID,
       true},
      {"mfa token as bearer",
       "/api/auth/mfa/status",
       {{"Authorization", "Bearer " + aliceChallenge}},
       200,
       alice.ID,
       true},
      {"session wins over identifier",
       "/api/auth/mfa/status?identifier=bob",
       {{"Authorization", aliceSession}},
       200,
       alice.ID,
       true},
      {"unknown token falls back to identifier",
       "/api/auth/mfa/status?token=nope&identifier=bob",
       {},
       200,
       bob.ID,
       false},
      {"stale session alone",
       "/api/auth/mfa/status",
       {{"Authorization", staleSession}},
       401,
       "mfa_token_required",
       false},
      {"nothing", "/api/auth/mfa/status", {}, 401, "mfa_token_required", false},
      {"unknown identifier",
       "/api/auth/mfa/status?identifier=nobody",
       {},
       404,
       "user_not_found",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const web::Response res = call("GET", c.target, c.headers);
    ASSERT_EQ(res.status, c.status) << res.body;
    const auto body = json(res);
    if (c.status != 200) {
      EXPECT_EQ(body["error"], c.subject);
      // Exactly two members, the code and the message, so a refusal carries no MFA state along
      // with it.
      EXPECT_EQ(body.size(), 2u);
      continue;
    }
    EXPECT_EQ(body.contains("user"), c.withUser);
    if (c.withUser) {
      EXPECT_EQ(body["user"]["id"], c.subject);
    }
    EXPECT_EQ(body["enabled"], false);
    // Each successful case answers for one of the two seeded users, so whoever is not Bob is
    // Alice, who has no secret and therefore no issue time.
    const bool isBob = c.subject == bob.ID;
    EXPECT_EQ(body["mfa"]["totpPending"], isBob);
    EXPECT_EQ(body["mfa"].contains("totpSecretIssuedAt"), isBob);
  }
}

// Whole objects are compared, so an added member fails the test just as a changed text does.
TEST_F(MFAStatusTest, MessagesOfTheRefusals) {
  EXPECT_EQ(json(call("GET", "/api/auth/mfa/status")),
            (nlohmann::json{{"error", "mfa_token_required"},
                            {"message", "valid session or mfa token is required"}}));
  EXPECT_EQ(json(call("GET", "/api/auth/mfa/status?identifier=nobody")),
            (nlohmann::json{{"error", "user_not_found"}, {"message", "user not found"}}));
}

TEST_F(MFAStatusTest, StoreFailuresAnswer500) {
  const std::string session = sessionFor(alice);
  const std::string challenge = challengeFor(bob);
  struct Case {
    const char* name;
    const char* operation;
    std::string target;
    Headers headers;
  };
  const Case cases[] = {
      {"session user", "GetUserByID", "/api/auth/mfa/status", {{"Authorization", session}}},
      {"challenge user", "GetUserByID", "/api/auth/mfa/status?token=" + challenge, {}},
      {"identifier", "GetUserByName", "/api/auth/mfa/status?identifier=bob", {}},
      {"identifier by e-mail", "GetUserByEmail", "/api/auth/mfa/status?identifier=x@y.z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure is armed only after the session and challenge exist, and healed before the
    // checks, so each case meets its own failing operation and no other.
    failing->fail(c.operation);
    const web::Response res = call("GET", c.target, c.headers);
    failing->heal();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res), (nlohmann::json{{"error", "mfa_status_failed"},
                                         {"message", "failed to load user for status"}}));
  }
}

// The session decides the subject, yet the token sent with it is still refreshed. With the default
// lifetime of ten minutes the challenge would end at minute 10; the request at minute 9 moves that
// to minute 19, so it is still there at minute 18.
TEST_F(MFAStatusTest, SessionWithAnotherUsersTokenIgnoresButExtendsTheChallenge) {
  const std::string session = sessionFor(alice);
  const std::string bobChallenge = challengeFor(bob);
  h->updateMFAChallenge(bobChallenge, [&](mfaChallenge& ch) {
    // This pending secret would turn totpPending true in the reply if the challenge were mixed
    // into Alice's state.
    ch.totpSecret = "PENDING";
    ch.totpIssuedAt = clock->now();
    return true;
  });
  clock->advance(9min);
  const web::Response res =
      call("GET", "/api/auth/mfa/status?token=" + bobChallenge, {{"Authorization", session}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json(res)["user"]["id"], alice.ID);
  EXPECT_EQ(json(res)["mfa"]["totpPending"], false);  // no challenge data of Bob's
  // Bob's challenge was refreshed: alive 9 minutes after the status query.
  clock->advance(9min);
  EXPECT_TRUE(h->lookupMFAChallenge(bobChallenge).has_value());
}

// Alice has no stored secret, so the pending flag seen here can come only from the challenge. The
// reply gives the same state twice, at the top level and inside the user object, and the two must
// agree.
TEST_F(MFAStatusTest, ChallengeStateAndLockShowWithTheToken) {
  const std::string token = challengeFor(alice);
  h->updateMFAChallenge(token, [&](mfaChallenge& ch) {
    ch.totpSecret = "PENDING";
    ch.totpIssuedAt = clock->now();
    return true;
  });
  auto body = json(call("GET", "/api/auth/mfa/status?token=" + token));
  EXPECT_EQ(body["mfa"]["totpPending"], true);
  EXPECT_EQ(body["user"]["mfa"], body["mfa"]);
  EXPECT_FALSE(body["mfa"].contains("totpLockedUntil"));

  // Five wrong codes are recorded straight on the challenge, all at one instant; the fifth sets
  // the lock.
  for (int i = 0; i < 5; ++i) {
    const core::Time t = clock->now();
    h->updateMFAChallenge(token, [&](mfaChallenge& ch) {
      return recordFailedMFAAttempt(ch, alice.ID, t, t, h->effectiveMFAChallengeTTL());
    });
  }
  body = json(call("GET", "/api/auth/mfa/status?token=" + token));
  EXPECT_EQ(body["mfa"]["totpLockedUntil"], core::formatRFC3339Nano(clock->now() + 5min));
  // The lock's end is exclusive: at exactly five minutes the field is gone. The challenge itself
  // lives longer than that, so the token still identifies Alice.
  clock->advance(5min);
  body = json(call("GET", "/api/auth/mfa/status?token=" + token));
  EXPECT_FALSE(body["mfa"].contains("totpLockedUntil"));
}

// A look-up by name or address tells anyone whether an account exists and has a second factor,
// so each client has a limited number of them; found or not, each counts. A session or an MFA
// token shows only its own account and is not counted.
TEST_F(MFAStatusTest, LookUpsByIdentifierAreLimitedPerClient) {
  // The limit is read from the defaults instead of being written out, so the test follows a change
  // of the count or the window.
  const Limit limit = RateLimits{}.mfaStatusPerClient;
  ASSERT_GT(limit.count, 0);
  const std::string session = sessionFor(alice);
  // Requests are built by hand here because the limit depends on the remote address, which each
  // case has to choose.
  const auto ask = [&](const std::string& query, const char* client, Headers headers = {}) {
    web::Request req{
        .method = "GET", .target = "/api/auth/mfa/status" + query, .remoteAddress = client};
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return router->serve(req);
  };
  for (int64_t i = 0; i < limit.count; ++i) {
    // Even rounds ask for an unknown name and get 404, odd rounds ask for Bob and get 200; both
    // kinds must use up the allowance.
    const auto res = ask(i % 2 ? "?identifier=bob" : "?identifier=ghost", "203.0.113.1:1");
    ASSERT_EQ(res.status, i % 2 ? 200 : 404) << i << " " << res.body;
  }
  struct Case {
    const char* name;
    std::string query;
    const char* client;
    Headers headers;
    int status;
  };
  // Ports 1 and 2 of the same address share one allowance, so a new connection does not bring a
  // fresh one. The session case also sends an identifier, which must not make it count as a
  // look-up.
  const Case cases[] = {
      {"the next look-up from that client", "?identifier=bob", "203.0.113.1:2", {}, 429},
      {"an unknown name too", "?identifier=ghost", "203.0.113.1:1", {}, 429},
      {"another client", "?identifier=bob", "203.0.113.2:1", {}, 200},
      {"a session from the limited client",
       "?identifier=bob",
       "203.0.113.1:1",
       {{"Authorization", "Bearer " + session}},
       200},
      {"an MFA token from the limited client",
       "?token=" + challengeFor(bob),
       "203.0.113.1:1",
       {},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = ask(c.query, c.client, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 429) {
      EXPECT_EQ(json(res), errorReply("too_many_requests", "too many requests, try again later"));
      EXPECT_EQ(res.headers.get("Retry-After"), "60");
    }
  }
  // One nanosecond past the window, so the result does not hang on how the boundary instant itself
  // is treated.
  clock->advance(limit.window + 1ns);
  EXPECT_EQ(ask("?identifier=bob", "203.0.113.1:1").status, 200);
}

// With the rate limits off, look-ups are not limited.
TEST_F(MFAStatusTest, LookUpsAreNotLimitedWithRateLimitsOff) {
  // Only the switch is turned off; the per-client count keeps its default and must then have no
  // effect. Users seeded earlier are still found after the rebuild.
  build({WithRateLimits(RateLimits{.enabled = false})});
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(call("GET", "/api/auth/mfa/status?identifier=bob").status, 200) << i;
  }
}

}  // namespace
}  // namespace havrel::api
