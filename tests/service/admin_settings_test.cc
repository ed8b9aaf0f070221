// The permission-matrix settings: what a save writes to the table, the version check, the cache
// (what it serves, when it is dropped), failed writes, writers on several threads and on a second
// connection, the table's migration and the answers without a database. The behaviour cases run
// on SQLite and on PostgreSQL; admin_settings_postgres_test.cc has what only PostgreSQL does.
#include "service/admin_settings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/time.h"
#include "core/uuid.h"
#include "service/admin_settings_support.h"
#include "support/postgres.h"

namespace havrel::service {

namespace {

using namespace std::chrono_literals;

using settingstest::bigMatrix;
using settingstest::kBilling;
using settingstest::kRegistration;
using settingstest::PausingClock;
using settingstest::Row;

// A NULL column comes back from SQLite as a null pointer, which must not reach the std::string
// constructor. It is turned into an empty string, so NULL and empty text look the same to callers.
std::string text(sqlite3_stmt* stmt, int column) {
  const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return value != nullptr ? value : "";
}

// Runs one or more SQL statements that return no rows the test needs. The error text comes from
// the buffer SQLite allocates, or from the connection when there is none. That buffer belongs to
// the caller, so the error is built from it before sqlite3_free, which accepts null.
std::expected<void, core::Error> exec(sqlite3* conn, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  core::Error err(message != nullptr ? message : sqlite3_errmsg(conn));
  sqlite3_free(message);
  return std::unexpected(err);
}

// Replaces the table's rows with `matrix` at `version`, the way a second process would, on a
// connection where the caller already began a transaction.
std::expected<void, core::Error> writeRows(sqlite3* conn, const PermissionMatrix& matrix,
                                           int64_t version) {
  // The whole table is emptied first, so cells that `matrix` lacks disappear instead of surviving
  // beside the new ones. Nothing here commits: until the caller does, other connections keep
  // seeing the old rows or wait for the lock.
  if (auto ok = exec(conn, "DELETE FROM admin_settings"); !ok) return ok;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn,
                         "INSERT INTO admin_settings (uuid, module_key, role, enabled, version, "
                         "origin_node, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, 'elsewhere', '2026-01-01T00:00:00Z', "
                         "'2026-01-01T00:00:00Z')",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(core::Error(sqlite3_errmsg(conn)));
  }
  std::expected<void, core::Error> out;
  for (const auto& [module, roles] : matrix) {
    for (const auto& [role, enabled] : roles) {
      const std::string uuid = core::Uuid::newV4()->toString();
      // SQLite refuses to bind parameters on a statement that has been stepped, so the single
      // prepared statement is reset before each row. On the first pass the reset does nothing.
      sqlite3_reset(stmt);
      // SQLITE_TRANSIENT makes SQLite take its own copy of each text, so the bindings do not
      // depend on how long `uuid`, which lives for one pass of the loop, stays around.
      sqlite3_bind_text(stmt, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, module.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, role.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(stmt, 4, enabled ? 1 : 0);
      sqlite3_bind_int64(stmt, 5, version);
      // Only the first failure is kept. The loop does not return early, so the statement is
      // finalized on every path after a successful prepare.
      if (sqlite3_step(stmt) != SQLITE_DONE && out) {
        out = std::unexpected(core::Error(sqlite3_errmsg(conn)));
      }
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

// The first two kinds are SQLite and go through `db_`; kPostgres goes through `pg_`. The helpers
// below choose their branch by which of the two is set, not by this value.
enum class Kind { kFile, kSharedMemory, kPostgres };

// A migrated database of its own for each test (a file, a shared in-memory database, or a schema
// on the PostgreSQL test server), installed and removed at the end.
class AdminSettingsFixture : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string,
  // and `dir_` is set from it only after the call succeeded.
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "havrel-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  // The service gives up its database first, then the fixture drops its own handles, and only then
  // is the directory deleted, so that the files are no longer in use. This also runs after a
  // skipped or failed SetUp, where the pointers may still be null.
  void TearDown() override {
    SetDB(nullptr);
    db_.reset();
    pg_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // For a file, the same name gives the same path on each call, so a second call reopens the same
  // database. For shared memory each call gives a new name, such as "...-test-0" and then
  // "...-test-1". A test that wants two handles on one in-memory database must therefore keep the
  // returned string.
  std::string uri(Kind kind, const char* name = "settings.db") const {
    if (kind == Kind::kFile) return (dir_ / name).string();
    static std::atomic<int> next{0};
    return "file:havrel-settings-test-" + std::to_string(next++) + "?mode=memory&cache=shared";
  }

  // Returns a value, so it cannot use the ASSERT macros, which need a void function. Failures are
  // recorded with EXPECT instead, and a failed open gives null, which callers check before they
  // install the handle.
  std::shared_ptr<Database> openMigrated(const std::string& where, DatabaseOptions options = {}) {
    auto db = Database::open(where, options);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return nullptr;
    const auto migrated = migrateAdminSettings(ctx_, **db);
    EXPECT_TRUE(migrated.has_value()) << migrated.error().message();
    return *db;
  }

  // Opens and installs a fresh database. A PostgreSQL one needs the test server: the caller
  // skips first when there is none.
  void install(Kind kind, DatabaseOptions options = {}) {
    // The PostgreSQL branch leaves `db_` null and does not use `options`. Setting `pg_` here is
    // what switches sql(), rows(), writeElsewhere() and reinstall() to the server.
    if (kind == Kind::kPostgres) {
      pg_ = std::make_unique<settingstest::PostgresSettings>();
      const auto opened = pg_->open();
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      SetPostgres(pg_->pool());
      return;
    }
    db_ = openMigrated(uri(kind), options);
    ASSERT_NE(db_, nullptr);
    SetDB(db_);
  }

  bool onPostgres() const { return pg_ != nullptr; }

  // Installs the same database again, which drops the cache.
  void reinstall() {
    if (onPostgres()) {
      SetPostgres(pg_->pool());
    } else {
      SetDB(db_);
    }
  }

  // Runs a statement past the service, so the service's cache is not told of the change. Tests use
  // this to tell a cached answer from one read from the table.
  void sql(const std::string& text) {
    const auto ran =
        onPostgres() ? pg_->direct().execute(ctx_, text)
                     : db_->withConnection(ctx_, [&](sqlite3* conn) { return exec(conn, text); });
    ASSERT_TRUE(ran.has_value()) << text << ": " << ran.error().message();
  }

  // Reads the raw rows without the service, ordered by module and role so that results are
  // repeatable. A failed read is recorded as a test failure and gives an empty vector.
  std::vector<Row> rows() {
    if (onPostgres()) {
      auto read = pg_->rows();
      EXPECT_TRUE(read.has_value()) << read.error().message();
      return read.value_or(std::vector<Row>{});
    }
    std::vector<Row> out;
    const auto ran =
        db_->withConnection(ctx_, [&](sqlite3* conn) -> std::expected<void, core::Error> {
          sqlite3_stmt* stmt = nullptr;
          if (sqlite3_prepare_v2(
                  conn,
                  "SELECT uuid, module_key, role, enabled, version, origin_node, "
                  "created_at, updated_at FROM admin_settings ORDER BY module_key, role",
                  -1, &stmt, nullptr) != SQLITE_OK) {
            return std::unexpected(core::Error(sqlite3_errmsg(conn)));
          }
          while (sqlite3_step(stmt) == SQLITE_ROW) {
            out.push_back({text(stmt, 0), text(stmt, 1), text(stmt, 2),
                           sqlite3_column_int64(stmt, 3), sqlite3_column_int64(stmt, 4),
                           text(stmt, 5), text(stmt, 6), text(stmt, 7)});
          }
          sqlite3_finalize(stmt);
          return {};
        });
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    return out;
  }

  // The table as settings: the matrix of its rows and the versions they carry.
  struct Stored {
    PermissionMatrix matrix;
    std::set<int64_t> versions;
  };
  // Duplicates collapse in the version set. After a complete save it holds exactly one number, say
  // {2}; {1, 2} would mean that rows of two saves are mixed. An empty table gives an empty matrix
  // and an empty set.
  Stored stored() {
    Stored out;
    for (const Row& row : rows()) {
      out.matrix[row.module_key][row.role] = row.enabled != 0;
      out.versions.insert(row.version);
    }
    return out;
  }

  // Writes `matrix` at `version` on a connection of the test's own.
  void writeElsewhere(const PermissionMatrix& matrix, int64_t version) {
    if (onPostgres()) {
      const auto wrote = pg_->writeRows(matrix, version);
      ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
      return;
    }
    const auto ran =
        db_->withConnection(ctx_, [&](sqlite3* conn) -> std::expected<void, core::Error> {
          // BEGIN IMMEDIATE takes SQLite's write lock before the first change, so the delete and
          // the inserts become visible together at COMMIT.
          if (auto ok = exec(conn, "BEGIN IMMEDIATE"); !ok) return ok;
          if (auto ok = writeRows(conn, matrix, version); !ok) return ok;
          return exec(conn, "COMMIT");
        });
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
  }

  // Reads through the service. On failure it answers version 999, which no test expects, so the
  // comparison that follows fails too instead of passing on a default value. The error text is
  // evaluated only when the expectation fails.
  AdminSettings get() {
    const auto got = GetAdminSettings(ctx_);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(AdminSettings{999, {}});
  }

  // A save that must succeed.
  AdminSettings save(uint64_t version, const PermissionMatrix& matrix) {
    const SaveResult result = SaveAdminSettings(ctx_, {version, matrix});
    EXPECT_FALSE(result.error.has_value()) << result.error->message();
    return result.settings;
  }

  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<settingstest::PostgresSettings> pg_;
  core::Context ctx_ = core::Context::background();
};

class AdminSettingsTest : public AdminSettingsFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    // The base SetUp comes first because install() needs `dir_` for file databases. The skip has
    // to come before install(), since opening the PostgreSQL schema without a server would count
    // as a failure.
    AdminSettingsFixture::SetUp();
    if (GetParam() == Kind::kPostgres) {
      if (const auto why = pgtest::postgresSkipReason()) GTEST_SKIP() << *why;
    }
    install(GetParam());
  }
};

// Runs each TEST_P below once per database kind. The generator replaces the numeric suffix with a
// name, so a case shows up as ".../File" or ".../Postgres"; googletest requires these names to be
// unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Databases, AdminSettingsTest,
                         ::testing::Values(Kind::kFile, Kind::kSharedMemory, Kind::kPostgres),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::kFile:
                               return "File";
                             case Kind::kSharedMemory:
                               return "SharedMemory";
                             case Kind::kPostgres:
                               return "Postgres";
                           }
                           return "";
                         });

