/*
 * Exercises the life of an MFA challenge inside the handler: creation, refresh, expiry, removal,
 * and the count of wrong codes that leads to a lock. Challenges are addressed by token and changed
 * through an update callback, and the tests read them back by look-up or by counting the stored
 * entries. Time comes from the fixture's clock, so expiry and lock ends are checked to the
 * instant. The last tests change the same challenges from several threads, and rely on each update
 * being applied as one indivisible step.
 */
#include "api/mfa.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/views.h"
#include "api_fixture.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;

class MFAChallengeTest : public APITest {
 protected:
  // Records one wrong code now, as verification does.
  std::optional<mfaChallenge> fail(const std::string& token, const std::string& userID) {
    const core::Time t = clock->now();
    const core::Duration ttl = h->effectiveMFAChallengeTTL();
    // The attempt is recorded inside the update callback, so reading and raising the count belong
    // to one update. The result is empty when the challenge is gone or has just been discarded.
    return h->updateMFAChallenge(token, [&](mfaChallenge& ch) {
      return recordFailedMFAAttempt(ch, userID, t, clock->now(), ttl);
    });
  }
};

// Attempts one to four only raise the count. The fifth starts the lock and sets the count back to
// zero, which is why the first wrong code after the lock counts as 1 and not as 6.
TEST_F(MFAChallengeTest, FifthWrongCodeLocksForFiveMinutes) {
  auto token = h->createMFAChallenge("u-1");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 64u);
  for (int i = 1; i <= 4; ++i) {
    auto ch = fail(*token, "u-1");
    ASSERT_TRUE(ch.has_value());
    EXPECT_EQ(ch->failedAttempts, i);
    EXPECT_TRUE(ch->lockedUntil.isZero());
  }
  const core::Time lockedAt = clock->now();
  auto locked = fail(*token, "u-1");
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->failedAttempts, 0);
  EXPECT_EQ(locked->lockedUntil, lockedAt + 5min);
  // The user has no MFA data of its own, so the lock shown in the state comes from the challenge
  // alone.
  const store::User user{.ID = "u-1"};
  EXPECT_TRUE(buildMFAState(user, &*locked, clock->now()).contains("totpLockedUntil"));

  // Attempts during the lock are not counted and do not extend it.
  clock->advance(4min);
  auto during = fail(*token, "u-1");
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->failedAttempts, 0);
  EXPECT_EQ(during->lockedUntil, lockedAt + 5min);

  // The lock ends exactly five minutes after it began; counting starts again.
  clock->set(lockedAt + 5min);
  EXPECT_FALSE(buildMFAState(user, &*during, clock->now()).contains("totpLockedUntil"));
  auto after = fail(*token, "u-1");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->failedAttempts, 1);
}

TEST_F(MFAChallengeTest, AnotherUsersAttemptDiscardsTheChallenge) {
  auto token = h->createMFAChallenge("u-1");
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(fail(*token, "u-2").has_value());
  EXPECT_FALSE(h->lookupMFAChallenge(*token).has_value());
  // A failed look-up alone could mean that the entry is merely hidden; the count shows that it was
  // really deleted.
  EXPECT_EQ(pendingCount(kMFAChallengeTable), 0);
}

// Refreshing every four minutes keeps a ten-minute challenge alive well past its first expiry,
// while its untouched twin from the same user dies. Each token has its own lifetime.
TEST_F(MFAChallengeTest, IdleChallengesDieAndRefreshedOnesLiveOn) {
  auto idle = h->createMFAChallenge("u-1");
  auto busy = h->createMFAChallenge("u-1");
  ASSERT_TRUE(idle && busy);
  for (int i = 0; i < 10; ++i) {  // 40 minutes, touched every 4
    clock->advance(4min);
    ASSERT_TRUE(h->refreshMFAChallenge(*busy).has_value()) << "refresh " << i;
  }
  EXPECT_FALSE(h->lookupMFAChallenge(*idle).has_value());
  EXPECT_EQ(pendingCount(kMFAChallengeTable), 1);  // the look-up that found it dead deleted it
  EXPECT_TRUE(h->lookupMFAChallenge(*busy).has_value());

  // Alive at the instant of expiry, dead just after.
  auto edge = h->createMFAChallenge("u-3");
  ASSERT_TRUE(edge.has_value());
  clock->advance(10min);
  EXPECT_TRUE(h->lookupMFAChallenge(*edge).has_value());
  // The look-up just before succeeded at the last valid instant. If looking up extended the
  // lifetime as refreshing does, the challenge would still be alive now.
  clock->advance(1ns);
  EXPECT_FALSE(h->lookupMFAChallenge(*edge).has_value());
}

