// postgresStore and its client beyond the shared contract: migrations under concurrent starts,
// what is stored, the pool, timeouts, cancellation, lost connections and passwords.
#include "store/postgres_store.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "crypto/digest.h"
#include "store/earlier_proxy_uuids.h"
#include "support/postgres.h"
#include "support/scoped_env.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = pgtest::postgresSkipReason()) GTEST_SKIP() << *why;
    auto created = schema_.create();
    ASSERT_TRUE(created.has_value()) << created.error().message();
  }

  std::shared_ptr<postgresStore> open(PostgresStoreOptions options = {}) {
    auto opened = OpenPostgresStore(schema_.uri(), std::move(options));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened.value_or(nullptr);
  }

  // The first column of each row `sql` answers, run in the test's schema on a connection of its
  // own.
  std::vector<std::string> rows(const char* sql) {
    std::vector<std::string> out;
    auto set =
        schema_.admin().query(ctx_, "SELECT set_config('search_path', $1, false)", schema_.name());
    EXPECT_TRUE(set.has_value());
    auto got = schema_.admin().query(ctx_, sql);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    for (int i = 0; got && i < got->size(); ++i) out.push_back(got->text(i, 0));
    return out;
  }

  // Takes away what schema version 4 added (its index goes with the column).
  void dropFeedColumns() {
    rows("ALTER TABLE users DROP COLUMN feed_digest");
    rows("ALTER TABLE users DROP COLUMN feed_rotation");
  }

  pgtest::TestSchema schema_;
  core::Context ctx_ = core::Context::background();
};

// A database of the release before user revisions and proxy keys is brought up to date with the
// key of every proxy UUID in whichever form it was written; one where two users share a UUID is
// refused, saying why, and left as it was.
TEST_F(PostgresStoreTest, EarlierUsersGetRevisionsAndUniqueProxyKeysOrTheStartSaysWhy) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_NO_FATAL_FAILURE(createEarlierProxyUUIDUsers(*store, ctx_));
  }
  const auto downgrade = [&] {
    dropFeedColumns();
    rows("DROP TABLE secret_key_checks");
    rows("ALTER TABLE users DROP COLUMN mfa_last_step");
    rows("ALTER TABLE users DROP COLUMN proxy_key");
    rows("ALTER TABLE users DROP COLUMN version");
    rows("DELETE FROM havrel_schema_migrations WHERE component = 'store' AND version >= 2");
  };
  downgrade();
  {
    auto store = open();
    ASSERT_TRUE(store);
    for (const auto& u : kEarlierProxyUUIDs) {
      SCOPED_TRACE(u.name);
      const User stored = store->GetUserByName(ctx_, u.name).value();
      EXPECT_EQ(stored.Version, 1);
      User copy;
      copy.Name = std::string("copy of ") + u.name;
      copy.ProxyUUID = proxyKey(stored);
      const auto created = store->CreateUser(ctx_, copy);
      ASSERT_FALSE(created.has_value());
      EXPECT_TRUE(core::Is(created.error(), ErrProxyUUIDExists)) << created.error().message();
    }
  }

  downgrade();
  rows("UPDATE users SET proxy_uuid = '16FD27068BAF433B82EB8C7FADA847DA' WHERE name = 'urn'");
  const auto refused = OpenPostgresStore(schema_.uri());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("two users share one proxy UUID"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(rows("SELECT count(*) FROM havrel_schema_migrations WHERE component = 'store'"),
            std::vector<std::string>{"1"});
}