TEST_P(AdminSettingsTest, EmptyTableReadsAsVersionZeroAndFirstSaveWritesVersionOne) {
  EXPECT_EQ(get(), (AdminSettings{0, {}}));

  // The clock is read on both sides of the save to bracket the stored time. As an example of the
  // cut, 1234567 ns becomes 1234000 ns. Without it, a row written within the same microsecond
  // could seem older than `before`.
  core::Time before = core::systemClock()->now();
  // PostgreSQL keeps microseconds: the time written is cut to them.
  if (onPostgres()) before = core::Time::fromUnixNanos(before.unixNanos() / 1000 * 1000);
  EXPECT_EQ(save(0, kRegistration), (AdminSettings{1, kRegistration}));
  const core::Time after = core::systemClock()->now();

  const std::vector<Row> written = rows();
  ASSERT_EQ(written.size(), 3u);
  std::set<std::string> uuids;
  for (const Row& row : written) {
    SCOPED_TRACE(row.module_key + "/" + row.role);
    // Parsing and printing the id again must give the same text, which proves that it is stored in
    // the canonical form and not merely in one the parser accepts.
    const auto uuid = core::Uuid::parse(row.uuid);
    ASSERT_TRUE(uuid.has_value()) << row.uuid;
    EXPECT_EQ(uuid->version(), 4);
    EXPECT_EQ(uuid->toString(), row.uuid);
    uuids.insert(row.uuid);
    EXPECT_EQ(row.version, 1);
    EXPECT_EQ(row.origin_node, "local");
    // The lookups use at(), which throws when the row names a module or role that was not saved,
    // so an unexpected row fails the test instead of reading as false.
    EXPECT_EQ(row.enabled, kRegistration.at(row.module_key).at(row.role) ? 1 : 0);
    const auto created = core::parseRFC3339(row.created_at);
    ASSERT_TRUE(created.has_value()) << row.created_at;
    EXPECT_GE(*created, before);
    EXPECT_LE(*created, after);
    EXPECT_EQ(row.updated_at, row.created_at);
  }
  EXPECT_EQ(uuids.size(), written.size());

  // Until here the answer could have come from memory. Dropping the cache makes this read rebuild
  // the settings from the three rows.
  reinstall();
  EXPECT_EQ(get(), (AdminSettings{1, kRegistration}));
}

