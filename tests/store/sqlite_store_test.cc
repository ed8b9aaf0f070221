// sqliteStore beyond the shared contract: what is on disk, the schema versions, reopening,
// sweeping expired sessions, and how it shares the file with other connections.
#include "store/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "model/admin_setting.h"
#include "store/earlier_proxy_uuids.h"
#include "store/start_time.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the SQLite store on a real database file in a directory made for each test, and checks
// the file itself as well as the store's answers. Tests open one or more stores on one path and
// then inspect or alter the file through a plain SQLite connection that bypasses the store.
// Several migration tests create a current database, close the store, undo later schema changes by
// hand, lower user_version and open the file again, which must bring the schema up to date or
// refuse. Stores opened here share one manual clock, so session expiry moves only when a test
// advances it.
class SQLiteStoreTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time apart, and the static counter
  // keeps the tests within one process apart, so no two fixtures share a file.
  SQLiteStoreTest() {
    static std::atomic<int> next{0};
    dir_ = fs::temp_directory_path() /
           ("havrel-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    fs::create_directories(dir_);
    path_ = (dir_ / "havrel.db").string();
  }
  // Stores are locals of the test bodies, so they are gone before the directory is removed. The
  // error_code overload keeps a failed removal from throwing out of a destructor.
  ~SQLiteStoreTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Each call opens a separate store on path_, so calling it twice gives two stores on one file. A
  // failure is recorded here and yields null, which callers must check before they dereference the
  // result; tests that expect a refusal call OpenSQLiteStore themselves.
  std::shared_ptr<sqliteStore> open() {
    auto opened = OpenSQLiteStore(path_, {.clock = clock_});
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened.value_or(nullptr);
  }

  // Runs one statement on a connection of the test's own and returns the first column of each
  // row as text.
  std::vector<std::string> query(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of the text is compiled, so each schema change needs a call of its
    // own.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      // An SQL NULL comes back as an empty string, so a test that must tell the two apart has to
      // do so in its SQL.
      rows.emplace_back(text != nullptr ? text : "");
    }
    // Statements that return no rows, such as ALTER TABLE, do their work in the first step; this
    // check is what reports their failure, since the loop ends on an error just as it does at the
    // end of the rows.
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  // Every byte of the database and its write-ahead log.
  std::string fileBytes() {
    std::string bytes;
    // Committed pages can stay in the log until a checkpoint, so reading the main file alone could
    // miss recent writes. A log that does not exist adds no bytes.
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(path_ + suffix, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
  }

  // CreateUser writes the generated fields, such as the ID, back into its argument, so the
  // returned record can be compared with what the store later reads.
  User createUser(Store& store, const std::string& name) {
    User user;
    user.Name = name;
    user.Email = name + "@example.com";
    const auto created = store.CreateUser(ctx_, user);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return user;
  }

  // Takes away what schema version 4 added.
  void dropFeedColumns() {
    // The index has to go first, because SQLite refuses to drop a column that an index still uses.
    query("DROP INDEX users_by_feed_digest");
    query("ALTER TABLE users DROP COLUMN feed_digest");
    query("ALTER TABLE users DROP COLUMN feed_rotation");
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kStart);
  core::Context ctx_ = core::Context::background();
};

TEST_F(SQLiteStoreTest, RecordsOutliveTheStoreThatWroteThem) {
  User user;
  Subscription sub;
  {
    auto store = open();
    ASSERT_NE(store, nullptr);
    user = createUser(*store, "alice");
    ASSERT_TRUE(store->CreateSession(ctx_, "token-1", user.ID, kStart + 1h).has_value());
    sub.UserID = user.ID;
    sub.ExternalID = "trial-1";
    sub.Provider = "trial";
    sub.Meta = {{"note", "a trial"}, {"days", 7}};
    ASSERT_TRUE(store->UpsertSubscription(ctx_, sub).has_value());
    ASSERT_TRUE(store->AddToBlacklist(ctx_, "spam@example.com").has_value());
  }
  // The first store ended with the block above, so everything read from here on has to come from
  // the file.
  auto store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->GetUserByID(ctx_, user.ID), user);
  const auto session = store->GetSession(ctx_, "token-1");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->UserID, user.ID);
  EXPECT_EQ(session->ExpiresAt, kStart + 1h);
  // UpsertSubscription completed sub in place, so this compares the whole record, including the
  // Meta values of both types, after its trip through the file.
  EXPECT_EQ(store->ListSubscriptionsByUser(ctx_, user.ID), std::vector<Subscription>{sub});
  // The address was added in lower case, so a match here also shows that letter case is ignored.
  EXPECT_EQ(store->IsBlacklisted(ctx_, "SPAM@example.com"), true);
}

