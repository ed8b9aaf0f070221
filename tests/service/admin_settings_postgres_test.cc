// The permission matrix on PostgreSQL where it differs from SQLite: several instances over one
// database (each an AdminSettingsService with a pool of its own, as another process would have),
// the saves' lock shared with any other writer, instances migrating together, reads and saves
// racing a save or a new handle, and switching between the two databases.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "service/admin_settings.h"
#include "service/admin_settings_support.h"
#include "support/postgres.h"

namespace havrel::service {
namespace {

using namespace std::chrono_literals;
using settingstest::bigMatrix;
using settingstest::kBilling;
using settingstest::kRegistration;
using settingstest::PausingClock;

// A migrated schema of the test's own on the test server.
class AdminSettingsPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = pgtest::postgresSkipReason()) GTEST_SKIP() << *why;
    const auto opened = db_.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
  }
  void TearDown() override { SetDB(nullptr); }

  // An instance of the service with a pool of its own on the test's schema.
  std::unique_ptr<AdminSettingsService> instance(store::pg::PoolOptions options = {}) {
    auto pool = db_.openPool(options);
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    if (!pool) return nullptr;
    auto service = std::make_unique<AdminSettingsService>();
    service->setPostgres(std::move(*pool));
    return service;
  }

  static AdminSettings get(AdminSettingsService& service, const core::Context& ctx) {
    const auto got = service.get(ctx);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(AdminSettings{999, {}});
  }

  // A save that must succeed.
  static AdminSettings save(AdminSettingsService& service, const core::Context& ctx,
                            uint64_t version, const PermissionMatrix& matrix) {
    const SaveResult result = service.save(ctx, {version, matrix});
    EXPECT_FALSE(result.error.has_value()) << result.error->message();
    return result.settings;
  }

  // The matrix and the versions the table holds.
  std::pair<PermissionMatrix, std::set<int64_t>> stored() {
    std::pair<PermissionMatrix, std::set<int64_t>> out;
    const auto rows = db_.rows();
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    for (const settingstest::Row& row : rows.value_or(std::vector<settingstest::Row>{})) {
      out.first[row.module_key][row.role] = row.enabled != 0;
      out.second.insert(row.version);
    }
    return out;
  }

  settingstest::PostgresSettings db_;
  core::Context ctx_ = core::Context::background();
};

using AdminSettingsInstancesTest = AdminSettingsPostgresTest;

TEST_F(AdminSettingsInstancesTest, SaveOnOneInstanceIsSeenByTheNextReadOnAnother) {
  auto a = instance();
  auto b = instance();
  ASSERT_TRUE(a && b);
  // Each step saves on one instance, then both read: the writer's cache holds what it saved, the
  // other's what it read before, and both must answer what the table holds now.
  const PermissionMatrix first = {{"nodes", {{"admin", true}}}};
  const PermissionMatrix second = {{"nodes", {{"admin", false}}}};
  const struct Step {
    const char* name;
    AdminSettingsService* writer;
    uint64_t version;
    PermissionMatrix matrix;
    std::optional<AdminSettings> read;  // what both instances read next, if they do
  } steps[] = {
      {"a saves the first matrix", a.get(), 0, kRegistration, AdminSettings{1, kRegistration}},
      {"b saves over it", b.get(), 1, kBilling, AdminSettings{2, kBilling}},
      {"a saves it again", a.get(), 2, kRegistration, AdminSettings{3, kRegistration}},
      // Without rows the table has no version: the next read answers 0, also on the writer.
      {"a saves a matrix without rows", a.get(), 3, {}, AdminSettings{0, {}}},
      {"b starts again from 0", b.get(), 0, first, AdminSettings{1, first}},
      // Unread, so b's cache still holds the first matrix of version 1 when a writes another
      // one at version 1: a version alone would not tell the two apart.
      {"a empties it once more", a.get(), 1, {}, std::nullopt},
      {"a saves another matrix at version 1", a.get(), 0, second, AdminSettings{1, second}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const SaveResult saved = step.writer->save(ctx_, {step.version, step.matrix});
    ASSERT_FALSE(saved.error.has_value()) << saved.error->message();
    EXPECT_EQ(saved.settings, (AdminSettings{step.version + 1, step.matrix}));
    if (!step.read) continue;
    EXPECT_EQ(get(*a, ctx_), *step.read);
    EXPECT_EQ(get(*b, ctx_), *step.read);
  }
}

TEST_F(AdminSettingsInstancesTest, ConcurrentSavesFromTwoInstancesHaveOneWinner) {
  constexpr int kEach = 4;
  constexpr int kRounds = 4;
  auto a = instance();
  auto b = instance();
  ASSERT_TRUE(a && b);
  AdminSettingsService* instances[] = {a.get(), b.get()};
  // Every writer's matrix has keys of its own, so two saves that both went through would leave
  // the rows of both.
  const auto matrixOf = [](const std::string& who, int round) {
    return PermissionMatrix{{"round-" + std::to_string(round), {{who, true}}},
                            {who, {{"admin", round % 2 == 0}}}};
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::barrier start(2 * kEach);
    std::vector<std::string> names;
    std::vector<SaveResult> results(2 * kEach);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * kEach; ++i) {
      names.push_back(std::string(i % 2 == 0 ? "a-" : "b-") + std::to_string(i / 2));
      threads.emplace_back([&, i, who = names.back()] {
        start.arrive_and_wait();
        results[i] =
            instances[i % 2]->save(ctx_, {static_cast<uint64_t>(round), matrixOf(who, round)});
      });
    }
    for (auto& t : threads) t.join();

    std::vector<int> winners;
    for (int i = 0; i < 2 * kEach; ++i) {
      if (!results[i].error) winners.push_back(i);
    }
    ASSERT_EQ(winners.size(), 1u);
    const AdminSettings winner{static_cast<uint64_t>(round) + 1,
                               matrixOf(names[winners[0]], round)};
    for (int i = 0; i < 2 * kEach; ++i) {
      SCOPED_TRACE(names[i]);
      if (i != winners[0]) {
        EXPECT_TRUE(core::Is(results[i].error, ErrAdminSettingsVersionConflict))
            << results[i].error->message();
      }
      EXPECT_EQ(results[i].settings, winner);
    }
    const auto [matrix, versions] = stored();
    EXPECT_EQ(matrix, winner.Matrix);
    EXPECT_EQ(versions, std::set<int64_t>{round + 1});
    EXPECT_EQ(get(*a, ctx_), winner);
    EXPECT_EQ(get(*b, ctx_), winner);
  }
}