TEST_P(AdminSettingsTest, SaveNamingAnOldVersionConflictsAndAnswersTheStoredSettings) {
  ASSERT_EQ(save(0, kRegistration).Version, 1u);
  const struct Case {
    const char* name;
    uint64_t version;
  } cases[] = {{"the version already saved over", 0}, {"a version never stored", 7}};
  // Both 0, which is behind the stored 1, and 7, which is ahead of it, must be refused: a save has
  // to name exactly the stored version, and a higher number does not win.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SaveResult conflict = SaveAdminSettings(ctx_, {c.version, kBilling});
    EXPECT_TRUE(core::Is(conflict.error, ErrAdminSettingsVersionConflict));
    EXPECT_EQ(conflict.error->message(), "admin settings version conflict");
    EXPECT_EQ(conflict.settings, (AdminSettings{1, kRegistration}));
    const Stored table = stored();
    EXPECT_EQ(table.matrix, kRegistration);
    EXPECT_EQ(table.versions, std::set<int64_t>{1});
  }
  // The two refused saves used up no version number. The table is still at 1, so the next accepted
  // save gets 2.
  EXPECT_EQ(save(1, kBilling), (AdminSettings{2, kBilling}));
}

TEST_P(AdminSettingsTest, SavingAnEmptyMatrixDeletesEveryRow) {
  ASSERT_EQ(save(0, kRegistration).Version, 1u);
  ASSERT_EQ(save(1, kBilling).Version, 2u);

  EXPECT_EQ(save(2, {}), (AdminSettings{3, {}}));
  EXPECT_TRUE(rows().empty());
  // Without rows the table has no version. SQLite answers from the cache; PostgreSQL, which
  // looks at the table on every read, already answers 0.
  EXPECT_EQ(get(), (AdminSettings{onPostgres() ? 0u : 3u, {}}));

  // Once the cache is gone SQLite reads 0 too, and a writer that still names 3 is told so.
  reinstall();
  EXPECT_EQ(get(), (AdminSettings{0, {}}));
  ASSERT_EQ(save(0, kBilling).Version, 1u);
  ASSERT_EQ(save(1, {}).Version, 2u);
  // Version 2 was the answer of the last save, but that save left no rows, so the table counts as
  // version 0. The check compares with the table and not with the last answer, hence the conflict.
  // The conflict also replaces the cached version 2 with 0.
  const SaveResult stale = SaveAdminSettings(ctx_, {2, kRegistration});
  EXPECT_TRUE(core::Is(stale.error, ErrAdminSettingsVersionConflict));
  EXPECT_EQ(stale.settings, (AdminSettings{0, {}}));
  EXPECT_EQ(get(), (AdminSettings{0, {}}));
  EXPECT_EQ(save(0, kRegistration), (AdminSettings{1, kRegistration}));
}

// The table has one row per module and role, so a module without roles has nothing to be stored
// as. It survives only in the cached copy of the submitted matrix and is gone once the cache is
// dropped.
TEST_P(AdminSettingsTest, ModuleWithoutRolesIsAnsweredButNotStored) {
  const PermissionMatrix submitted = {{"audit", {}}, {"registration", {{"admin", true}}}};
  EXPECT_EQ(save(0, submitted), (AdminSettings{1, submitted}));
  EXPECT_EQ(get(), (AdminSettings{1, submitted}));
  EXPECT_EQ(stored().matrix, (PermissionMatrix{{"registration", {{"admin", true}}}}));

  reinstall();
  EXPECT_EQ(get(), (AdminSettings{1, {{"registration", {{"admin", true}}}}}));
}

