// Database: opening, the connection pool, the caller's context while waiting and while a
// statement runs, and what a connection carries from one caller to the next.
#include "service/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"

namespace havrel::service {
namespace {

using namespace std::chrono_literals;
using Work = std::function<std::expected<void, core::Error>(sqlite3*)>;

// Runs `sql` (constant text) on `conn`.
std::expected<void, core::Error> exec(sqlite3* conn, const char* sql) {
  // On failure sqlite3_exec may hand back a message in memory this function then owns. The error
  // has to be built before sqlite3_free, since it may be read from that buffer. If no message was
  // set, the text comes from the connection instead, and sqlite3_free of a null pointer does
  // nothing.
  char* message = nullptr;
  if (sqlite3_exec(conn, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  core::Error err(message != nullptr ? message : sqlite3_errmsg(conn));
  sqlite3_free(message);
  return std::unexpected(err);
}

// The first column of the first row of `sql`, as text.
std::expected<std::string, core::Error> scalar(sqlite3* conn, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // A failed prepare leaves stmt null, so this early return has nothing to finalize. Just the
  // first statement in `sql` is compiled; any text after it is ignored.
  if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(core::Error(sqlite3_errmsg(conn)));
  }
  // Starts as an empty string, which is also the result when the query yields no row or a NULL. A
  // caller that must tell these apart can't do so from the return value.
  std::expected<std::string, core::Error> out = std::string();
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    // The text belongs to the statement and dies with sqlite3_finalize, so it is copied into `out`
    // first.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    out = text != nullptr ? text : "";
  } else if (rc != SQLITE_DONE) {
    out = std::unexpected(core::Error(sqlite3_errmsg(conn)));
  }
  sqlite3_finalize(stmt);
  return out;
}

// Runs a query to its first row and drops the value.
std::expected<void, core::Error> query(sqlite3* conn, const char* sql) {
  // Stepping to the first row is enough to make an aggregate such as count(*) read its whole
  // input, which is how a single-row query can keep a connection busy for long.
  auto value = scalar(conn, sql);
  if (!value) return std::unexpected(value.error());
  return {};
}

// Gives each test its own temporary directory, so database files, with the WAL files SQLite puts
// beside them, never meet those of another test.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
    // It is copied to dir_ after the call, once it holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "havrel-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  // A shared in-memory database that no other test names.
  static std::string memoryURI() {
    // The counter is static, so names stay distinct across the whole test process. In shared-cache
    // mode two equal names in one process would mean one database. It is atomic, so concurrent
    // calls get different numbers too.
    static std::atomic<int> next{0};
    return "file:havrel-db-test-" + std::to_string(next++) + "?mode=memory&cache=shared";
  }

  // Reports a failed open as a non-fatal failure and returns null, because the ASSERT macros can't
  // be used in a function that returns a value. Callers therefore check for null before using the
  // handle.
  std::shared_ptr<Database> open(const std::string& uri, DatabaseOptions options = {}) {
    auto db = Database::open(uri, options);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db ? *db : nullptr;
  }