// Another program (an instance of any release) that holds the saves' lock while it writes.
TEST_F(AdminSettingsInstancesTest, SaveWaitsForAnotherWriterHoldingTheLock) {
  const PermissionMatrix theirs = {{"billing", {{"support", true}}}};
  const PermissionMatrix mine = {{"nodes", {{"operator", true}}}};
  enum class Outcome { kWaitedThenConflict, kStatementTimeout, kDeadline };
  const struct Case {
    const char* name;
    std::chrono::milliseconds statementTimeout;
    std::chrono::milliseconds ctxTimeout;
    Outcome outcome;
  } cases[] = {
      {"the wait outlasts the lock", 5000ms, 60000ms, Outcome::kWaitedThenConflict},
      {"the statement timeout ends first", 50ms, 60000ms, Outcome::kStatementTimeout},
      {"the context ends first", 5000ms, 50ms, Outcome::kDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.writeRows({}, 0).has_value());
    auto service = instance({.statementTimeout = c.statementTimeout});
    ASSERT_TRUE(service);
    EXPECT_EQ(get(*service, ctx_), (AdminSettings{0, {}}));

    std::latch locked(1);
    std::thread writer([&] {
      auto began = db_.direct().execute(ctx_, "BEGIN");
      auto wrote = began ? db_.writeInTransaction(theirs, 1, true) : began;
      locked.count_down();
      std::this_thread::sleep_for(300ms);
      if (wrote) wrote = db_.direct().execute(ctx_, "COMMIT");
      EXPECT_TRUE(wrote.has_value()) << wrote.error().message();
    });
    locked.wait();
    const SaveResult result =
        service->save(ctx_.withTimeout(c.ctxTimeout, core::systemClock()), {0, mine});
    writer.join();

    switch (c.outcome) {
      case Outcome::kWaitedThenConflict:
        // The save waited for the other commit and then saw its version.
        EXPECT_TRUE(core::Is(result.error, ErrAdminSettingsVersionConflict));
        EXPECT_EQ(result.settings, (AdminSettings{1, theirs}));
        EXPECT_EQ(save(*service, ctx_, 1, mine), (AdminSettings{2, mine}));
        EXPECT_EQ(stored().first, mine);
        break;
      case Outcome::kStatementTimeout:
      case Outcome::kDeadline:
        ASSERT_TRUE(result.error.has_value());
        if (c.outcome == Outcome::kStatementTimeout) {
          EXPECT_EQ(result.error->message(),
                    "postgres: query: ERROR: canceling statement due to statement timeout");
        } else {
          EXPECT_TRUE(core::Is(result.error, core::ErrDeadlineExceeded)) << result.error->message();
        }
        EXPECT_EQ(stored().first, theirs);
        EXPECT_EQ(get(*service, ctx_), (AdminSettings{1, theirs}));
        break;
    }
  }
}