TEST_F(SQLiteStoreTest, SessionTokensAreNeverOnDisk) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  const User user = createUser(*store, "alice");
  const std::vector<std::string> tokens = {"6f1c0e5d-live-session-token-aaaa",
                                           "6f1c0e5d-live-session-token-bbbb"};
  for (const std::string& token : tokens) {
    ASSERT_TRUE(store->CreateSession(ctx_, token, user.ID, kStart + 1h).has_value());
  }
  // Shows that the token works for look-up, so its absence from the files below is not due to a
  // session that was never stored.
  ASSERT_TRUE(store->GetSession(ctx_, tokens[0]).has_value());

  const std::string bytes = fileBytes();
  // The user ID is stored as plain text, so finding it proves that the search covers real content;
  // without this, an empty read would pass every check below.
  ASSERT_NE(bytes.find(user.ID), std::string::npos) << "the files were not read";
  for (const std::string& token : tokens) {
    EXPECT_EQ(bytes.find(token), std::string::npos) << token;
    // Searching for the part both tokens share also catches a token that was stored cut short or
    // split.
    EXPECT_EQ(bytes.find("live-session-token"), std::string::npos);
  }
  // A SHA-256 digest is 32 bytes in raw form; hex text would give 64 here.
  EXPECT_EQ(query("SELECT length(token_sha256) FROM sessions"),
            (std::vector<std::string>{"32", "32"}));
}

TEST_F(SQLiteStoreTest, ExpiredSessionsAreSweptInBoundedBatches) {
  // The batch of 100 is smaller than the 250 sessions that will expire, so one sweep cannot clear
  // them all and the limit becomes visible.
  auto opened = OpenSQLiteStore(path_, {.clock = clock_, .sessionSweepBatch = 100});
  ASSERT_TRUE(opened.has_value());
  auto store = *opened;
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(
        store->CreateSession(ctx_, "old-" + std::to_string(i), "u1", kStart + 1min).has_value());
  }
  // The clock has not moved yet, so none of the earlier sessions has expired and this creation
  // sweeps nothing: 250 + 1 = 251 rows.
  ASSERT_TRUE(store->CreateSession(ctx_, "live", "u1", kStart + 1h).has_value());
  const auto count = [&] { return query("SELECT count(*) FROM sessions").at(0); };
  EXPECT_EQ(count(), "251");

  // Expired, but on disk until swept; refused on look-up either way.
  clock_->advance(2min);
  // Two minutes on, the old sessions, which lasted one minute, are past their expiry, while the
  // live one still has 58 minutes left.
  EXPECT_TRUE(core::Is(store->GetSession(ctx_, "old-0").error(), ErrSessionNotFound));

  // Creating a session also sweeps at most one batch of expired ones: 251 - 100 + 1 = 152.
  ASSERT_TRUE(store->CreateSession(ctx_, "new-1", "u1", kStart + 1h).has_value());
  EXPECT_EQ(count(), "152");  // 100 swept, one added
  // Of the 152 rows, two are live, so the explicit sweep removes the other 150. Its limit of 1000
  // comes from the argument and not from the batch size set at opening.
  EXPECT_EQ(store->DeleteExpiredSessions(ctx_, 1000), 150);
  EXPECT_EQ(store->DeleteExpiredSessions(ctx_, 1000), 0);
  EXPECT_EQ(count(), "2");
  EXPECT_TRUE(store->GetSession(ctx_, "live").has_value());
  EXPECT_TRUE(store->GetSession(ctx_, "new-1").has_value());
}