// The no-break and ideographic spaces take several bytes in UTF-8, so a check for blanks byte by
// byte would miss them. The role " admin " keeps its blanks, which shows that only the module key
// is trimmed.
TEST_P(AdminSettingsTest, ModuleKeyIsStoredTrimmedButAnsweredAsSubmitted) {
  // Blanks include a tab, a no-break space and an ideographic space; roles are kept as given.
  const PermissionMatrix submitted = {
      {"  billing\t", {{" admin ", true}}},
      {"\u00a0reports\u3000", {{"operator", false}}},
  };
  const PermissionMatrix trimmed = {
      {"billing", {{" admin ", true}}},
      {"reports", {{"operator", false}}},
  };
  EXPECT_EQ(save(0, submitted), (AdminSettings{1, submitted}));
  EXPECT_EQ(get(), (AdminSettings{1, submitted}));
  EXPECT_EQ(stored().matrix, trimmed);

  reinstall();
  EXPECT_EQ(get(), (AdminSettings{1, trimmed}));
}

TEST_P(AdminSettingsTest, ReadsAfterASaveComeFromTheCache) {
  // This read caches the empty state at version 0. The save that follows has to replace that
  // entry, or the later reads would keep answering an empty matrix.
  EXPECT_EQ(get(), (AdminSettings{0, {}}));
  ASSERT_EQ(save(0, kRegistration).Version, 1u);
  // Rows changed in place, the version and uuids kept: no save did that, and every backend
  // answers the cache.
  sql("UPDATE admin_settings SET enabled = NOT enabled");
  EXPECT_EQ(get(), (AdminSettings{1, kRegistration}));
  // The table changes behind the service's back. On SQLite the cache keeps answering the last
  // save; PostgreSQL sees the other writer's matrix on the next read.
  writeElsewhere(kBilling, 5);
  EXPECT_EQ(get(), (onPostgres() ? AdminSettings{5, kBilling} : AdminSettings{1, kRegistration}));
  // A new handle drops the cache and the next read goes to the table.
  reinstall();
  EXPECT_EQ(get(), (AdminSettings{5, kBilling}));
}

TEST_P(AdminSettingsTest, ConflictDropsTheCacheAndReloadsTheTable) {
  ASSERT_EQ(save(0, kRegistration).Version, 1u);
  writeElsewhere(kBilling, 2);
  // Still cached on SQLite; PostgreSQL has seen the new version.
  EXPECT_EQ(get(), (onPostgres() ? AdminSettings{2, kBilling} : AdminSettings{1, kRegistration}));

  const PermissionMatrix mine = {{"nodes", {{"admin", true}}}};
  // On SQLite the service still has version 1 cached, the very version named here, yet the save is
  // refused because the table is at 2. The version check must therefore read the table inside the
  // write and cannot rely on the cache.
  const SaveResult conflict = SaveAdminSettings(ctx_, {1, mine});
  EXPECT_TRUE(core::Is(conflict.error, ErrAdminSettingsVersionConflict));
  EXPECT_EQ(conflict.settings, (AdminSettings{2, kBilling}));
  // The reload is cached: on SQLite later table changes stay unseen until the next drop.
  writeElsewhere(kRegistration, 9);
  EXPECT_EQ(get(), (onPostgres() ? AdminSettings{9, kRegistration} : AdminSettings{2, kBilling}));
}