TEST_F(AdminSettingsPostgresTest, InstancesMigratingTogetherCreateTheTableOnce) {
  constexpr int kInstances = 10;
  pgtest::TestSchema fresh;
  ASSERT_TRUE(fresh.create().has_value());
  std::vector<std::shared_ptr<store::pg::Pool>> pools;
  for (int i = 0; i < kInstances; ++i) {
    auto pool = store::pg::Pool::open(fresh.uri(), {});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pools.push_back(*pool);
  }
  std::barrier start(kInstances);
  std::vector<std::string> errors(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (auto ok = migrateAdminSettings(ctx_, *pools[i]); !ok) errors[i] = ok.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kInstances; ++i) EXPECT_EQ(errors[i], "") << "instance " << i;

  auto conn = store::pg::Connection::open(fresh.uri(), {});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto applied = (*conn)->query(
      ctx_, "SELECT version FROM havrel_schema_migrations WHERE component = 'settings'");
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  ASSERT_EQ(applied->size(), 1);
  EXPECT_EQ(applied->integer(0, 0), 1);

  // The columns of the SQLite table, in PostgreSQL's types.
  auto columns = (*conn)->query(ctx_,
                                "SELECT column_name || ' ' || data_type || ' ' || is_nullable || "
                                "' ' || COALESCE(column_default, '-') "
                                "FROM information_schema.columns WHERE table_schema = "
                                "current_schema() AND table_name = 'admin_settings' "
                                "ORDER BY ordinal_position");
  ASSERT_TRUE(columns.has_value()) << columns.error().message();
  std::vector<std::string> described;
  for (int i = 0; i < columns->size(); ++i) described.push_back(columns->text(i, 0));
  EXPECT_EQ(described, (std::vector<std::string>{
                           "uuid text NO -",
                           "module_key text NO -",
                           "role text NO -",
                           "enabled boolean NO -",
                           "version bigint NO -",
                           "origin_node text NO 'local'::text",
                           "created_at timestamp with time zone NO -",
                           "updated_at timestamp with time zone NO -",
                       }));

  // A save, a second migration, and the rows are still there; a cell exists at most once.
  AdminSettingsService service;
  service.setPostgres(pools[0]);
  EXPECT_EQ(save(service, ctx_, 0, kRegistration), (AdminSettings{1, kRegistration}));
  ASSERT_TRUE(migrateAdminSettings(ctx_, *pools[1]).has_value());
  EXPECT_EQ(get(service, ctx_), (AdminSettings{1, kRegistration}));
  auto duplicate = (*conn)->query(ctx_,
                                  "INSERT INTO admin_settings (uuid, module_key, role, enabled, "
                                  "version, created_at, updated_at) VALUES ('x', 'registration', "
                                  "'admin', true, 1, now(), now())");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(core::Is(duplicate.error(), store::pg::ErrConflict));
  EXPECT_NE(duplicate.error().message().find("\"idx_admin_settings_module_role\""),
            std::string::npos)
      << duplicate.error().message();
}

TEST_F(AdminSettingsPostgresTest, MigrationNamesTheColumnsAnExistingTableLacks) {
  for (const settingstest::IncompleteTable& c : settingstest::kIncompleteTables) {
    SCOPED_TRACE(c.name);
    pgtest::TestSchema schema;
    ASSERT_TRUE(schema.create().has_value());
    auto pool = store::pg::Pool::open(schema.uri(), {});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    ASSERT_TRUE((*pool)->read<void>(
        ctx_, [&](store::pg::Connection& conn) { return conn.execute(ctx_, c.table); }));
    const auto migrated = migrateAdminSettings(ctx_, **pool);
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(migrated.error().message(), c.message);
  }
}

using AdminSettingsPostgresRaceTest = AdminSettingsPostgresTest;