TEST_F(SQLiteStoreTest, PermissionMatrixOfAnEarlierReleaseIsMigratedAndKept) {
  // What an earlier release left in havrel.db: only the permission matrix, schema version 0.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    const std::string schema(model::kAdminSettingsSchema);
    ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO admin_settings (uuid, module_key, role, enabled, version, "
                           "created_at, updated_at) VALUES ('u1', 'users', 'operator', 1, 3, "
                           "'2025-06-01T00:00:00Z', '2025-06-01T00:00:00Z')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // SQLite reports 0 for a file whose user_version was never set, which is how the store meets a
  // database from before versions were recorded.
  ASSERT_EQ(query("PRAGMA user_version"), std::vector<std::string>{"0"});

  auto store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(query("PRAGMA user_version"),
            std::vector<std::string>{std::to_string(kSQLiteSchemaVersion)});
  // The columns are joined into one because query() returns only the first column of a row.
  EXPECT_EQ(query("SELECT module_key || '/' || role || '/' || enabled || '/' || version FROM "
                  "admin_settings"),
            std::vector<std::string>{"users/operator/1/3"});
  const User user = createUser(*store, "alice");
  EXPECT_EQ(store->GetUserByName(ctx_, "ALICE").value().ID, user.ID);

  // Opening again finds nothing to do and keeps what is there.
  store.reset();
  // The old store was released first, so this is a true reopening of a file already at the current
  // version.
  store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->GetUserByID(ctx_, user.ID).has_value());
}

// A database of the release before user revisions and proxy keys: its users get revision 1 and
// the key of their proxy UUID in whichever form it was written, and from then on no other user
// can take one of those UUIDs.
TEST_F(SQLiteStoreTest, UsersOfAnEarlierReleaseGetRevisionsAndUniqueProxyUUIDs) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    // A fatal assertion inside a helper only returns from that helper, so this wrapper is needed
    // to end the test as well.
    ASSERT_NO_FATAL_FAILURE(createEarlierProxyUUIDUsers(*store, ctx_));
  }
  // Back to the earlier schema: no revision, no proxy key, version 1.
  dropFeedColumns();
  // These statements undo the later schema steps by hand. Each added column or table has to go, or
  // the migration would meet something that already exists when it adds it again.
  query("DROP TABLE secret_key_checks");
  query("ALTER TABLE users DROP COLUMN mfa_last_step");
  query("DROP INDEX users_by_proxy_key");
  query("ALTER TABLE users DROP COLUMN proxy_key");
  query("ALTER TABLE users DROP COLUMN version");
  // The migration starts from this number, so it must match the schema left by the drops above.
  query("PRAGMA user_version = 1");

  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(query("PRAGMA user_version"),
            std::vector<std::string>{std::to_string(kSQLiteSchemaVersion)});
  for (const auto& u : kEarlierProxyUUIDs) {
    SCOPED_TRACE(u.name);
    const User stored = store->GetUserByName(ctx_, u.name).value();
    EXPECT_EQ(stored.Version, 1);
    EXPECT_EQ(stored.ProxyUUID, u.proxy);
    User copy;
    copy.Name = std::string("copy of ") + u.name;
    // The stored users keep their UUID as it was written, while the copy uses the canonical form,
    // so a refusal shows that the comparison is made on the key and not on the text.
    copy.ProxyUUID = proxyKey(stored);  // the canonical form of the same UUID
    const auto created = store->CreateUser(ctx_, copy);
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(core::Is(created.error(), ErrProxyUUIDExists)) << created.error().message();
    // An ordinary update must still work on a migrated user: its own key does not count as a
    // conflict, and the revision goes from 1 to 2 in the record passed in.
    User updated = stored;
    updated.Active = false;
    EXPECT_TRUE(store->UpdateUser(ctx_, updated).has_value());
    EXPECT_EQ(updated.Version, 2);
  }
}