  std::filesystem::path dir_;
  core::Context ctx_ = core::Context::background();
};

// SQLite puts off reading a file until it is first needed, so the text file case passes only if
// Database::open itself makes SQLite look at the content. Otherwise the error would first appear
// in a later statement.
TEST_F(DatabaseTest, OpenFailsAtOnceWithSQLiteMessage) {
  { std::ofstream(path("notes.txt")) << "not a database, just some text long enough to look at\n"; }
  const struct Case {
    const char* name;
    std::string uri;
    std::string message;
  } cases[] = {
      {"missing directory", path("missing/settings.db"), "unable to open database file"},
      {"a directory", dir_.string(), "unable to open database file"},
      {"a text file", path("notes.txt"), "file is not a database"},
      {"bad URI parameter", "file:" + path("x.db") + "?mode=bogus", "no such access mode: bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = Database::open(c.uri);
    ASSERT_FALSE(db.has_value());
    // The expected text is SQLite's message, a colon and the URI exactly as given, for example "no
    // such access mode: bogus: file:...?mode=bogus".
    EXPECT_EQ(db.error().message(), c.message + ": " + c.uri);
  }
}

// SQLite keeps foreign key enforcement per connection, so checking one connection says nothing
// about the next. That is why the same check runs on two connections where the database allows it.
TEST_F(DatabaseTest, EveryConnectionEnforcesForeignKeysAndFilesRunInWAL) {
  const struct Case {
    const char* name;
    std::string uri;
    const char* journalMode;
  } cases[] = {
      {"file", path("fk.db"), "wal"},
      {"shared memory", memoryURI(), "memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open(c.uri);
    ASSERT_NE(db, nullptr);
    const auto checkConnection = [&](sqlite3* conn) -> std::expected<void, core::Error> {
      // The "?" fallback turns a failed query into an ordinary mismatch, since no journal mode has
      // that name.
      EXPECT_EQ(scalar(conn, "PRAGMA journal_mode").value_or("?"), c.journalMode);
      // No parent row exists, so 42 is an orphan whichever connection inserts it. The refused
      // insert leaves the table empty, and the check can be repeated on the next connection.
      const auto orphan = exec(conn, "INSERT INTO child (parent_id) VALUES (42)");
      EXPECT_EQ(orphan.has_value() ? "inserted" : orphan.error().message(),
                "FOREIGN KEY constraint failed");
      return {};
    };
    ASSERT_TRUE(db->withConnection(ctx_, [&](sqlite3* conn) {
      auto made = exec(conn,
                       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id));");
      EXPECT_TRUE(made.has_value()) << made.error().message();
      return checkConnection(conn);
    }));
    // A second connection, taken while the first is in use, has the same settings. A shared
    // in-memory database keeps to one connection, so a nested call there would wait forever.
    if (std::string_view(c.journalMode) == "wal") {
      // The outer call still holds its connection while the inner one asks, so the pool has to
      // supply another. This needs default options that allow at least two connections.
      ASSERT_TRUE(db->withConnection(ctx_, [&](sqlite3* outer) {
        return db->withConnection(ctx_, [&](sqlite3* inner) {
          EXPECT_NE(inner, outer);
          return checkConnection(inner);
        });
      }));
    }
  }
}

TEST_F(DatabaseTest, SharedMemoryDatabaseLivesAsLongAsAHandleOnIt) {
  const std::string uri = memoryURI();
  auto first = open(uri);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->withConnection(ctx_, [](sqlite3* conn) {
    return exec(conn, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');");
  }));
  // Later calls, and a second handle on the same name, see the same data.
  auto second = open(uri);
  // These are raw pointers and add no owner, so the resets below really drop the test's last
  // references.
  for (auto* db : {first.get(), second.get()}) {
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->withConnection(ctx_, [](sqlite3* conn) -> std::expected<void, core::Error> {
      EXPECT_EQ(scalar(conn, "SELECT v FROM t").value_or("?"), "kept");
      return {};
    }));
  }
  // Both handles must go before the reopen. A connection left open on either would keep the
  // database alive, and sqlite_master would still list table t, giving 1 instead of 0.
  first.reset();
  second.reset();
  // With every connection closed the database is gone: a new handle starts empty.
  auto again = open(uri);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->withConnection(ctx_, [](sqlite3* conn) -> std::expected<void, core::Error> {
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master").value_or("?"), "0");
    return {};
  }));
}

TEST_F(DatabaseTest, InMemoryDatabaseServesConcurrentCallersOnOneConnection) {
  // A private database exists on one connection only; a shared in-memory one refuses a second
  // writer (SQLITE_LOCKED) rather than waiting. Either way callers must take turns.
  constexpr int kThreads = 4;
  const struct Case {
    const char* name;
    std::string uri;
  } cases[] = {
      {"private memory", ":memory:"},
      {"private temporary file", ""},
      {"shared memory", memoryURI()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open(c.uri);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(
        db->withConnection(ctx_, [](sqlite3* conn) { return exec(conn, "CREATE TABLE t (v)"); }));
    // Lets the four threads go together, so that their calls compete for the connection.
    std::barrier start(kThreads);
    // Sized before the threads start: each thread writes its own element, so no lock is needed,
    // and the strings are read after the joins.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        const auto ran =
            db->withConnection(ctx_, [](sqlite3* conn) -> std::expected<void, core::Error> {
              if (auto ok = exec(conn, "BEGIN; INSERT INTO t VALUES (1);"); !ok) return ok;
              // Holds the transaction open while the other threads ask for the connection. If two
              // callers overlapped on it, the second BEGIN would fail, because SQLite doesn't nest
              // transactions.
              std::this_thread::sleep_for(10ms);
              return exec(conn, "COMMIT");
            });
        if (!ran) errors[i] = ran.error().message();
      });
    }
    for (auto& t : threads) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    ASSERT_TRUE(db->withConnection(ctx_, [&](sqlite3* conn) -> std::expected<void, core::Error> {
      // One committed row per thread gives 4. A lost or rolled back insert would show as a smaller
      // count even if no call reported an error.
      EXPECT_EQ(scalar(conn, "SELECT count(*) FROM t").value_or("?"), std::to_string(kThreads));
      return {};
    }));
  }
}

