// What the files of sqliteStore share: connections with their prepared statements, a query
// helper that binds every value, the column encodings, and the read and write transactions.
// Private to src/store.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "store/sqlite_store.h"

namespace havrel::store {

struct sqliteStore::Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* db = nullptr;
  // Prepared statements by their SQL text, which is always a string literal.
  std::unordered_map<const char*, sqlite3_stmt*> statements;
};

namespace sqlite {

// "sqlite store: <what>: <SQLite's message>".
core::Error failure(sqlite3* db, std::string_view what);

// Times are stored as nanoseconds since the epoch; the zero time as the smallest integer.
inline int64_t timeToColumn(core::Time t) { return t.unixNanos(); }
inline core::Time timeFromColumn(int64_t ns) {
  return ns == std::numeric_limits<int64_t>::min() ? core::Time() : core::Time::fromUnixNanos(ns);
}

// One run of a statement prepared once per connection. Values are only ever bound, never written
// into the SQL. The statement is reset when the query ends.
class Query {
 public:
  Query(sqliteStore::Connection& conn, const char* sql);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Binds the values to parameters 1, 2, ... in order.
  template <class... Values>
  void bind(const Values&... values) {
    int index = 0;
    (bindAt(++index, values), ...);
  }
  // Texts (anything a string_view is made from), integers, bools, times, optional texts and
  // times (NULL when empty), and byte spans.
  template <class V>
  void bindAt(int index, const V& value) {
    if constexpr (std::is_same_v<V, bool>) {
      bindInt(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<V>) {
      bindInt(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_same_v<V, core::Time>) {
      bindInt(index, timeToColumn(value));
    } else if constexpr (std::is_same_v<V, std::span<const uint8_t>>) {
      bindBlob(index, value);
    } else if constexpr (requires { value.has_value(); }) {
      if (value) {
        bindAt(index, *value);
      } else {
        bindNull(index);
      }
    } else {
      bindText(index, std::string_view(value));
    }
  }

  // The next row: true when there is one, false when the statement is done.
  Result<bool> next();
  // Runs the statement to its end.
  Result<void> run();
  // True when the statement yields a row.
  Result<bool> exists();
  // Rows changed by the last statement on this connection.
  int64_t changes() const;

  // Columns of the current row. A NULL text reads as empty.
  std::string text(int column) const;
  int64_t integer(int column) const;
  bool isNull(int column) const;
  core::Time time(int column) const;
  std::optional<core::Time> optionalTime(int column) const;

 private:
  void bindText(int index, std::string_view text);
  void bindBlob(int index, std::span<const uint8_t> blob);
  void bindInt(int index, int64_t value);
  void bindNull(int index);
  void bindResult(int rc);

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  std::optional<core::Error> error_;  // a failed prepare or bind, reported by next()
};

// The statement `sql`, a SELECT with one parameter, run for `key`: `err` when it finds a row.
Result<void> refuseIfFound(sqliteStore::Connection& c, const char* sql, std::string_view key,
                           const core::Error& err);

// "SELECT 1 FROM users WHERE id = ?1".
extern const char* const kUserExists;

// Runs constant SQL without values (pragmas, transaction control, the schema).
Result<void> execute(sqlite3* db, const char* sql, std::string_view what);

// Lets the caller's context interrupt the statements run while it lives.
class Watch {
 public:
  // While it lives, a lock held elsewhere is waited for up to `busyTimeout`, or until the
  // context is done.
  Watch(sqlite3* db, const core::Context& ctx, std::chrono::milliseconds busyTimeout);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The error of a call that failed: wraps the context's error when it stopped the statement.
  core::Error explain(const core::Error& err) const;

 private:
  static int onProgress(void* self);
  static int onBusy(void* self, int attempt);

  sqlite3* db_;
  const core::Context& ctx_;
  const std::chrono::milliseconds busyTimeout_;
  std::chrono::steady_clock::time_point busySince_;
  bool interrupted_ = false;
};

}  // namespace sqlite

template <class T, class F>
Result<T> sqliteStore::write(const core::Context& ctx, F&& work) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  std::lock_guard lock(writerMu_);
  sqlite3* db = writer_->db;
  Result<T> result = [&]() -> Result<T> {
    sqlite::Watch watch(db, ctx, options_.busyTimeout);
    if (auto ok = sqlite::execute(db, "BEGIN IMMEDIATE", "begin"); !ok) {
      return std::unexpected(watch.explain(ok.error()));
    }
    Result<T> done = work(*writer_);
    if (!done) return std::unexpected(watch.explain(done.error()));
    return done;
  }();
  // The commit runs unwatched: once the work is done, a deadline passing now must not undo it.
  if (result) {
    if (auto ok = sqlite::execute(db, "COMMIT", "commit"); !ok)
      result = std::unexpected(ok.error());
  }
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

template <class T, class F>
Result<T> sqliteStore::read(const core::Context& ctx, F&& work) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  auto taken = takeReader(ctx);
  if (!taken) return std::unexpected(taken.error());
  std::unique_ptr<Connection> conn = std::move(*taken);
  if (!conn) {
    auto opened = openConnection(true);
    if (!opened) {
      giveBackReader(nullptr);
      return std::unexpected(opened.error());
    }
    conn = std::move(*opened);
  }
  Result<T> result = [&]() -> Result<T> {
    sqlite::Watch watch(conn->db, ctx, options_.busyTimeout);
    Result<T> done = work(*conn);
    if (!done) return std::unexpected(watch.explain(done.error()));
    return done;
  }();
  giveBackReader(std::move(conn));
  return result;
}

}  // namespace havrel::store
