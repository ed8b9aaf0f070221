// A small PostgreSQL client over libpq for everything that keeps its state in one shared database:
// a pool of connections, statements prepared once per connection, every value bound as a
// parameter (never written into SQL), and the caller's context honoured: a statement still running
// when the context ends is cancelled on the server. Each connection also carries a statement
// timeout, so no statement outlives it whatever its caller does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

struct pg_conn;
struct pg_result;

namespace havrel::store::pg {

template <class T>
using Result = std::expected<T, core::Error>;

// Failures a transaction may meet only because another one ran beside it (a unique key taken
// meanwhile, a serialization failure, a deadlock): running it again gives the answer it would
// have given alone.
extern const core::Error ErrConflict;
// The database cannot be reached, or the connection broke.
extern const core::Error ErrUnavailable;

struct PoolOptions {
  // Connections open at most at once; a caller beyond them waits for one to come back.
  size_t maxConnections = 8;
  // The longest any one statement may run on the server. A server that has not answered in
  // twice this and a second more (stopped, or cut off without the connection being closed) is
  // given up on, and the connection with it.
  std::chrono::milliseconds statementTimeout{5000};
  // How long opening a connection may take, unless the connection URI says otherwise.
  std::chrono::seconds connectTimeout{5};
  // The password; empty leaves it to the URI or libpq's password file (PGPASSFILE, ~/.pgpass).
  std::string password;
};

// The values of a statement's parameters $1, $2, ... in order.
class Params {
 public:
  Params() = default;
  template <class... Values>
  explicit Params(const Values&... values) {
    (add(values), ...);
  }

  // Texts (anything a string_view is made from), integers, bools, times (nanoseconds since the
  // epoch, the zero time as the smallest integer), optional texts and times (NULL when empty),
  // and bytes (sent as binary).
  template <class V>
  void add(const V& value) {
    if constexpr (std::is_same_v<V, bool>) {
      push(value ? "t" : "f", false);
    } else if constexpr (std::is_integral_v<V>) {
      push(std::to_string(static_cast<int64_t>(value)), false);
    } else if constexpr (std::is_same_v<V, core::Time>) {
      push(std::to_string(timeToColumn(value)), false);
    } else if constexpr (std::is_same_v<V, std::span<const uint8_t>>) {
      push(std::string(reinterpret_cast<const char*>(value.data()), value.size()), true);
    } else if constexpr (requires { value.has_value(); }) {
      if (value) {
        add(*value);
      } else {
        values_.emplace_back();
        nulls_.push_back(true);
        binary_.push_back(false);
      }
    } else {
      push(std::string(std::string_view(value)), false);
    }
  }

  size_t size() const { return values_.size(); }

  static int64_t timeToColumn(core::Time t) { return t.unixNanos(); }