// A database of the release before feed links keeps every user as it was, each with rotation 0 and
// no digest; from then on the digest is kept unique by an index of its own.
TEST_F(SQLiteStoreTest, UsersOfAVersion3DatabaseKeepEverythingAndHaveNoFeedDigest) {
  std::vector<User> before;
  {
    auto store = open();
    ASSERT_TRUE(store);
    User alice = createUser(*store, "alice");
    // Alice gets values other than the defaults in several fields, so a migration that reset or
    // mixed up columns would show in the comparison below.
    alice.Groups = {"Ops"};
    alice.MFATOTPSecret = "SECRET";
    alice.MFAEnabled = true;
    alice.MFALastStep = 42;
    ASSERT_TRUE(store->UpdateUser(ctx_, alice).has_value());
    createUser(*store, "bob");
    createUser(*store, "carol");
    // Taken through the store before the columns are removed, as the reference for the list read
    // after the migration.
    before = store->ListUsers(ctx_).value();
  }
  ASSERT_EQ(before.size(), 3u);
  dropFeedColumns();
  query("PRAGMA user_version = 3");

  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(query("PRAGMA user_version"),
            std::vector<std::string>{std::to_string(kSQLiteSchemaVersion)});
  const auto after = store->ListUsers(ctx_);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, before);  // as listed before: every field, rotation 0 and no digest
  EXPECT_EQ(query("SELECT count(*) FROM users WHERE feed_rotation = 0 AND feed_digest IS NULL"),
            std::vector<std::string>{"3"});
  // The column name is quoted because UNIQUE is an SQL keyword.
  EXPECT_EQ(query("SELECT \"unique\" FROM pragma_index_list('users') WHERE name = "
                  "'users_by_feed_digest'"),
            std::vector<std::string>{"1"});
  // A single row means the index covers feed_digest alone; with a second column, two users could
  // still hold the same digest.
  EXPECT_EQ(query("SELECT name FROM pragma_index_info('users_by_feed_digest')"),
            std::vector<std::string>{"feed_digest"});

  User alice = store->GetUserByName(ctx_, "alice").value();
  alice.FeedRotation = 1;
  alice.FeedDigest = "digest-1";
  ASSERT_TRUE(store->UpdateUser(ctx_, alice).has_value());
  EXPECT_EQ(store->GetUserByFeedDigest(ctx_, "digest-1").value(), alice);
  User bob = store->GetUserByName(ctx_, "bob").value();
  bob.FeedDigest = "digest-1";
  EXPECT_FALSE(store->UpdateUser(ctx_, bob).has_value());
  // The index refuses a second holder even to a writer that skips the store's own check.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // This goes to carol on a raw connection, so the store's own check cannot be what refuses it.
  EXPECT_EQ(sqlite3_exec(db, "UPDATE users SET feed_digest = 'digest-1' WHERE name = 'carol'",
                         nullptr, nullptr, nullptr),
            SQLITE_CONSTRAINT);
  sqlite3_close(db);
  // Neither refused write may have moved the digest away from alice.
  EXPECT_EQ(store->GetUserByFeedDigest(ctx_, "digest-1").value().ID, alice.ID);
}