TEST_P(AdminSettingsTest, FailedWriteLeavesTheOldMatrixAndTheCache) {
  ASSERT_EQ(save(0, kRegistration).Version, 1u);
  if (onPostgres()) {
    sql("CREATE FUNCTION fail_boom() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'injected'; END$$; "
        "CREATE TRIGGER fail_boom BEFORE INSERT ON admin_settings FOR EACH ROW "
        "WHEN (NEW.module_key = 'boom') EXECUTE FUNCTION fail_boom()");
  } else {
    // In SQLite, RAISE(ABORT) undoes only the failing statement and leaves the transaction open,
    // with the old rows deleted and "alpha" inserted. The old matrix comes back only if the save
    // rolls back itself.
    sql("CREATE TRIGGER fail_boom BEFORE INSERT ON admin_settings WHEN NEW.module_key = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  }
  // Sorted keys put "alpha" before "boom": rows are already written when the insert fails.
  const PermissionMatrix doomed = {
      {"alpha", {{"admin", false}}}, {"boom", {{"admin", true}}}, {"zeta", {{"admin", true}}}};

  const SaveResult failed = SaveAdminSettings(ctx_, {1, doomed});
  ASSERT_TRUE(failed.error.has_value());
  // The database's own text is passed on in both cases. SQLite gives the bare trigger message,
  // while PostgreSQL's error and its context are joined on one line behind the prefix.
  EXPECT_EQ(failed.error->message(),
            onPostgres() ? "postgres: query: ERROR: injected CONTEXT: PL/pgSQL function "
                           "fail_boom() line 1 at RAISE"
                         : "injected");
  EXPECT_FALSE(core::Is(failed.error, ErrAdminSettingsVersionConflict));

  EXPECT_EQ(get(), (AdminSettings{1, kRegistration}));  // the cache is unchanged
  const Stored table = stored();
  EXPECT_EQ(table.matrix, kRegistration);
  EXPECT_EQ(table.versions, std::set<int64_t>{1});
  reinstall();
  EXPECT_EQ(get(), (AdminSettings{1, kRegistration}));

  // A failure with the cache dropped does not load it: the next read sees the table.
  reinstall();
  // Had this failed save cached the matrix at version 1, SQLite would go on answering it after the
  // next write. Reading version 4 below proves that the cache was still empty.
  EXPECT_TRUE(SaveAdminSettings(ctx_, {1, doomed}).error.has_value());
  writeElsewhere(kBilling, 4);
  EXPECT_EQ(get(), (AdminSettings{4, kBilling}));

  // Nothing of the failed transactions is left on the connection: the next save goes through.
  EXPECT_EQ(save(4, kRegistration), (AdminSettings{5, kRegistration}));
  EXPECT_EQ(stored().matrix, kRegistration);
}

TEST_P(AdminSettingsTest, DoneContextWritesNothing) {
  ASSERT_EQ(save(0, kRegistration).Version, 1u);
  // Cancelling ends only the derived context. `ctx_` stays usable, so the helpers can still look
  // at the table after the cancelled call.
  auto [cancelled, cancel] = ctx_.withCancel();
  cancel();

  const SaveResult result = SaveAdminSettings(cancelled, {1, kBilling});
  EXPECT_TRUE(core::Is(result.error, core::ErrCanceled));
  EXPECT_EQ(stored().matrix, kRegistration);
  // On SQLite a loaded cache needs no statement; PostgreSQL asks the table on every read, so
  // there, and without the cache, the read fails like the save.
  const auto cached = GetAdminSettings(cancelled);
  if (onPostgres()) {
    ASSERT_FALSE(cached.has_value());
    EXPECT_TRUE(core::Is(cached.error(), core::ErrCanceled));
  } else {
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, (AdminSettings{1, kRegistration}));
  }
  reinstall();
  const auto uncached = GetAdminSettings(cancelled);
  ASSERT_FALSE(uncached.has_value());
  EXPECT_TRUE(core::Is(uncached.error(), core::ErrCanceled));
  // The cancelled read must not have left an empty or partial entry in the cache: the next read
  // with a live context answers the full matrix.
  EXPECT_EQ(get(), (AdminSettings{1, kRegistration}));
}

TEST_P(AdminSettingsTest, ConcurrentSavesOfOneVersionHaveOneWinner) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 4;
  // The matrix names both the writer and the round, so a mixture of two saves equals none of them.
  // Writer 2 in round 1 submits "round-1" with role "writer-2", and "module-2" with admin and
  // operator both true.
  const auto matrixOf = [](int writer, int round) {
    return PermissionMatrix{
        {"round-" + std::to_string(round), {{"writer-" + std::to_string(writer), true}}},
        {"module-" + std::to_string(writer), {{"admin", writer % 2 == 0}, {"operator", true}}},
    };
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::barrier start(kWriters);
    std::vector<SaveResult> results(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        // The barrier holds each thread until all eight have arrived, so that the saves overlap.
        // Each thread writes only its own element of `results`, and the main thread reads them
        // after the joins, so no lock is needed.
        start.arrive_and_wait();
        results[i] = SaveAdminSettings(ctx_, {static_cast<uint64_t>(round), matrixOf(i, round)});
      });
    }
    for (auto& t : threads) t.join();

    std::vector<int> winners;
    for (int i = 0; i < kWriters; ++i) {
      if (!results[i].error) winners.push_back(i);
    }
    ASSERT_EQ(winners.size(), 1u);
    // Round r names version r and its winner stores r + 1, which is the version the next round
    // names. Round 0 goes from 0 to 1, and round 3 ends at 4.
    const AdminSettings winner{static_cast<uint64_t>(round) + 1, matrixOf(winners[0], round)};
    for (int i = 0; i < kWriters; ++i) {
      SCOPED_TRACE("writer " + std::to_string(i));
      if (i != winners[0]) {
        EXPECT_TRUE(core::Is(results[i].error, ErrAdminSettingsVersionConflict))
            << results[i].error->message();
      }
      // Losers are checked as well: the settings that come with a conflict must be the winner's
      // matrix at the new version, not the loser's own submission.
      EXPECT_EQ(results[i].settings, winner);
    }
    const Stored table = stored();
    EXPECT_EQ(table.matrix, winner.Matrix);
    EXPECT_EQ(table.versions, std::set<int64_t>{round + 1});
    EXPECT_EQ(get(), winner);
  }
}

