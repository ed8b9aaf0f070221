// The Store contract under many threads: writers and readers race on a small set of names,
// e-mails, feed digests, session tokens and external ids so that conflicts, renames and deletes
// interleave. While they run, every list of users must be sound (and the memory store's own
// consistency check must pass); afterwards every look-up must agree with every other.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "store/store_contract_fixture.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kNames = 12;
constexpr int kEmails = 8;
constexpr int kTokens = 16;
constexpr int kFeedDigests = 6;

std::string poolName(int i) { return "user" + std::to_string(i); }
std::string poolEmail(int i) { return "mail" + std::to_string(i) + "@example.com"; }
std::string poolToken(int i) { return "token-" + std::to_string(i); }
std::string poolFeedDigest(int i) { return "feed-digest-" + std::to_string(i); }
// Each token is only ever given to one user.
std::string ownerOf(const std::string& token) { return "user-" + token; }

class Worker {
 public:
  Worker(Store& store, core::ManualClock& clock, int ops, unsigned seed)
      : store_(store), clock_(clock), ops_(ops), rng_(seed) {}

  void run() {
    for (int i = 0; i < ops_; ++i) step();
  }

  std::vector<std::string> failures;
  int64_t writes = 0;  // successful creates, updates and deletes of users
  int64_t reads = 0;   // successful user look-ups

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // One of a few names, in a random letter case and sometimes padded.
  std::string name() {
    std::string out = poolName(pick(kNames));
    if (pick(2) == 0) out[0] = 'U';
    if (pick(3) == 0) out = " " + out + "\t";
    return out;
  }
  // One of a few e-mail addresses, in a random letter case and sometimes padded, or none.
  std::string email() {
    const int n = pick(kEmails + 2);
    if (n >= kEmails) return "";
    std::string out = poolEmail(n);
    if (pick(2) == 0) out = "MAIL" + out.substr(4);
    if (pick(3) == 0) out = "  " + out;
    return out;
  }
  std::string token() { return poolToken(pick(kTokens)); }
  // One of a few feed digests, or none.
  std::string feedDigest() {
    const int n = pick(kFeedDigests + 2);
    return n >= kFeedDigests ? "" : poolFeedDigest(n);
  }

  void fail(const std::string& what) { failures.push_back(what); }
  void expectOneOf(const core::Error& err, std::initializer_list<const core::Error*> allowed,
                   const char* op) {
    for (const core::Error* e : allowed) {
      if (core::Is(err, *e)) return;
    }
    fail(std::string(op) + " failed unexpectedly: " + err.message());
  }
  // As expectOneOf, also allowing a feed digest another user holds.
  void expectOneOfOrFeedTaken(const core::Error& err,
                              std::initializer_list<const core::Error*> allowed, const char* op) {
    if (core::Is(err, ErrFeedDigestExists)) return;
    expectOneOf(err, allowed, op);
  }

  // A user found by a random name, or nothing.
  std::optional<User> someUser() {
    auto user = store_.GetUserByName(ctx_, name());
    if (!user) {
      expectOneOf(user.error(), {&ErrUserNotFound}, "GetUserByName");
      return std::nullopt;
    }
    return *user;
  }