TEST_F(DatabaseTest, DoneContextRunsNoWork) {
  auto db = open(path("done.db"));
  ASSERT_NE(db, nullptr);
  // With a manual clock the deadline can equal the current time exactly, so the second case also
  // fixes the boundary: a deadline that is now has already passed.
  auto clock = std::make_shared<core::ManualClock>(core::Time::fromUnix(1'800'000'000));
  auto [cancelled, cancel] = ctx_.withCancel();
  cancel();
  const struct Case {
    const char* name;
    core::Context ctx;
    const core::Error& error;
  } cases[] = {
      {"cancelled", cancelled, core::ErrCanceled},
      {"deadline passed", ctx_.withDeadline(clock->now(), clock), core::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error alone wouldn't show whether the work was skipped or ran and failed afterwards;
    // this flag does.
    bool ran = false;
    const auto result =
        db->withConnection(c.ctx, [&](sqlite3*) -> std::expected<void, core::Error> {
          ran = true;
          return {};
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(core::Is(result.error(), c.error)) << result.error().message();
    EXPECT_FALSE(ran);
  }
}

TEST_F(DatabaseTest, StatementStopsWhenTheContextEnds) {
  // With a single connection, the closing SELECT 1 must run on the very connection whose statement
  // was stopped.
  auto db = open(path("long.db"), {.maxConnections = 1});
  ASSERT_NE(db, nullptr);
  // Counting this far takes SQLite minutes; only the context can end it in time.
  constexpr const char* kEndless =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10000000000) "
      "SELECT count(*) FROM n";
  auto [cancellable, cancel] = ctx_.withCancel();
  // The deadline case has to stay first: its 100 ms start when this table is built, and after
  // another case they could be over before its statement began.
  const struct Case {
    const char* name;
    core::Context ctx;
    const core::Error& error;
  } cases[] = {
      {"deadline", ctx_.withTimeout(100ms, core::systemClock()), core::ErrDeadlineExceeded},
      {"cancel", cancellable, core::ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<sqlite3*> running{nullptr};
    std::promise<void> finished;
    // Cancels the second case once its statement runs; stops a statement that ignores the
    // context after ten seconds, which then fails the checks below instead of hanging.
    std::thread helper([&, done = finished.get_future()] {
      if (std::string_view(c.name) == "cancel") {
        while (running.load() == nullptr) std::this_thread::sleep_for(1ms);
        // The connection is published just before the query starts, so this pause gives the
        // statement time to be running when the cancel arrives.
        std::this_thread::sleep_for(50ms);
        cancel();
      }
      if (done.wait_for(10s) == std::future_status::timeout && running.load() != nullptr) {
        sqlite3_interrupt(running.load());
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = db->withConnection(c.ctx, [&](sqlite3* conn) {
      running.store(conn);
      return query(conn, kEndless);
    });
    const auto took = std::chrono::steady_clock::now() - start;
    // Wakes the helper, which otherwise would sit out its ten seconds before the join could
    // return.
    finished.set_value();
    helper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(core::Is(result.error(), c.error)) << result.error().message();
    // Five seconds lies well above the 100 ms and 50 ms waits and below the helper's ten, so a
    // statement stopped by the helper fails here.
    EXPECT_LT(took, 5s);
    // The connection goes back to the pool and serves the next caller normally.
    EXPECT_TRUE(db->withConnection(ctx_, [](sqlite3* conn) { return query(conn, "SELECT 1"); }));
  }
}

// Each case makes one of the two limits short and the other long, so the error shows which one
// ended the wait: 100 ms busy timeout against a 60 s context, then a 10 s busy timeout against a
// 100 ms context.
TEST_F(DatabaseTest, WaitForAnotherConnectionsLockEndsWithTimeoutOrContext) {
  const struct Case {
    const char* name;
    std::chrono::milliseconds busyTimeout;
    std::chrono::milliseconds ctxTimeout;
    const char* message;                 // when the busy timeout ends the wait
    const core::Error* error = nullptr;  // when the context does
  } cases[] = {
      {"busy timeout", 100ms, 60s, "database is locked"},
      {"context deadline", 10s, 100ms, nullptr, &core::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("locked.db");
    auto holder = open(file);
    // A separate handle has its own connections, so this caller waits on SQLite's file lock and
    // not on the holder's pool.
    auto waiter = open(file, {.busyTimeout = c.busyTimeout});
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(waiter, nullptr);
    std::latch locked(1);
    std::promise<void> release;
    std::thread other([&, done = release.get_future()] {
      const auto held = holder->withConnection(ctx_, [&](sqlite3* conn) {
        auto begun = exec(conn, "BEGIN IMMEDIATE");
        // Counted down whether or not BEGIN succeeded, so the main thread can't hang here; a
        // failure is reported after the call returns. Blocking on `done` next keeps the
        // transaction, and with it the write lock, open.
        locked.count_down();
        done.wait();
        return begun;
      });
      EXPECT_TRUE(held.has_value()) << held.error().message();
    });
    locked.wait();
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        waiter->withConnection(ctx_.withTimeout(c.ctxTimeout, core::systemClock()),
                               [](sqlite3* conn) { return exec(conn, "BEGIN IMMEDIATE"); });
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread is released and joined before the first ASSERT. An ASSERT that returned early
    // with the thread still joinable would end the whole process.
    release.set_value();
    other.join();
    ASSERT_FALSE(result.has_value());
    if (c.error != nullptr) {
      EXPECT_TRUE(core::Is(result.error(), *c.error)) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.message);
    }
    // The lower bound shows that the caller waited instead of failing at once, with 10 ms of slack
    // under the 100 ms limit. The upper bound rules out the longer limit.
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 5s);
  }
}

TEST_F(DatabaseTest, TransactionLeftOpenIsRolledBackBeforeReuse) {
  const struct Case {
    const char* name;
    bool fail;
  } cases[] = {{"work succeeds", false}, {"work fails", true}};
  // One connection, so that whatever a caller leaves behind would be met by the next.
  auto db = open(path("tx.db"), {.maxConnections = 1});
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->withConnection(
      ctx_, [](sqlite3* conn) { return exec(conn, "CREATE TABLE t (v INTEGER)"); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto left =
        db->withConnection(ctx_, [&](sqlite3* conn) -> std::expected<void, core::Error> {
          if (auto ok = exec(conn, "BEGIN; INSERT INTO t VALUES (1);"); !ok) return ok;
          if (c.fail) return std::unexpected(core::Error("work gave up"));
          return {};
        });
    EXPECT_EQ(left.has_value(), !c.fail);
    // One connection only, so this is the same one.
    ASSERT_TRUE(db->withConnection(ctx_, [](sqlite3* conn) -> std::expected<void, core::Error> {
      // Autocommit reads 0 inside a transaction, so a nonzero value shows that the one left open
      // has ended. The zero count then shows that it ended in a rollback and not in a commit, also
      // when the work returned success.
      EXPECT_NE(sqlite3_get_autocommit(conn), 0);
      EXPECT_EQ(scalar(conn, "SELECT count(*) FROM t").value_or("?"), "0");
      return {};
    }));
  }
}

TEST_F(DatabaseTest, CallersBeyondTheLimitWaitForAConnection) {
  constexpr int kThreads = 6;
  auto db = open(path("pool.db"), {.maxConnections = 2});
  ASSERT_NE(db, nullptr);
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::mutex mu;
  std::set<sqlite3*> seen;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < 5; ++round) {
        const auto ran =
            db->withConnection(ctx_, [&](sqlite3* conn) -> std::expected<void, core::Error> {
              const int now = ++active;
              int before = peak.load();
              // Raises peak to `now` without a lock. With peak at 1 and now at 2 the exchange
              // stores 2; if another thread got there first, the failed exchange reloads `before`
              // and the loop ends once that is no smaller.
              while (now > before && !peak.compare_exchange_weak(before, now)) {
              }
              {
                std::lock_guard lock(mu);
                seen.insert(conn);
              }
              std::this_thread::sleep_for(5ms);
              // Must come before the work returns: the connection can pass to another caller right
              // after, and a late decrement could push the count to 3.
              --active;
              return {};
            });
        if (!ran) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Both checks are upper bounds. They hold also if scheduling never brings two callers together,
  // so the test doesn't depend on timing.
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(seen.size(), 2u);
}

TEST_F(DatabaseTest, WaitForAConnectionEndsWithTheContext) {
  auto db = open(path("busy-pool.db"), {.maxConnections = 1});
  ASSERT_NE(db, nullptr);
  std::latch taken(1);
  std::promise<void> release;
  std::thread holder([&, done = release.get_future()] {
    EXPECT_TRUE(db->withConnection(ctx_, [&](sqlite3*) -> std::expected<void, core::Error> {
      // Runs inside the work, so when the latch opens the pool's single connection is certainly
      // taken.
      taken.count_down();
      done.wait();
      return {};
    }));
  });
  taken.wait();
  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  const auto result = db->withConnection(ctx_.withTimeout(50ms, core::systemClock()),
                                         [&](sqlite3*) -> std::expected<void, core::Error> {
                                           ran = true;
                                           return {};
                                         });
  const auto took = std::chrono::steady_clock::now() - start;
  // Frees the holder before any ASSERT can return, since leaving with a joinable thread would end
  // the process.
  release.set_value();
  holder.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(core::Is(result.error(), core::ErrDeadlineExceeded)) << result.error().message();
  EXPECT_FALSE(ran);
  EXPECT_LT(took, 5s);
  // The connection came back and serves the next caller.
  EXPECT_TRUE(db->withConnection(ctx_, [&](sqlite3*) -> std::expected<void, core::Error> {
    // The flag was still false after the timed-out call, so true here can come only from this one.
    ran = true;
    return {};
  }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace havrel::service