TEST_F(MFAChallengeTest, TTLFallsBackToTenMinutes) {
  // A negative lifetime is treated as not configured; taken literally, it would make each
  // challenge expire before it could be used.
  build({WithMFAChallengeTTL(-1s)});
  EXPECT_EQ(h->effectiveMFAChallengeTTL(), 10min);
  build({WithMFAChallengeTTL(2min)});
  EXPECT_EQ(h->effectiveMFAChallengeTTL(), 2min);
  auto token = h->createMFAChallenge("u");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(h->lookupMFAChallenge(*token)->expiresAt, clock->now() + 2min);
}

TEST_F(MFAChallengeTest, RemovalByTokenAndByUser) {
  auto a1 = h->createMFAChallenge("a");
  auto a2 = h->createMFAChallenge("a");
  auto b = h->createMFAChallenge("b");
  ASSERT_TRUE(a1 && a2 && b);
  // An empty user ID must match nothing, so all three challenges remain.
  h->removeMFAChallengesForUser("");
  EXPECT_EQ(pendingCount(kMFAChallengeTable), 3);
  h->removeMFAChallengesForUser("a");
  EXPECT_FALSE(h->lookupMFAChallenge(*a1).has_value());
  EXPECT_FALSE(h->lookupMFAChallenge(*a2).has_value());
  EXPECT_TRUE(h->lookupMFAChallenge(*b).has_value());
  h->removeMFAChallenge(*b);
  // Removing an unknown token is harmless, so callers need not check first whether the challenge
  // still exists.
  h->removeMFAChallenge("never issued");
  EXPECT_EQ(pendingCount(kMFAChallengeTable), 0);
}

TEST_F(MFAChallengeTest, ClearKeepsOwnerAndExpiry) {
  // Every field is filled, so the comparison below notices any one that is wrongly kept. Owner and
  // expiry must stay, or the token would no longer lead to its user.
  mfaChallenge ch{.userID = "u",
                  .expiresAt = clock->now(),
                  .totpSecret = "S",
                  .totpIssuer = "I",
                  .totpAccount = "A",
                  .totpIssuedAt = clock->now(),
                  .failedAttempts = 3,
                  .lockedUntil = clock->now()};
  clearMFAChallenge(&ch);
  EXPECT_EQ(ch, (mfaChallenge{.userID = "u", .expiresAt = clock->now()}));
  // A null pointer is accepted and ignored; the test passes by not crashing.
  clearMFAChallenge(nullptr);
}

// Many threads recording wrong codes on one challenge end where one thread would. The clock does
// not move, so the fifth attempt locks and every later one falls inside the lock.
TEST_F(MFAChallengeTest, ConcurrentFailuresEndLikeSequentialOnes) {
  struct Case {
    int threads;
    int each;
    int64_t failedAttempts;
    bool locked;
  };
  // Four attempts stay below the limit and are all counted. With 8 threads of 3 there are 24: the
  // fifth locks and resets the count, and the other 19 leave no trace. Five attempts hit the limit
  // exactly.
  const Case cases[] = {{4, 1, 4, false}, {8, 3, 0, true}, {5, 1, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads * c.each);
    auto token = h->createMFAChallenge("u-1");
    ASSERT_TRUE(token.has_value());
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < c.each; ++i) fail(*token, "u-1");
      });
    }
    // The threads use the token and the case by reference, so they must end before this round's
    // variables do. Joining also makes the final look-up see every attempt.
    for (auto& th : threads) th.join();
    const auto ch = h->lookupMFAChallenge(*token);
    ASSERT_TRUE(ch.has_value());
    EXPECT_EQ(ch->failedAttempts, c.failedAttempts);
    EXPECT_EQ(ch->lockedUntil, c.locked ? clock->now() + 5min : core::Time{});
  }
}

TEST_F(MFAChallengeTest, ConcurrentFailuresBelowTheLimitAreAllCounted) {
  build({WithMFAChallengeTTL(1h)});
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) {
    auto token = h->createMFAChallenge("u");
    ASSERT_TRUE(token.has_value());
    tokens.push_back(*token);
  }
  // Four threads each put one wrong code on every challenge, interleaved.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      // Each thread starts at a different challenge and visits all four once: thread 1 takes 1, 2,
      // 3, 0. Every challenge thus gets one attempt from each thread, 4 in all, one short of the
      // lock.
      for (int round = 0; round < 4; ++round) fail(tokens[(t + round) % 4], "u");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& token : tokens) {
    const auto ch = h->lookupMFAChallenge(token);
    ASSERT_TRUE(ch.has_value());
    EXPECT_EQ(ch->failedAttempts, 4);  // each challenge got exactly four attempts, none lost
    EXPECT_TRUE(ch->lockedUntil.isZero());
  }
}

}  // namespace
}  // namespace havrel::api