TEST_F(SQLiteStoreTest, AnEarlierDatabaseWithASharedProxyUUIDIsRefusedAndLeftAsItWas) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    createUser(*store, "first");
    createUser(*store, "second");
  }
  // Takes the file back to version 1 so that the next opening has to compute the proxy keys again,
  // now from UUIDs that clash.
  dropFeedColumns();
  query("DROP INDEX users_by_proxy_key");
  query("ALTER TABLE users DROP COLUMN proxy_key");
  query("ALTER TABLE users DROP COLUMN version");
  query("PRAGMA user_version = 1");
  // Only an earlier release could have written this: one UUID in two forms.
  query("UPDATE users SET proxy_uuid = '0F8FAD5BD9CB469FA16570867728950E' WHERE name = 'first'");
  // The two texts differ in case and hyphens, so a plain text comparison would not see the clash;
  // it appears only once both are reduced to the same key.
  query(
      "UPDATE users SET proxy_uuid = '0f8fad5b-d9cb-469f-a165-70867728950e' WHERE name = 'second'");

  const auto opened = OpenSQLiteStore(path_, {.clock = clock_});
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message().find("two users share one proxy UUID"), std::string::npos)
      << opened.error().message();
  // The version is still 1 and both users remain, so a failed migration can be tried again after
  // the data is corrected.
  EXPECT_EQ(query("PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(query("SELECT count(*) FROM users"), std::vector<std::string>{"2"});
}

TEST_F(SQLiteStoreTest, FilesItCannotUseAreRefusedWithAClearMessage) {
  struct Case {
    std::string name;
    std::string content;  // written to the file first; empty: a schema from the future
    std::string message;
  };
  const std::vector<Case> cases = {
      {"newer schema", "", "schema version 99, written by a newer release"},
      {"not a database", std::string(4096, 'x'), "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file the previous one left behind.
    fs::remove(path_);
    if (c.content.empty()) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    } else {
      // The temporary stream is closed at the end of this statement, so the content is in the file
      // before the store opens it.
      std::ofstream(path_, std::ios::binary) << c.content;
    }
    const auto opened = OpenSQLiteStore(path_, {.clock = clock_});
    ASSERT_FALSE(opened.has_value());
    // The message must name the path as well as the cause, so that an operator can tell which file
    // is meant.
    EXPECT_NE(opened.error().message().find("cannot open the store database " + path_),
              std::string::npos)
        << opened.error().message();
    EXPECT_NE(opened.error().message().find(c.message), std::string::npos)
        << opened.error().message();
    if (c.content.empty()) {
      // A refused newer database must not be changed: the version stays 99 and no table is
      // created.
      EXPECT_EQ(query("PRAGMA user_version"), std::vector<std::string>{"99"});
      EXPECT_TRUE(query("SELECT name FROM sqlite_master").empty());
    }
  }
  EXPECT_FALSE(OpenSQLiteStore("", {.clock = clock_}).has_value());
}

TEST_F(SQLiteStoreTest, PathsAreFileNamesNeverURIs) {
  // With URI parsing this would be a private in-memory database and nothing would reach a file.
  path_ = (dir_ / "file:memdb?mode=memory").string();
  auto store = open();
  ASSERT_NE(store, nullptr);
  createUser(*store, "alice");
  // The name has to be taken literally, so a file with the question mark and the equals sign in
  // its name must exist.
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(query("SELECT name FROM users"), std::vector<std::string>{"alice"});
}

TEST_F(SQLiteStoreTest, ReadsDoNotWaitForAnotherWritersTransaction) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  const User user = createUser(*store, "alice");

  // Another process holds the write lock with an open transaction.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and the delete stays uncommitted, so a reader
  // must still see the user.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; DELETE FROM users;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto started = std::chrono::steady_clock::now();
  const auto found = store->GetUserByID(ctx_, user.ID);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(found.has_value()) << found.error().message();  // the uncommitted delete is unseen
  EXPECT_LT(waited, 1s);

  // A write waits for the lock, and gives up once the caller's deadline passes.
  const auto deadline = ctx_.withDeadline(core::systemClock()->now() + 200ms, core::systemClock());
  User bob;
  bob.Name = "bob";
  const auto writeStarted = std::chrono::steady_clock::now();
  const auto written = store->CreateUser(deadline, bob);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(core::Is(written.error(), core::ErrDeadlineExceeded)) << written.error().message();
  // Ten times the 200 ms deadline leaves room for a slow machine and still catches a write that
  // ignores the deadline and goes on waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - writeStarted, 2s);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // With the lock released, this shows that the write that gave up was not carried out later.
  EXPECT_FALSE(store->GetUserByName(ctx_, "bob").has_value());
}

TEST_F(SQLiteStoreTest, ADoneContextFailsBeforeTouchingTheFile) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  auto [cancelled, cancel] = ctx_.withCancel();
  // The context is cancelled before its first use, so both the write and the read below must be
  // refused at the start.
  cancel();
  User user;
  user.Name = "alice";
  const auto created = store->CreateUser(cancelled, user);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(core::Is(created.error(), core::ErrCanceled));
  const auto read = store->GetUserByName(cancelled, "alice");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(core::Is(read.error(), core::ErrCanceled));
  // Counted on a separate connection, so the refused creation is shown to have left no row in the
  // file.
  EXPECT_EQ(query("SELECT count(*) FROM users"), std::vector<std::string>{"0"});
}

TEST_F(SQLiteStoreTest, TwoStoresOnOneFileSeeEachOthersWrites) {
  // Both stores stay open for the whole test, so each has to see the other's commits without being
  // reopened.
  auto first = open();
  auto second = open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const User user = createUser(*first, "alice");
  ASSERT_TRUE(second->CreateSession(ctx_, "t", user.ID, kStart + 1h).has_value());
  EXPECT_EQ(second->GetUserByEmail(ctx_, "alice@example.com").value().ID, user.ID);
  EXPECT_EQ(first->GetSession(ctx_, "t").value().UserID, user.ID);
  User clash;
  clash.Name = "ALICE";
  // The name was written by the first store in lower case; the second must find the conflict in
  // the file and ignore letter case.
  EXPECT_TRUE(core::Is(second->CreateUser(ctx_, clash).error(), ErrNameExists));
}

}  // namespace
}  // namespace havrel::store