// A database of the release before feed links keeps every user as it was, each with rotation 0 and
// no digest; from then on a digest one instance writes is found, and held, through every instance.
TEST_F(PostgresStoreTest, UsersOfAVersion3DatabaseKeepEverythingAndHaveNoFeedDigest) {
  std::vector<User> before;
  {
    auto store = open();
    ASSERT_TRUE(store);
    for (const char* name : {"alice", "bob", "carol"}) {
      User user;
      user.Name = name;
      user.Email = std::string(name) + "@example.com";
      ASSERT_TRUE(store->CreateUser(ctx_, user).has_value()) << name;
    }
    User alice = store->GetUserByName(ctx_, "alice").value();
    alice.Groups = {"Ops"};
    alice.MFATOTPSecret = "SECRET";
    alice.MFAEnabled = true;
    alice.MFALastStep = 42;
    ASSERT_TRUE(store->UpdateUser(ctx_, alice).has_value());
    before = store->ListUsers(ctx_).value();
  }
  dropFeedColumns();
  rows("DELETE FROM havrel_schema_migrations WHERE component = 'store' AND version >= 4");

  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(rows("SELECT max(version) FROM havrel_schema_migrations WHERE component = 'store'"),
            std::vector<std::string>{std::to_string(kPostgresSchemaVersion)});
  const auto after = a->ListUsers(ctx_);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, before);  // as listed before: every field, rotation 0 and no digest
  EXPECT_EQ(rows("SELECT count(*) FROM users WHERE feed_rotation = 0 AND feed_digest IS NULL"),
            std::vector<std::string>{"3"});
  const auto index = rows(
      "SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND "
      "indexname = 'users_by_feed_digest'");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_NE(index[0].find("UNIQUE"), std::string::npos) << index[0];
  EXPECT_NE(index[0].find("(feed_digest)"), std::string::npos) << index[0];

  User alice = a->GetUserByName(ctx_, "alice").value();
  alice.FeedRotation = 1;
  alice.FeedDigest = "digest-1";
  ASSERT_TRUE(a->UpdateUser(ctx_, alice).has_value());
  EXPECT_EQ(b->GetUserByFeedDigest(ctx_, "digest-1").value(), alice);
  User bob = b->GetUserByName(ctx_, "bob").value();
  bob.FeedDigest = "digest-1";
  EXPECT_FALSE(b->UpdateUser(ctx_, bob).has_value());
  EXPECT_EQ(a->GetUserByFeedDigest(ctx_, "digest-1").value().ID, alice.ID);
}

TEST_F(PostgresStoreTest, TenInstancesStartingTogetherMigrateOnce) {
  constexpr int kInstances = 10;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kInstances);
  std::atomic<int> ready{0};
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kInstances) std::this_thread::yield();
      auto opened = OpenPostgresStore(schema_.uri());
      if (!opened) failures[i] = opened.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kInstances; ++i) EXPECT_EQ(failures[i], "") << "instance " << i;
  EXPECT_EQ(rows("SELECT component || ':' || version FROM havrel_schema_migrations "
                 "ORDER BY component, version"),
            (std::vector<std::string>{"store:1", "store:2", "store:3", "store:4"}));
  // Each instance sees the one schema: what one writes, another reads.
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  User user;
  user.Name = "Alice";
  ASSERT_TRUE(a->CreateUser(ctx_, user).has_value());
  EXPECT_EQ(b->GetUserByName(ctx_, "alice").value_or(User{}).ID, user.ID);
}

TEST_F(PostgresStoreTest, ADatabaseOfANewerReleaseIsRefused) {
  ASSERT_TRUE(open());
  auto bumped = schema_.admin().execute(
      ctx_, "INSERT INTO " + schema_.name() + ".havrel_schema_migrations VALUES ('store', 99)");
  ASSERT_TRUE(bumped.has_value()) << bumped.error().message();
  const auto reopened = OpenPostgresStore(schema_.uri());
  ASSERT_FALSE(reopened.has_value());
  EXPECT_NE(reopened.error().message().find("schema version 99, written by a newer release"),
            std::string::npos)
      << reopened.error().message();
}

TEST_F(PostgresStoreTest, SessionsAreStoredUnderTheTokensDigestOnly) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string token = "a-secret-session-token";
  ASSERT_TRUE(
      store->CreateSession(ctx_, token, "user-1", core::Time::fromUnix(1'767'225'600)).has_value());
  const auto digest = crypto::sha256(token);
  ASSERT_TRUE(digest.has_value());
  std::string hex;
  for (uint8_t byte : *digest) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  EXPECT_EQ(rows("SELECT encode(token_sha256, 'hex') FROM sessions"),
            std::vector<std::string>{hex});
}

TEST_F(PostgresStoreTest, TextsAreBoundNeverWrittenIntoTheStatement) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string hostile[] = {"x'); DROP TABLE users; --", "back\\slash $1 $$ \"quoted\"",
                                 "Ünïcödé ✓"};
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    User user;
    user.Name = name;
    user.Email = name + "@example.com";
    ASSERT_TRUE(store->CreateUser(ctx_, user).has_value());
    const auto found = store->GetUserByName(ctx_, name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Name, name);
  }
  EXPECT_EQ(store->ListUsers(ctx_).value_or(std::vector<User>{}).size(), std::size(hostile));
  // A NUL would cut the text short on its way to the server; it is refused, not truncated.
  User user;
  user.Name = std::string("nul\0tail", 8);
  const auto created = store->CreateUser(ctx_, user);
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(created.error().message().find("NUL"), std::string::npos);
  EXPECT_FALSE(store->GetUserByName(ctx_, "nul").has_value());
}