  void step() {
    switch (pick(9)) {
      case 0: {
        User user;
        user.Name = name();
        user.Email = email();
        user.Groups = {"User"};
        user.FeedDigest = feedDigest();
        if (const auto r = store_.CreateUser(ctx_, user); r) {
          ++writes;
        } else {
          expectOneOfOrFeedTaken(r.error(), {&ErrEmailExists, &ErrNameExists}, "CreateUser");
        }
        break;
      }
      case 1:
      case 2: {
        auto user = someUser();
        if (!user) break;
        if (pick(2) == 0) user->Name = name();
        if (pick(2) == 0) user->Email = email();
        if (pick(2) == 0) {
          user->FeedDigest = feedDigest();
          ++user->FeedRotation;
        }
        user->Groups.push_back("g" + std::to_string(pick(3)));
        user->UpdatedAt = {};
        if (const auto r = store_.UpdateUser(ctx_, *user); r) {
          ++writes;
        } else {
          // Another worker may have written the user between the read and this write.
          expectOneOfOrFeedTaken(
              r.error(), {&ErrUserNotFound, &ErrUserChanged, &ErrNameExists, &ErrEmailExists},
              "UpdateUser");
        }
        break;
      }
      case 3: {
        const std::string query = name();
        if (const auto byName = store_.GetUserByName(ctx_, query); byName) {
          ++reads;
          if (!core::equalFold(byName->Name, core::trimSpace(query))) {
            fail("GetUserByName(" + query + ") returned " + byName->Name);
          }
          if (const auto byID = store_.GetUserByID(ctx_, byName->ID);
              byID && byID->ID != byName->ID) {
            fail("GetUserByID returned another user");
          }
        } else {
          expectOneOf(byName.error(), {&ErrUserNotFound}, "GetUserByName");
        }
        const std::string address = core::normalizeEmail(email());
        if (const auto byEmail = store_.GetUserByEmail(ctx_, address); byEmail) {
          ++reads;
          if (address.empty() || byEmail->Email != address) {
            fail("GetUserByEmail(" + address + ") returned " + byEmail->Email);
          }
        } else {
          expectOneOf(byEmail.error(), {&ErrUserNotFound}, "GetUserByEmail");
        }
        const std::string digest = feedDigest();
        if (const auto byFeed = store_.GetUserByFeedDigest(ctx_, digest); byFeed) {
          ++reads;
          if (digest.empty() || byFeed->FeedDigest != digest) {
            fail("GetUserByFeedDigest(" + digest + ") returned " + byFeed->FeedDigest);
          }
        } else {
          expectOneOf(byFeed.error(), {&ErrUserNotFound}, "GetUserByFeedDigest");
        }
        break;
      }
      case 4: {
        if (pick(4) != 0) break;  // deletes are rarer, so the store does not stay empty
        if (const auto user = someUser()) {
          if (const auto r = store_.DeleteUser(ctx_, user->ID); r) {
            ++writes;
          } else {
            fail("DeleteUser failed: " + r.error().message());
          }
        }
        break;
      }
      case 5: {
        const std::string t = token();
        const core::Time expiry = clock_.now() + core::Duration(pick(3) * 1ms);
        if (const auto r = store_.CreateSession(ctx_, t, ownerOf(t), expiry); !r) {
          fail("CreateSession failed: " + r.error().message());
        }
        if (pick(4) == 0) clock_.advance(1ms);
        if (pick(3) == 0) {
          if (const auto r = store_.DeleteSession(ctx_, token()); !r) {
            fail("DeleteSession failed: " + r.error().message());
          }
        }
        if (pick(5) == 0) {
          if (const auto r = store_.DeleteSessionsByUser(ctx_, ownerOf(token()), token()); !r) {
            fail("DeleteSessionsByUser failed: " + r.error().message());
          }
        }
        break;
      }
      case 6: {
        const std::string t = token();
        if (const auto s = store_.GetSession(ctx_, t); s) {
          if (s->UserID != ownerOf(t)) fail("session " + t + " belongs to " + s->UserID);
        } else {
          expectOneOf(s.error(), {&ErrSessionNotFound}, "GetSession");
        }
        break;
      }
      case 7: {
        const auto user = someUser();
        if (!user) break;
        Subscription sub;
        sub.UserID = user->ID;
        sub.ExternalID = "ext-" + std::to_string(pick(3));
        sub.Provider = "trial";
        sub.Meta = {{"writer", pick(100)}};
        if (pick(5) == 0) sub.CancelledAt = clock_.now();
        if (const auto r = store_.UpsertSubscription(ctx_, sub); !r) {
          expectOneOf(r.error(), {&ErrUserNotFound}, "UpsertSubscription");
        } else if (sub.UserID != user->ID || sub.ID.empty()) {
          fail("UpsertSubscription wrote back a wrong record");
        }
        break;
      }
      case 8: {
        const auto users = store_.ListUsers(ctx_);
        if (!users) {
          fail("ListUsers failed: " + users.error().message());
          break;
        }
        for (std::string& v : listedUserViolations(*users)) fail("ListUsers: " + v);
        if (!users->empty()) {
          const auto subs = store_.ListSubscriptionsByUser(ctx_, users->front().ID);
          if (!subs) fail("ListSubscriptionsByUser failed: " + subs.error().message());
        }
        break;
      }
    }
  }

  Store& store_;
  core::ManualClock& clock_;
  const int ops_;
  std::mt19937 rng_;
  const core::Context ctx_ = core::Context::background();
};

template <class Factory>
class StoreContractConcurrencyTest : public StoreContractTest<Factory> {};
TYPED_TEST_SUITE(StoreContractConcurrencyTest, StoreTypes, StoreTypeNames);