TEST_P(AdminSettingsTest, ReadersRacingSavesNeverSeeTheVersionGoBack) {
  constexpr int kReaders = 3;
  constexpr uint64_t kSaves = 30;
  // Each version has its own matrix, so a reader can tell a torn or mismatched answer.
  const auto matrixOf = [](uint64_t version) {
    return PermissionMatrix{{"counter", {{std::to_string(version) + "th", true}}}};
  };
  std::barrier start(kReaders + 1);
  std::atomic<bool> writing{true};
  // Each reader collects its failures in its own vector, and the main thread reports them after
  // the joins. This needs no lock and keeps the assertions out of the loops.
  std::vector<std::string> failures[kReaders];
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      start.arrive_and_wait();
      uint64_t last = 0;
      while (writing.load()) {
        const auto got = GetAdminSettings(ctx_);
        if (!got) {
          failures[r].push_back(got.error().message());
          continue;
        }
        if (got->Version < last) {
          failures[r].push_back("version went from " + std::to_string(last) + " to " +
                                std::to_string(got->Version));
        }
        // Version 0 is the empty table before the first save and has no matrix of its own, so only
        // versions from 1 on are compared.
        if (got->Version > 0 && got->Matrix != matrixOf(got->Version)) {
          failures[r].push_back("wrong matrix for version " + std::to_string(got->Version));
        }
        last = got->Version;
      }
    });
  }
  start.arrive_and_wait();
  // Save v names the current version v and carries the matrix meant for v + 1. The 30 saves thus
  // run from version 0 to 30, and each must succeed because this is the only writer.
  for (uint64_t v = 0; v < kSaves; ++v) {
    const SaveResult result = SaveAdminSettings(ctx_, {v, matrixOf(v + 1)});
    ASSERT_FALSE(result.error.has_value()) << result.error->message();
    EXPECT_EQ(result.settings.Version, v + 1);
  }
  writing.store(false);
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) {
    for (const std::string& failure : failures[r])
      ADD_FAILURE() << "reader " << r << ": " << failure;
  }
  EXPECT_EQ(get(), (AdminSettings{kSaves, matrixOf(kSaves)}));
}

// Readers and writers that overlap: on several threads, and through a second handle standing for
// another process.
using AdminSettingsConcurrencyTest = AdminSettingsFixture;

// A file shared by two handles, and a shared in-memory database opened twice, both stand for
// writers that do not share this process's pool.
TEST_F(AdminSettingsConcurrencyTest, SaveWaitsForAnotherHandlesWriteTransaction) {
  const PermissionMatrix theirs = {{"billing", {{"support", true}}}};
  const PermissionMatrix mine = {{"nodes", {{"operator", true}}}};
  // The other handle keeps its write lock for about 300 ms. A 5000 ms busy timeout outlasts that
  // and the save then finds a conflict; a 50 ms one gives up with SQLite's lock error; a 50 ms
  // context ends the wait before either.
  enum class Outcome { kWaitedThenConflict, kLocked, kDeadline };
  const struct Case {
    const char* name;
    Kind kind;
    std::chrono::milliseconds busyTimeout;
    std::chrono::milliseconds ctxTimeout;
    Outcome outcome;
  } cases[] = {
      {"file, wait outlasts the lock", Kind::kFile, 5000ms, 60000ms, Outcome::kWaitedThenConflict},
      {"file, lock outlasts the wait", Kind::kFile, 50ms, 60000ms, Outcome::kLocked},
      {"file, context ends first", Kind::kFile, 5000ms, 50ms, Outcome::kDeadline},
      {"shared memory, wait outlasts the lock", Kind::kSharedMemory, 5000ms, 60000ms,
       Outcome::kWaitedThenConflict},
      {"shared memory, context ends first", Kind::kSharedMemory, 5000ms, 50ms, Outcome::kDeadline},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both opens must use this one string. For shared memory a second call to uri() would name a
    // different, empty database, and the two handles would never meet.
    const std::string where = uri(c.kind, ("shared-" + std::to_string(n++) + ".db").c_str());
    db_ = openMigrated(where, {.busyTimeout = c.busyTimeout});
    ASSERT_NE(db_, nullptr);
    SetDB(db_);
    auto other = Database::open(where);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    // This read caches version 0 before the other handle writes. The checks in the failure cases
    // below depend on that entry.
    EXPECT_EQ(get(), (AdminSettings{0, {}}));

    std::latch locked(1);
    std::thread writer([&, other = *other] {
      const auto wrote =
          other->withConnection(ctx_, [&](sqlite3* conn) -> std::expected<void, core::Error> {
            if (auto ok = exec(conn, "BEGIN IMMEDIATE"); !ok) {
              // The latch is released on failure too. Otherwise the main thread would wait for it
              // forever and the error would never be reported.
              locked.count_down();
              return ok;
            }
            // The main thread may go on only once the lock is held, which guarantees that the save
            // meets an open write transaction and does not slip in first.
            locked.count_down();
            if (auto ok = writeRows(conn, theirs, 1); !ok) return ok;
            std::this_thread::sleep_for(300ms);
            return exec(conn, "COMMIT");
          });
      EXPECT_TRUE(wrote.has_value()) << wrote.error().message();
    });
    locked.wait();
    const SaveResult result =
        SaveAdminSettings(ctx_.withTimeout(c.ctxTimeout, core::systemClock()), {0, mine});
    // The join comes before the checks because they expect the other writer's commit to be in the
    // table, even in the cases where the save gave up before that commit.
    writer.join();

    switch (c.outcome) {
      case Outcome::kWaitedThenConflict:
        // The save waited for the other commit and then saw its version.
        EXPECT_TRUE(core::Is(result.error, ErrAdminSettingsVersionConflict));
        EXPECT_EQ(result.settings, (AdminSettings{1, theirs}));
        EXPECT_EQ(save(1, mine), (AdminSettings{2, mine}));
        EXPECT_EQ(stored().matrix, mine);
        break;
      case Outcome::kLocked:
      case Outcome::kDeadline:
        ASSERT_TRUE(result.error.has_value());
        if (c.outcome == Outcome::kLocked) {
          EXPECT_EQ(result.error->message(), "database is locked");
        } else {
          EXPECT_TRUE(core::Is(result.error, core::ErrDeadlineExceeded)) << result.error->message();
        }
        // The table is at version 1 by now, but the failed save neither dropped nor reloaded the
        // cache, so version 0 is still answered. Only the reinstall below makes the other writer's
        // matrix visible.
        EXPECT_EQ(get(), (AdminSettings{0, {}}));  // the cache is untouched
        EXPECT_EQ(stored().matrix, theirs);
        reinstall();
        EXPECT_EQ(get(), (AdminSettings{1, theirs}));
        break;
    }
    // The service lets go of this case's database before the next pass opens another one, so no
    // cached settings carry over between cases.
    SetDB(nullptr);
  }
}