 private:
  friend class Connection;
  void push(std::string value, bool binary) {
    // Text goes to the server as a C string, which would end at the first NUL.
    if (!binary && value.find('\0') != std::string::npos) holdsNul_ = true;
    values_.push_back(std::move(value));
    nulls_.push_back(false);
    binary_.push_back(binary);
  }

  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<bool> binary_;
  bool holdsNul_ = false;
};

// The rows a statement answered, in text form.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result) : result_(result) {}
  Rows(Rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  int size() const;
  bool empty() const { return size() == 0; }
  // Rows the statement inserted, updated or deleted.
  int64_t affected() const;

  // A NULL reads as empty text, zero, false or the zero time.
  std::string text(int row, int column) const;
  int64_t integer(int row, int column) const;
  bool boolean(int row, int column) const;
  bool isNull(int row, int column) const;
  core::Time time(int row, int column) const;
  std::optional<core::Time> optionalTime(int row, int column) const;

 private:
  pg_result* result_ = nullptr;
};

// One connection to the server and the statements prepared on it. Used by one thread at a time.
class Connection {
 public:
  // Opens a connection to `uri` (a libpq connection URI or key=value string).
  static Result<std::unique_ptr<Connection>> open(const std::string& uri,
                                                  const PoolOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql`, a string literal, as a statement prepared once on this connection.
  Result<Rows> query(const core::Context& ctx, const char* sql, const Params& params = Params());
  template <class... Values>
  Result<Rows> query(const core::Context& ctx, const char* sql, const Values&... values) {
    return query(ctx, sql, Params(values...));
  }
  // Runs constant SQL without values, which may hold several statements (transaction control,
  // the schema).
  Result<void> execute(const core::Context& ctx, std::string_view sql);

  // True once the connection to the server is lost, or it was given up on.
  bool lost() const;
  // True once the connection is lost or is left inside a transaction; the pool then closes it.
  bool unusable() const;

 private:
  Connection(pg_conn* conn, std::chrono::milliseconds answerWithin)
      : conn_(conn), answerWithin_(answerWithin) {}
  template <class Send>
  Result<Rows> run(const core::Context& ctx, Send&& send, std::string_view what);
  core::Error failure(std::string_view what) const;

  pg_conn* conn_;
  const std::chrono::milliseconds answerWithin_;  // the wait for an answer before giving up
  bool abandoned_ = false;
  std::unordered_map<const char*, std::string> prepared_;  // SQL text -> statement name
};

// A pool of connections to one database. Safe for concurrent use.
class Pool {
 public:
  // Opens the first connection now, so a database that cannot be reached fails here.
  static Result<std::shared_ptr<Pool>> open(std::string uri, PoolOptions options);

  // Runs `work` on a connection of the pool, statement by statement (each its own transaction).
  // A connection found broken by the first statement is replaced once, so a database restart is
  // not seen by the first caller after it.
  template <class T, class F>
  Result<T> read(const core::Context& ctx, F&& work);
  // Runs `work` in one transaction, committed when it succeeds and rolled back when it fails. A
  // transaction that failed with ErrConflict runs again, a few times at most.
  template <class T, class F>
  Result<T> transaction(const core::Context& ctx, F&& work);

  // True when a connection answers a trivial statement.
  Result<void> ping(const core::Context& ctx);

 private:
  Pool(std::string uri, PoolOptions options) : uri_(std::move(uri)), options_(std::move(options)) {}
  // An idle connection, or a new one when fewer than the limit are open.
  Result<std::unique_ptr<Connection>> take(const core::Context& ctx);
  // Returns a connection; an unusable or null one gives back its slot instead.
  void giveBack(std::unique_ptr<Connection> conn);

  const std::string uri_;
  const PoolOptions options_;
  std::mutex mu_;  // guards the idle list and the count only
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
};

// One step of a schema: brings the tables of a component from the version before it to its own.
// Steps are never edited once released; a change is a new step.
struct Migration {
  int64_t version;
  const char* sql;
};

// Brings `component`'s tables up to the last of `steps` (in ascending order), recording each step
// applied in havrel_schema_migrations. Runs in one transaction under an advisory lock, so
// instances starting together apply each step exactly once and wait for each other. A database
// already past the last step (written by a newer release) is refused.
Result<void> migrate(const core::Context& ctx, Pool& pool, std::string_view component,
                     std::span<const Migration> steps);

inline constexpr int kTransactionAttempts = 5;

template <class T, class F>
Result<T> Pool::read(const core::Context& ctx, F&& work) {
  for (int attempt = 0;; ++attempt) {
    auto conn = take(ctx);
    if (!conn) return std::unexpected(conn.error());
    Result<T> done = work(**conn);
    const bool lost = !done && core::Is(done.error(), ErrUnavailable);
    giveBack(std::move(*conn));
    if (lost && attempt == 0) continue;
    return done;
  }
}

template <class T, class F>
Result<T> Pool::transaction(const core::Context& ctx, F&& work) {
  for (int attempt = 0;; ++attempt) {
    auto taken = take(ctx);
    if (!taken) return std::unexpected(taken.error());
    std::unique_ptr<Connection> conn = std::move(*taken);
    if (auto began = conn->execute(ctx, "BEGIN"); !began) {
      giveBack(std::move(conn));
      // Nothing was done yet, so a connection lost meanwhile is simply replaced.
      if (core::Is(began.error(), ErrUnavailable) && attempt == 0) continue;
      return std::unexpected(began.error());
    }
    Result<T> done = work(*conn);
    // The commit is not bound to the caller's context: once the work is done, a deadline passing
    // now must not undo it. The statement timeout still bounds it.
    const core::Context unbound = core::Context::background();
    if (done) {
      if (auto ok = conn->execute(unbound, "COMMIT"); !ok) done = std::unexpected(ok.error());
    } else if (!conn->lost()) {
      (void)conn->execute(unbound, "ROLLBACK");
    }
    giveBack(std::move(conn));
    if (!done && core::Is(done.error(), ErrConflict) && attempt + 1 < kTransactionAttempts &&
        !ctx.done()) {
      continue;
    }
    return done;
  }
}

}  // namespace havrel::store::pg
