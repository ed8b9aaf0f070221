// memoryStore under many threads: writers and readers race on a small set of names, e-mails,
// session tokens and external ids so that conflicts, renames and deletes interleave; afterwards,
// and continuously while they run, every index invariant must hold.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "store/memory_store.h"
#include "store/store_contract_fixture.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kOpsPerThread = 3000;
constexpr int kNames = 12;
constexpr int kEmails = 8;
constexpr int kTokens = 16;

class Worker {
 public:
  Worker(memoryStore& store, core::ManualClock& clock, unsigned seed)
      : store_(store), clock_(clock), rng_(seed) {}

  void run() {
    for (int i = 0; i < kOpsPerThread; ++i) step();
  }

  std::vector<std::string> failures;
  int64_t writes = 0;  // successful creates, updates and deletes of users
  int64_t reads = 0;   // successful user look-ups

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // One of a few names, in a random letter case and sometimes padded.
  std::string name() {
    std::string out = "user" + std::to_string(pick(kNames));
    if (pick(2) == 0) out[0] = 'U';
    if (pick(3) == 0) out = " " + out + "\t";
    return out;
  }
  // One of a few e-mail addresses, in a random letter case and sometimes padded, or none.
  std::string email() {
    const int n = pick(kEmails + 2);
    if (n >= kEmails) return "";
    std::string out = "mail" + std::to_string(n) + "@example.com";
    if (pick(2) == 0) out = "MAIL" + out.substr(4);
    if (pick(3) == 0) out = "  " + out;
    return out;
  }
  std::string token() { return "token-" + std::to_string(pick(kTokens)); }

  void fail(const std::string& what) { failures.push_back(what); }
  void expectOneOf(const core::Error& err, std::initializer_list<const core::Error*> allowed,
                   const char* op) {
    for (const core::Error* e : allowed) {
      if (core::Is(err, *e)) return;
    }
    fail(std::string(op) + " failed unexpectedly: " + err.message());
  }

  // A user found by a random name, or nothing.
  std::optional<User> someUser() {
    auto user = store_.GetUserByName(ctx_, name());
    if (!user) return std::nullopt;
    return *user;
  }

  void step() {
    switch (pick(9)) {
      case 0: {
        User user;
        user.Name = name();
        user.Email = email();
        user.Groups = {"User"};
        if (const auto r = store_.CreateUser(ctx_, user); r) {
          ++writes;
        } else {
          expectOneOf(r.error(), {&ErrEmailExists, &ErrNameExists}, "CreateUser");
        }
        break;
      }
      case 1:
      case 2: {
        auto user = someUser();
        if (!user) break;
        if (pick(2) == 0) user->Name = name();
        if (pick(2) == 0) user->Email = email();
        user->Groups.push_back("g" + std::to_string(pick(3)));
        user->UpdatedAt = {};
        if (const auto r = store_.UpdateUser(ctx_, *user); r) {
          ++writes;
        } else {
          expectOneOf(r.error(), {&ErrUserNotFound, &ErrNameExists, &ErrEmailExists}, "UpdateUser");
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
        }
        const std::string address = core::normalizeEmail(email());
        if (const auto byEmail = store_.GetUserByEmail(ctx_, address); byEmail) {
          ++reads;
          if (address.empty() || byEmail->Email != address) {
            fail("GetUserByEmail(" + address + ") returned " + byEmail->Email);
          }
        }
        break;
      }
      case 4: {
        if (pick(4) != 0) break;  // deletes are rarer, so the store does not stay empty
        if (const auto user = someUser()) {
          if (store_.DeleteUser(ctx_, user->ID)) ++writes;
        }
        break;
      }
      case 5: {
        const std::string t = token();
        const core::Time expiry = clock_.now() + core::Duration(pick(3) * 1ms);
        if (!store_.CreateSession(ctx_, t, "user-" + t, expiry)) fail("CreateSession failed");
        if (pick(4) == 0) clock_.advance(1ms);
        if (pick(3) == 0) (void)store_.DeleteSession(ctx_, token());
        if (pick(5) == 0) (void)store_.DeleteSessionsByUser(ctx_, "user-" + token(), token());
        break;
      }
      case 6: {
        const std::string t = token();
        if (const auto s = store_.GetSession(ctx_, t); s) {
          if (s->UserID != "user-" + t) fail("session " + t + " belongs to " + s->UserID);
        } else if (!core::Is(s.error(), ErrSessionNotFound)) {
          fail("GetSession failed unexpectedly: " + s.error().message());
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
        for (size_t i = 1; i < users->size(); ++i) {
          if ((*users)[i].CreatedAt < (*users)[i - 1].CreatedAt) fail("ListUsers out of order");
        }
        if (!users->empty()) {
          const auto subs = store_.ListSubscriptionsByUser(ctx_, users->front().ID);
          if (!subs) fail("ListSubscriptionsByUser failed: " + subs.error().message());
        }
        break;
      }
    }
  }

  memoryStore& store_;
  core::ManualClock& clock_;
  std::mt19937 rng_;
  const core::Context ctx_ = core::Context::background();
};

using MemoryStoreConcurrencyTest = MemoryStoreFixture;

TEST_F(MemoryStoreConcurrencyTest, IndexesStayConsistentUnderConcurrentUse) {
  std::vector<Worker> workers;
  workers.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) workers.emplace_back(*store_, *clock_, 1000 + i);

  // Every completed operation must leave the store consistent, so the check also runs while the
  // workers do.
  std::atomic<bool> done{false};
  std::vector<std::string> seenWhileRunning;
  int checksWhileRunning = 0;
  std::thread checker([&] {
    while (!done.load()) {
      for (std::string& v : store_->checkInvariants()) seenWhileRunning.push_back(std::move(v));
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

  expectConsistent();
  // The same, seen through the public operations.
  const auto users = store_->ListUsers(ctx_);
  ASSERT_TRUE(users.has_value());
  EXPECT_LE(users->size(), static_cast<size_t>(kNames));
  for (const User& user : *users) {
    SCOPED_TRACE(user.Name);
    EXPECT_EQ(store_->GetUserByName(ctx_, user.Name).value().ID, user.ID);
    EXPECT_EQ(store_->GetUserByID(ctx_, user.ID).value().ID, user.ID);
    if (!user.Email.empty()) {
      EXPECT_EQ(store_->GetUserByEmail(ctx_, user.Email).value().ID, user.ID);
    }
  }
}

}  // namespace
}  // namespace havrel::store