TEST_F(AdminSettingsConcurrencyTest, ServiceAndAnotherConnectionRaceForOneVersion) {
  constexpr int kEach = 4;
  db_ = openMigrated(uri(Kind::kFile));
  ASSERT_NE(db_, nullptr);
  SetDB(db_);
  auto other = Database::open(uri(Kind::kFile));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  // The writers share the module "registration" but use different roles in it, and each has a
  // module of its own. Rows left over from a losing writer would therefore show up in the final
  // comparison.
  const auto matrixOf = [](const std::string& who) {
    return PermissionMatrix{{"registration", {{who, true}}}, {who, {{"admin", true}}}};
  };

  std::barrier start(2 * kEach);
  std::vector<SaveResult> serviceResults(kEach);
  std::atomic<int> directWins{0};
  std::vector<std::string> directErrors[kEach];
  std::string directWinner;
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      serviceResults[i] = SaveAdminSettings(ctx_, {0, matrixOf("service-" + std::to_string(i))});
    });
    // The same steps as a save, on the other handle: take the write lock, check, write.
    threads.emplace_back([&, i] {
      const std::string who = "direct-" + std::to_string(i);
      start.arrive_and_wait();
      const auto ran =
          (*other)->withConnection(ctx_, [&](sqlite3* conn) -> std::expected<void, core::Error> {
            // The lock is taken before the version is read. With a plain BEGIN, two writers could
            // both read 0 and both go on to write version 1.
            if (auto ok = exec(conn, "BEGIN IMMEDIATE"); !ok) return ok;
            sqlite3_stmt* stmt = nullptr;
            // MAX over an empty table is NULL; COALESCE turns it into 0, the version that stands
            // for a table without rows.
            sqlite3_prepare_v2(conn, "SELECT COALESCE(MAX(version), 0) FROM admin_settings", -1,
                               &stmt, nullptr);
            const bool empty =
                sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) == 0;
            sqlite3_finalize(stmt);
            // Losing the race is an expected result and not an error. The rollback releases the
            // write lock for the writers still waiting and ends the transaction before the
            // connection is used again.
            if (!empty) return exec(conn, "ROLLBACK");
            if (auto ok = writeRows(conn, matrixOf(who), 1); !ok) return ok;
            if (auto ok = exec(conn, "COMMIT"); !ok) return ok;
            ++directWins;
            directWinner = who;
            return {};
          });
      if (!ran) directErrors[i].push_back(ran.error().message());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& errors : directErrors) {
    for (const std::string& e : errors) ADD_FAILURE() << "direct writer: " << e;
  }

  std::string winner = directWinner;
  int serviceWins = 0;
  for (int i = 0; i < kEach; ++i) {
    if (!serviceResults[i].error) {
      ++serviceWins;
      winner = "service-" + std::to_string(i);
    }
  }
  // Wins from both sides are added up: exactly one of the eight writers may succeed, no matter
  // through which handle it wrote.
  ASSERT_EQ(serviceWins + directWins.load(), 1);
  const AdminSettings expected{1, matrixOf(winner)};
  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE("service writer " + std::to_string(i));
    if (serviceResults[i].error) {
      EXPECT_TRUE(core::Is(serviceResults[i].error, ErrAdminSettingsVersionConflict))
          << serviceResults[i].error->message();
    }
    // This holds for the service's losers even when a direct writer won. A conflict reloads the
    // table, so it also answers a matrix that this service never saved.
    EXPECT_EQ(serviceResults[i].settings, expected);
  }
  const Stored table = stored();
  EXPECT_EQ(table.matrix, expected.Matrix);
  EXPECT_EQ(table.versions, std::set<int64_t>{1});
  reinstall();
  EXPECT_EQ(get(), expected);
}

TEST_F(AdminSettingsConcurrencyTest, LoadThatRacedASaveDoesNotPutTheOlderMatrixBack) {
  install(Kind::kFile);
  const PermissionMatrix older = bigMatrix("reader-");
  ASSERT_EQ(save(0, older).Version, 1u);
  reinstall();

  // The read misses the cache and stops half-way through the table as it was at version 1.
  auto clock = std::make_shared<PausingClock>(5);
  // The deadline is an hour ahead and does not end the read. It is there so that the context asks
  // the pausing clock for the time, which gives the test a place to stop the read.
  const core::Context slow = ctx_.withDeadline(clock->now() + core::Duration(1h), clock);
  auto reader = std::async(std::launch::async, [&] { return GetAdminSettings(slow); });
  if (!clock->waitPaused()) {
    // The clock has to be released before the test leaves. The destructor of a std::async future
    // waits for its thread, so a paused reader would hang the test here.
    clock->release();
    FAIL() << "the read never reached its fifth context check";
  }
  // A save commits and publishes version 2 while the read still holds version 1.
  EXPECT_EQ(save(1, kBilling), (AdminSettings{2, kBilling}));
  clock->release();
  // The late read answers what the cache holds by now, and leaves it so.
  const auto read = reader.get();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The read collected rows of version 1 but answers version 2: a load that finds newer settings
  // in the cache gives up its own result. If it stored them instead, later reads would go back to
  // the older matrix.
  EXPECT_EQ(*read, (AdminSettings{2, kBilling}));
  EXPECT_EQ(get(), (AdminSettings{2, kBilling}));
}