// A read that loads the table while a save commits a newer matrix and fills the cache. The read
// is held at each of its clock reads in turn, so it is held once in its stamp look-up, once in
// the load, and so on; wherever it was held it answers the newer matrix and leaves it cached.
TEST_F(AdminSettingsPostgresRaceTest, LoadThatRacedASaveAnswersTheNewerMatrix) {
  auto service = instance();
  ASSERT_TRUE(service);
  uint64_t version = 0;
  int held = 0;
  for (int pauseAt = 2; pauseAt <= 16; ++pauseAt) {
    SCOPED_TRACE("held at clock read " + std::to_string(pauseAt));
    const PermissionMatrix older = bigMatrix("older-" + std::to_string(pauseAt) + "-");
    const PermissionMatrix newer = {{"newer", {{std::to_string(pauseAt), true}}}};
    ASSERT_EQ(save(*service, ctx_, version, older).Version, version + 1);
    ++version;
    service->setPostgres(db_.pool());  // drops the cache: the next read loads the table

    auto clock = std::make_shared<PausingClock>(pauseAt);
    const core::Context slow = ctx_.withDeadline(clock->now() + core::Duration(1h), clock);
    auto reader = std::async(std::launch::async, [&] { return service->get(slow); });
    if (!clock->waitPaused(2s)) {
      // The read finished before reading the clock that often.
      clock->release();
      const auto read = reader.get();
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, (AdminSettings{version, older}));
      break;
    }
    ++held;
    EXPECT_EQ(save(*service, ctx_, version, newer), (AdminSettings{version + 1, newer}));
    ++version;
    clock->release();
    const auto read = reader.get();
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, (AdminSettings{version, newer}));
    EXPECT_EQ(get(*service, ctx_), (AdminSettings{version, newer}));
  }
  EXPECT_GE(held, 3);
}

TEST_F(AdminSettingsPostgresRaceTest, SaveThatOutlivedItsHandleDoesNotFillTheNewCache) {
  auto replacement = Database::open("file:havrel-settings-pg-replacement?mode=memory&cache=shared");
  ASSERT_TRUE(replacement.has_value()) << replacement.error().message();
  ASSERT_TRUE(migrateAdminSettings(ctx_, **replacement).has_value());
  AdminSettingsService service;
  service.setPostgres(db_.pool());

  // The save stops half-way; meanwhile SQLite, whose cache answers without asking the table,
  // becomes the handle.
  auto clock = std::make_shared<PausingClock>(5);
  const core::Context slow = ctx_.withDeadline(clock->now() + core::Duration(1h), clock);
  const PermissionMatrix written = bigMatrix("writer-");
  auto saver = std::async(std::launch::async, [&] { return service.save(slow, {0, written}); });
  if (!clock->waitPaused()) {
    clock->release();
    FAIL() << "the save never reached its fifth context check";
  }
  service.setDB(*replacement);
  EXPECT_EQ(get(service, ctx_), (AdminSettings{0, {}}));
  clock->release();
  const SaveResult result = saver.get();
  EXPECT_FALSE(result.error.has_value()) << result.error->message();
  EXPECT_EQ(result.settings, (AdminSettings{1, written}));

  EXPECT_EQ(get(service, ctx_), (AdminSettings{0, {}}));
  service.setPostgres(db_.pool());
  EXPECT_EQ(get(service, ctx_), (AdminSettings{1, written}));
}

// The process-wide functions, moving between the two databases.
TEST_F(AdminSettingsPostgresTest, EachHandleInstalledDropsTheCacheAndNoneRemovesIt) {
  auto sqlite = Database::open("file:havrel-settings-pg-switch?mode=memory&cache=shared");
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error().message();
  ASSERT_TRUE(migrateAdminSettings(ctx_, **sqlite).has_value());
  ASSERT_TRUE(db_.writeRows(kBilling, 4).has_value());

  SetDB(*sqlite);
  ASSERT_FALSE(SaveAdminSettings(ctx_, {0, kRegistration}).error.has_value());
  const auto read = [&] {
    const auto got = GetAdminSettings(ctx_);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(AdminSettings{999, {}});
  };
  EXPECT_EQ(read(), (AdminSettings{1, kRegistration}));
  SetPostgres(db_.pool());
  EXPECT_EQ(read(), (AdminSettings{4, kBilling}));
  SetDB(*sqlite);
  EXPECT_EQ(read(), (AdminSettings{1, kRegistration}));
  SetPostgres(db_.pool());
  EXPECT_EQ(read(), (AdminSettings{4, kBilling}));

  const struct Case {
    const char* name;
    void (*remove)();
  } removals[] = {
      {"SetDB(nullptr)", [] { SetDB(nullptr); }},
      {"SetPostgres(nullptr)", [] { SetPostgres(nullptr); }},
  };
  for (const Case& c : removals) {
    SCOPED_TRACE(c.name);
    SetPostgres(db_.pool());
    EXPECT_EQ(read(), (AdminSettings{4, kBilling}));
    c.remove();
    const auto got = GetAdminSettings(ctx_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(core::Is(got.error(), ErrServiceDBNotInitialized));
    const SaveResult saved = SaveAdminSettings(ctx_, {4, kRegistration});
    EXPECT_TRUE(core::Is(saved.error, ErrServiceDBNotInitialized));
    EXPECT_EQ(saved.settings, (AdminSettings{0, kRegistration}));
  }
  EXPECT_EQ(stored().first, kBilling);
}

}  // namespace
}  // namespace havrel::service
