// Sign-in limits held by two instances that share their counters in PostgreSQL, as two
// havrel-server processes behind one balancer would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include "api/limits.h"
#include "api_fixture.h"
#include "auth/token_service.h"
#include "crypto/bcrypt.h"
#include "store/postgres.h"
#include "store/postgres_counters.h"
#include "support/postgres.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;

class SignInInstancesTest : public APITest {
 protected:
  void SetUp() override {
    if (const auto why = pgtest::postgresSkipReason()) GTEST_SKIP() << *why;
    APITest::SetUp();
    auto created = schema_.create();
    ASSERT_TRUE(created.has_value()) << created.error().message();
    for (int i = 0; i < 2; ++i) {
      auto pool = store::pg::Pool::open(schema_.uri(), {});
      ASSERT_TRUE(pool.has_value()) << pool.error().message();
      auto counters = store::OpenPostgresCounters(std::move(*pool), clock);
      ASSERT_TRUE(counters.has_value()) << counters.error().message();
      const PasswordHasher counting{
          .compare = [this](std::string_view hash, std::string_view password) {
            compares.fetch_add(1);
            return crypto::comparePassword(hash, password);
          }};
      handlers_.push_back(
          newHandler({WithStore(failing), WithClock(clock), WithCounters(std::move(*counters)),
                      WithPasswordHasher(counting)}));
      routers_.push_back(std::make_unique<web::Router>());
      mountRoutes(*routers_.back(), handlers_.back());
    }
  }
  void TearDown() override {
    // The handlers' pools go before the schema they work in.
    routers_.clear();
    handlers_.clear();
  }

  pgtest::TestSchema schema_;
  std::vector<std::shared_ptr<handler>> handlers_;
  std::vector<std::unique_ptr<web::Router>> routers_;
  std::atomic<int> compares{0};
};

// Wrong passwords sent at once, every other one to the second instance: exactly the limit's worth
// are compared, the rest are refused before any comparison; then the owner's right password, from
// the same client, is refused too while another client still gets in.
TEST_F(SignInInstancesTest, ParallelWrongSignInsAreComparedUpToTheLimitExactly) {
  seedUserWithPassword("alice", "alice@example.com", "right-password");
  constexpr int kAttempts = 60;
  const int64_t limit = RateLimits{}.signInPerAccount.count;
  std::barrier start(kAttempts);
  std::vector<int> statuses(kAttempts);
  std::vector<std::thread> threads;
  const auto login = [&](int instance, const char* password, const char* client) {
    web::Request req{.method = "POST",
                     .target = "/api/auth/login",
                     .body = nlohmann::json{{"identifier", "alice"}, {"password", password}}.dump(),
                     .remoteAddress = client};
    req.headers.add("Content-Type", "application/json");
    return routers_[instance]->serve(req);
  };
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[i] = login(i % 2, "wrong-password", "203.0.113.1:1").status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(compares.load(), limit);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), limit);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kAttempts - limit);

  EXPECT_EQ(login(0, "right-password", "203.0.113.1:2").status, 429);
  EXPECT_EQ(login(1, "right-password", "198.51.100.1:1").status, 200);
  EXPECT_EQ(compares.load(), limit + 1);
}

using DeviceCookieKeyTest = APITest;

// A device cookie issued by one instance is believed by the other: both derive its key from the
// token secret they share, and the key is not the secret itself.
TEST_F(DeviceCookieKeyTest, InstancesWithOneTokenSecretShareTheKey) {
  const auto service = std::make_shared<auth::TokenService>("public", "refresh-secret",
                                                            "access-secret", 1h, 24h, clock);
  const auto other = std::make_shared<auth::TokenService>("public", "refresh-secret",
                                                          "another-secret", 1h, 24h, clock);
  const auto keyOf = [&](std::shared_ptr<auth::TokenService> s) {
    return newHandler({WithStore(failing), WithClock(clock), WithTokenService(std::move(s))})
        ->deviceCookieKey;
  };
  EXPECT_EQ(keyOf(service), keyOf(service));
  EXPECT_NE(keyOf(service), keyOf(other));
  EXPECT_NE(keyOf(service), "access-secret");
  EXPECT_EQ(keyOf(service).size(), 32u);
  // Without a token service each handler draws its own.
  EXPECT_NE(keyOf(nullptr), keyOf(nullptr));
}

}  // namespace
}  // namespace havrel::api