TEST_F(AdminSettingsConcurrencyTest, SaveThatOutlivedItsHandleDoesNotFillTheNewCache) {
  install(Kind::kFile);
  // The second database is opened and migrated in advance, so the swap in the middle of the save
  // is a single SetDB call.
  auto replacement = openMigrated(uri(Kind::kFile, "replacement.db"));
  ASSERT_NE(replacement, nullptr);

  // The save stops half-way through its rows.
  auto clock = std::make_shared<PausingClock>(5);
  const core::Context slow = ctx_.withDeadline(clock->now() + core::Duration(1h), clock);
  const PermissionMatrix written = bigMatrix("writer-");
  auto saver = std::async(std::launch::async, [&] {
    return SaveAdminSettings(slow, {0, written});
  });
  if (!clock->waitPaused()) {
    clock->release();
    FAIL() << "the save never reached its fifth context check";
  }
  // The service moves to the new database while the save is still writing to the old one. The
  // fixture's `db_` keeps the old handle alive, and the read that follows caches version 0 for the
  // new one.
  SetDB(replacement);
  EXPECT_EQ(get(), (AdminSettings{0, {}}));
  clock->release();
  const SaveResult result = saver.get();
  EXPECT_FALSE(result.error.has_value()) << result.error->message();
  // The save still succeeds on the database it started with and answers version 1. What it must
  // not do is put that answer into the cache, which by now belongs to another handle.
  EXPECT_EQ(result.settings, (AdminSettings{1, written}));

  // The new handle's cache still answers for the new database.
  EXPECT_EQ(get(), (AdminSettings{0, {}}));
  // Going back to the first handle drops the cache again, so this read comes from the table and
  // proves that the paused save was really committed there.
  SetDB(db_);
  EXPECT_EQ(get(), (AdminSettings{1, written}));
}

using AdminSettingsMigrateTest = AdminSettingsFixture;

TEST_F(AdminSettingsMigrateTest, CreatesTheTableOnceAndKeepsItsRows) {
  db_ = openMigrated(uri(Kind::kFile));
  ASSERT_NE(db_, nullptr);
  SetDB(db_);
  ASSERT_EQ(save(0, kRegistration).Version, 1u);
  // One cell exists at most once.
  const auto duplicate = db_->withConnection(ctx_, [](sqlite3* conn) {
    return exec(conn,
                "INSERT INTO admin_settings (uuid, module_key, role, enabled, version, created_at, "
                "updated_at) VALUES ('x', 'registration', 'admin', 1, 1, 'now', 'now')");
  });
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(),
            "UNIQUE constraint failed: admin_settings.module_key, admin_settings.role");

  // Migrating a table that already exists and has rows must succeed and change nothing, so it can
  // be run again on a database that is in use.
  const auto again = migrateAdminSettings(ctx_, *db_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(stored().matrix, kRegistration);
  reinstall();
  EXPECT_EQ(get(), (AdminSettings{1, kRegistration}));
}

TEST_F(AdminSettingsMigrateTest, NamesTheColumnsAnExistingTableLacks) {
  for (const settingstest::IncompleteTable& c : settingstest::kIncompleteTables) {
    SCOPED_TRACE(c.name);
    // Each case gets a new in-memory database, so the incomplete table is created on its own and
    // is not affected by the one before.
    auto db = Database::open(uri(Kind::kSharedMemory));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->withConnection(ctx_, [&](sqlite3* conn) { return exec(conn, c.table); }));
    // An existing table is checked and not silently accepted or completed. The migration fails,
    // and its message must match the one expected for the columns this table lacks.
    const auto migrated = migrateAdminSettings(ctx_, **db);
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(migrated.error().message(), c.message);
  }
}

using AdminSettingsNoDatabaseTest = AdminSettingsFixture;

TEST_F(AdminSettingsNoDatabaseTest, EveryCallAnswersNotInitialized) {
  const struct Case {
    const char* name;
    bool loadCacheFirst;
  } cases[] = {{"never installed", false}, {"removed after the cache was loaded", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loadCacheFirst) {
      install(Kind::kSharedMemory);
      ASSERT_EQ(save(0, kRegistration).Version, 1u);
      ASSERT_EQ(get(), (AdminSettings{1, kRegistration}));
    }
    // In the second case the cache holds version 1 at this point. Removing the database must drop
    // it as well, or the read below would still answer settings without a database behind them.
    SetDB(nullptr);

    const auto got = GetAdminSettings(ctx_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(core::Is(got.error(), ErrServiceDBNotInitialized));
    EXPECT_EQ(got.error().message(), "service db not initialized");

    const SaveResult saved = SaveAdminSettings(ctx_, {1, kBilling});
    EXPECT_TRUE(core::Is(saved.error, ErrServiceDBNotInitialized));
    // With no table to read, a failed save hands back the submitted matrix with version 0, not the
    // version 1 the caller named.
    EXPECT_EQ(saved.settings, (AdminSettings{0, kBilling}));
  }
}

}  // namespace
}  // namespace havrel::service