TEST_F(PostgresStoreTest, TheCallersDeadlineCancelsARunningStatement) {
  auto pool = store::pg::Pool::open(schema_.uri(), {.maxConnections = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  const auto clock = core::systemClock();
  const auto ctx = ctx_.withTimeout(core::Duration(200ms), clock);
  const auto start = Clock::now();
  auto slept = (*pool)->read<void>(ctx, [&](store::pg::Connection& c) -> store::pg::Result<void> {
    auto r = c.query(ctx, "SELECT pg_sleep(10)");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  const auto took = Clock::now() - start;
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(core::Is(slept.error(), core::ErrDeadlineExceeded)) << slept.error().message();
  EXPECT_LT(took, 3s);
  // The one connection was cancelled, not lost: it answers the next caller.
  EXPECT_TRUE((*pool)->ping(ctx_).has_value());
}

TEST_F(PostgresStoreTest, TheStatementTimeoutEndsWhatTheCallerWouldWaitFor) {
  auto pool = store::pg::Pool::open(schema_.uri(), {.statementTimeout = 150ms});
  ASSERT_TRUE(pool.has_value());
  const auto start = Clock::now();
  auto slept = (*pool)->read<void>(ctx_, [&](store::pg::Connection& c) -> store::pg::Result<void> {
    auto r = c.query(ctx_, "SELECT pg_sleep(10)");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(slept.has_value());
  EXPECT_NE(slept.error().message().find("statement timeout"), std::string::npos)
      << slept.error().message();
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(PostgresStoreTest, ThePoolOpensNoMoreThanItsLimitAndWaitersHonourTheirDeadline) {
  auto pool = store::pg::Pool::open(schema_.uri(), {.maxConnections = 2});
  ASSERT_TRUE(pool.has_value());
  const auto sleep = [&](const core::Context& ctx) {
    return (*pool)->read<void>(ctx, [&](store::pg::Connection& c) -> store::pg::Result<void> {
      auto r = c.query(ctx, "SELECT pg_sleep(4)");
      if (!r) return std::unexpected(r.error());
      return {};
    });
  };
  std::vector<std::thread> sleepers;
  std::atomic<int> failed{0};
  // Joined on every way out, a failed assertion included.
  const std::shared_ptr<void> joinSleepers(nullptr, [&](void*) {
    for (auto& t : sleepers) {
      if (t.joinable()) t.join();
    }
  });
  // Long enough that both overlap even when opening a connection is slow (a loaded machine, a
  // sanitizer build).
  for (int i = 0; i < 2; ++i) {
    sleepers.emplace_back([&] {
      if (!sleep(ctx_)) failed.fetch_add(1);
    });
  }
  // Both connections are busy (the server runs both sleeps): a third caller waits, and gives up at
  // its deadline.
  const auto active = [&] {
    return rows(
        "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(4)' AND "
        "state = 'active'");
  };
  for (int i = 0; i < 175 && active() != std::vector<std::string>{"2"}; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(active(), std::vector<std::string>{"2"});
  const auto ctx = ctx_.withTimeout(core::Duration(100ms), core::systemClock());
  const auto waited = sleep(ctx);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(core::Is(waited.error(), core::ErrDeadlineExceeded)) << waited.error().message();
  EXPECT_EQ(active(), std::vector<std::string>{"2"});
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(failed.load(), 0);
  // A caller without a deadline waits for a connection to come back.
  EXPECT_TRUE(sleep(ctx_).has_value());
}

TEST_F(PostgresStoreTest, AConnectionTheServerEndedIsReplaced) {
  auto store = open({.pool = {.maxConnections = 1}});
  ASSERT_TRUE(store);
  // Ends the one connection of the store's pool, as a database restart would; only that one, as
  // other tests may be using the server meanwhile.
  const auto endThePoolsConnection = [&] {
    std::string pid;
    ASSERT_TRUE(store->pool()
                    ->read<void>(ctx_,
                                 [&](store::pg::Connection& c) -> store::pg::Result<void> {
                                   auto r = c.query(ctx_, "SELECT pg_backend_pid()");
                                   if (!r) return std::unexpected(r.error());
                                   pid = r->text(0, 0);
                                   return {};
                                 })
                    .has_value());
    auto ended = schema_.admin().query(ctx_, "SELECT pg_terminate_backend($1::int)", pid);
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    ASSERT_EQ(ended->text(0, 0), "t");
    std::this_thread::sleep_for(50ms);
  };
  User user;
  user.Name = "Alice";
  ASSERT_TRUE(store->CreateUser(ctx_, user).has_value());
  ASSERT_NO_FATAL_FAILURE(endThePoolsConnection());
  EXPECT_EQ(store->GetUserByID(ctx_, user.ID).value_or(User{}).Name, "Alice");
  // The first write after it takes a new connection too.
  ASSERT_NO_FATAL_FAILURE(endThePoolsConnection());
  User other;
  other.Name = "Bob";
  EXPECT_TRUE(store->CreateUser(ctx_, other).has_value());
}

// A server process that stops answering (here stopped with SIGSTOP, so its own statement timeout
// cannot fire either) holds a caller without a deadline for no longer than twice the statement
// timeout and a second; the connection is given up and the next caller gets a new one.
TEST_F(PostgresStoreTest, AServerThatStopsAnsweringIsGivenUpOn) {
  auto pool =
      store::pg::Pool::open(schema_.uri(), {.maxConnections = 1, .statementTimeout = 200ms});
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  pid_t backend = 0;
  ASSERT_TRUE((*pool)
                  ->read<void>(ctx_,
                               [&](store::pg::Connection& c) -> store::pg::Result<void> {
                                 auto r = c.query(ctx_, "SELECT pg_backend_pid()");
                                 if (!r) return std::unexpected(r.error());
                                 backend = static_cast<pid_t>(r->integer(0, 0));
                                 return {};
                               })
                  .has_value());
  ASSERT_GT(backend, 0);
  if (::kill(backend, SIGSTOP) != 0) {
    GTEST_SKIP() << "cannot stop the server's process (the test runs as another user)";
  }
  const auto start = Clock::now();
  const auto stalled =
      (*pool)->read<void>(ctx_, [&](store::pg::Connection& c) -> store::pg::Result<void> {
        auto r = c.query(ctx_, "SELECT 1");
        if (!r) return std::unexpected(r.error());
        return {};
      });
  const auto took = Clock::now() - start;
  ::kill(backend, SIGCONT);
  // The read gave up on the stopped connection and answered from a new one.
  EXPECT_TRUE(stalled.has_value()) << stalled.error().message();
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
  // The stopped backend was let go: its pid no longer serves the pool.
  ASSERT_TRUE((*pool)->ping(ctx_).has_value());
}

TEST_F(PostgresStoreTest, AnUnreachableDatabaseFailsAtOnceWithOneLine) {
  const auto start = Clock::now();
  // Port 1 on the loopback: nothing listens there.
  const auto opened = OpenPostgresStore("postgresql://havrel@127.0.0.1:1/havrel");
  ASSERT_FALSE(opened.has_value());
  const std::string message = opened.error().message();
  EXPECT_TRUE(message.starts_with("cannot open the store database: postgres: cannot connect:"))
      << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(PostgresStoreTest, ThePasswordComesFromTheOptionsAndNeverShowsInAnError) {
  const char* passfile = std::getenv("PGPASSFILE");
  if (passfile == nullptr) GTEST_SKIP() << "the test server's password file is not known";
  std::ifstream in(passfile);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const std::string password = line.substr(line.rfind(':') + 1);
  ASSERT_FALSE(password.empty());

  testing::ScopedEnv env;
  env.unset("PGPASSFILE");
  env.unset("PGPASSWORD");
  env.set("HOME", "/nonexistent");  // no ~/.pgpass either
  {
    PostgresStoreOptions options;
    options.pool.password = password;
    const auto opened = OpenPostgresStore(schema_.uri(), options);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
  }
  PostgresStoreOptions wrong;
  wrong.pool.password = "not-" + password;
  const auto refused = OpenPostgresStore(schema_.uri(), wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("password authentication failed"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find(password), std::string::npos);
}

}  // namespace
}  // namespace havrel::store