TYPED_TEST(StoreContractConcurrencyTest, IndexesStayConsistentUnderConcurrentUse) {
  constexpr int kOpsPerThread = TypeParam::kConcurrentOpsPerThread;
  Store& store = *this->store_;
  const core::Context& ctx = this->ctx_;

  std::vector<Worker> workers;
  workers.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back(store, *this->clock_, kOpsPerThread, 1000 + i);
  }

  // Every completed operation must leave the store consistent, so the checks also run while the
  // workers do.
  std::atomic<bool> done{false};
  std::vector<std::string> seenWhileRunning;
  int checksWhileRunning = 0;
  std::thread checker([&] {
    while (!done.load()) {
      if constexpr (TestFixture::kIsMemory) {
        for (std::string& v : this->store_->checkInvariants()) {
          seenWhileRunning.push_back(std::move(v));
        }
      }
      if (const auto users = store.ListUsers(ctx); users) {
        for (std::string& v : listedUserViolations(*users))
          seenWhileRunning.push_back(std::move(v));
      } else {
        seenWhileRunning.push_back("ListUsers failed: " + users.error().message());
      }
      ++checksWhileRunning;
    }
  });
  std::vector<std::thread> threads;
  for (Worker& worker : workers) threads.emplace_back([&worker] { worker.run(); });
  for (std::thread& t : threads) t.join();
  done = true;
  checker.join();

  int64_t writes = 0, reads = 0;
  for (const Worker& worker : workers) {
    for (const std::string& f : worker.failures) ADD_FAILURE() << f;
    writes += worker.writes;
    reads += worker.reads;
  }
  for (const std::string& v : seenWhileRunning) ADD_FAILURE() << "while running: " << v;
  EXPECT_GT(checksWhileRunning, 0);
  // The run must have exercised the store, or it proves nothing.
  EXPECT_GT(writes, kThreads * kOpsPerThread / 20);
  EXPECT_GT(reads, kThreads * kOpsPerThread / 20);

  // Every listed user is found by its ID, name and e-mail (and the memory store's own check).
  this->expectConsistent();
  const auto users = store.ListUsers(ctx);
  ASSERT_TRUE(users.has_value());
  EXPECT_LE(users->size(), static_cast<size_t>(kNames));
  std::map<std::string, User> listed;
  for (const User& user : *users) listed.emplace(user.ID, user);

  // Every name, e-mail and feed digest the workers used leads to a listed user who carries it, and
  // one that leads nowhere belongs to no listed user.
  for (int i = 0; i < kNames; ++i) {
    const std::string name = poolName(i);
    SCOPED_TRACE(name);
    const auto found = store.GetUserByName(ctx, name);
    const auto owner = std::find_if(users->begin(), users->end(),
                                    [&](const User& u) { return core::equalFold(u.Name, name); });
    if (found) {
      ASSERT_TRUE(listed.contains(found->ID)) << "found an unlisted user " << found->ID;
      EXPECT_TRUE(core::equalFold(listed[found->ID].Name, name)) << listed[found->ID].Name;
    } else {
      EXPECT_TRUE(core::Is(found.error(), ErrUserNotFound)) << found.error().message();
      EXPECT_EQ(owner, users->end()) << "listed user " << owner->ID << " is not found by name";
    }
  }
  for (int i = 0; i < kEmails; ++i) {
    const std::string email = poolEmail(i);
    SCOPED_TRACE(email);
    const auto found = store.GetUserByEmail(ctx, email);
    const auto owner =
        std::find_if(users->begin(), users->end(), [&](const User& u) { return u.Email == email; });
    if (found) {
      ASSERT_TRUE(listed.contains(found->ID)) << "found an unlisted user " << found->ID;
      EXPECT_EQ(listed[found->ID].Email, email);
    } else {
      EXPECT_TRUE(core::Is(found.error(), ErrUserNotFound)) << found.error().message();
      EXPECT_EQ(owner, users->end()) << "listed user " << owner->ID << " is not found by e-mail";
    }
  }

  for (int i = 0; i < kFeedDigests; ++i) {
    const std::string digest = poolFeedDigest(i);
    SCOPED_TRACE(digest);
    const auto found = store.GetUserByFeedDigest(ctx, digest);
    const auto owner = std::find_if(users->begin(), users->end(),
                                    [&](const User& u) { return u.FeedDigest == digest; });
    if (found) {
      ASSERT_TRUE(listed.contains(found->ID)) << "found an unlisted user " << found->ID;
      EXPECT_EQ(listed[found->ID].FeedDigest, digest);
    } else {
      EXPECT_TRUE(core::Is(found.error(), ErrUserNotFound)) << found.error().message();
      EXPECT_EQ(owner, users->end()) << "listed user " << owner->ID << " is not found by digest";
    }
  }

  // Each user's subscriptions are that user's, one per external id, newest first.
  for (const User& user : *users) {
    SCOPED_TRACE(user.Name);
    const auto subs = store.ListSubscriptionsByUser(ctx, user.ID);
    ASSERT_TRUE(subs.has_value()) << subs.error().message();
    std::set<std::string> ids, externalIDs;
    for (size_t i = 0; i < subs->size(); ++i) {
      const Subscription& sub = (*subs)[i];
      EXPECT_EQ(sub.UserID, user.ID);
      EXPECT_TRUE(isCanonicalV4(sub.ID)) << sub.ID;
      EXPECT_TRUE(ids.insert(sub.ID).second) << "subscription " << sub.ID << " listed twice";
      EXPECT_TRUE(externalIDs.insert(sub.ExternalID).second) << sub.ExternalID << " listed twice";
      if (i > 0) {
        EXPECT_LE(sub.CreatedAt, (*subs)[i - 1].CreatedAt) << sub.ExternalID;
      }
    }
  }

  // A live session is found under its token and ends with its user's other sessions; the
  // store's record of whose sessions are whose agrees with the sessions themselves.
  for (int i = 0; i < kTokens; ++i) {
    const std::string token = poolToken(i);
    SCOPED_TRACE(token);
    const auto live = store.GetSession(ctx, token);
    if (live) {
      EXPECT_EQ(live->UserID, ownerOf(token));
    } else {
      EXPECT_TRUE(core::Is(live.error(), ErrSessionNotFound)) << live.error().message();
    }
    const auto removed = store.DeleteSessionsByUser(ctx, ownerOf(token), "");
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_LE(*removed, 1);  // the user's only token
    if (live) {
      EXPECT_EQ(*removed, 1);
    }
    const auto after = store.GetSession(ctx, token);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(core::Is(after.error(), ErrSessionNotFound));
  }
}

