// The Store contract, the cap on one user's sessions: every test runs against each Store
// implementation.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/store_contract_fixture.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

template <class Factory>
class StoreContractSessionCapTest : public StoreContractTest<Factory> {
 protected:
  // How many sessions `userID` holds; ends them all.
  int64_t endAll(const std::string& userID) {
    const auto removed = this->store_->DeleteSessionsByUser(this->ctx_, userID, "");
    EXPECT_TRUE(removed.has_value()) << removed.error().message();
    return removed.value_or(-1);
  }
};
TYPED_TEST_SUITE(StoreContractSessionCapTest, StoreTypes, StoreTypeNames);

// The user holds sessions ending in one second and in one, two and three hours; one more session
// (new, or one of the hour-long ones again) ending in four hours is created under a cap. The
// user's others nearest their end go first, and a token created again is not counted twice;
// another user's sessions are never touched. (The SQLite store also clears expired sessions when
// it creates one, so none is expired here.)
TYPED_TEST(StoreContractSessionCapTest, ANewSessionEndsTheUsersSessionsNearestTheirEndPastTheCap) {
  struct Case {
    const char* name;
    size_t perUser;
    const char* token;
    std::vector<std::string> live;  // of "soon", "a", "b", "c" and "new" afterwards
    int64_t held;
  };
  const Case cases[] = {
      {"no cap", 0, "new", {"soon", "a", "b", "c", "new"}, 5},
      {"below the cap", 5, "new", {"soon", "a", "b", "c", "new"}, 5},
      {"at the cap the nearest end goes", 4, "new", {"a", "b", "c", "new"}, 4},
      {"two under a cap of two", 2, "new", {"c", "new"}, 2},
      {"a cap of one", 1, "new", {"new"}, 1},
      {"a token created again at the cap", 4, "a", {"soon", "a", "b", "c"}, 4},
      {"a token created again past the cap", 2, "b", {"b", "c"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = std::string("user ") + c.name;
    const std::string bystander = std::string("bystander ") + c.name;
    const auto token = [&](std::string_view name) {
      return std::string(c.name) + "/" + std::string(name);
    };
    ASSERT_TRUE(this->store_->CreateSession(this->ctx_, token("soon"), user, kStart + 1s));
    ASSERT_TRUE(this->store_->CreateSession(this->ctx_, token("a"), user, kStart + 1h));
    ASSERT_TRUE(this->store_->CreateSession(this->ctx_, token("b"), user, kStart + 2h));
    ASSERT_TRUE(this->store_->CreateSession(this->ctx_, token("c"), user, kStart + 3h));
    ASSERT_TRUE(this->store_->CreateSession(this->ctx_, token("x"), bystander, kStart + 1s));

    ASSERT_TRUE(
        this->store_->CreateSession(this->ctx_, token(c.token), user, kStart + 4h, c.perUser));
    for (const char* name : {"soon", "a", "b", "c", "new"}) {
      SCOPED_TRACE(name);
      const bool live = std::find(c.live.begin(), c.live.end(), name) != c.live.end();
      EXPECT_EQ(this->store_->GetSession(this->ctx_, token(name)).has_value(), live);
    }
    EXPECT_EQ(this->store_->GetSession(this->ctx_, token(c.token)),
              (sessionRecord{user, kStart + 4h}));
    EXPECT_EQ(this->store_->GetSession(this->ctx_, token("x")),
              (sessionRecord{bystander, kStart + 1s}));
    EXPECT_EQ(this->endAll(user), c.held);
  }
}

// Sign-ins of one user racing (on PostgreSQL over as many connections as the pool holds, as
// instances would) leave the user exactly at the cap, and every one of them succeeds.
TYPED_TEST(StoreContractSessionCapTest, RacingSessionsOfOneUserKeepToTheCap) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 6;
  constexpr size_t kCap = 10;
  std::atomic<int> failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        const std::string token = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!this->store_->CreateSession(this->ctx_, token, "racer",
                                         kStart + 1h + (t * 100 + i) * 1s, kCap)) {
          failed.fetch_add(1);
        }
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(this->endAll("racer"), static_cast<int64_t>(kCap));
}

}  // namespace
}  // namespace havrel::store