// Read-modify-write from many threads: each adds its own groups to one user, re-reading whenever
// the store refuses a write made from a stale read. No group may be lost.
TYPED_TEST(StoreContractConcurrencyTest, RetriedUpdatesFromStaleReadsLoseNothing) {
  constexpr int kAdds = 20;
  Store& store = *this->store_;
  const core::Context& ctx = this->ctx_;
  User shared;
  shared.Name = "shared";
  ASSERT_TRUE(store.CreateUser(ctx, shared).has_value());

  std::atomic<int> refusals{0};
  std::vector<std::string> failures(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < kAdds; ++k) {
        for (;;) {
          auto user = store.GetUserByID(ctx, shared.ID);
          if (!user) {
            failures[t] = user.error().message();
            return;
          }
          user->Groups.push_back("g" + std::to_string(t) + "-" + std::to_string(k));
          const auto written = store.UpdateUser(ctx, *user);
          if (written) break;
          if (!core::Is(written.error(), ErrUserChanged)) {
            failures[t] = written.error().message();
            return;
          }
          refusals.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  const User last = store.GetUserByID(ctx, shared.ID).value();
  EXPECT_EQ(last.Groups.size(), static_cast<size_t>(kThreads * kAdds));
  EXPECT_EQ(last.Version, 1 + kThreads * kAdds);
  // How often a write met a newer revision; the refusal itself is pinned down by the user tests.
  this->RecordProperty("refusals", refusals.load());
}

// Creations that race for one proxy UUID: exactly one wins, every other is told why.
TYPED_TEST(StoreContractConcurrencyTest, OneOfManyCreationsWithTheSameProxyUUIDWins) {
  constexpr int kRounds = 10;
  Store& store = *this->store_;
  const core::Context& ctx = this->ctx_;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string uuid = fmt::format("00000000-0000-4000-8000-{:012}", round);
    std::atomic<int> wins{0};
    std::vector<std::string> failures(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        User user;
        user.Name = fmt::format("racer-{}-{}", round, t);
        // Every form names the same UUID.
        user.ProxyUUID = t % 2 == 0 ? uuid : "{" + uuid + "}";
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        const auto created = store.CreateUser(ctx, user);
        if (created) {
          wins.fetch_add(1);
        } else if (!core::Is(created.error(), ErrProxyUUIDExists)) {
          failures[t] = created.error().message();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(wins.load(), 1);
  }
  this->expectConsistent();
}

}  // namespace
}  // namespace havrel::store
