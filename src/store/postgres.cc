/*
 * Runs SQL on PostgreSQL through libpq's asynchronous calls, so a caller waiting for an answer
 * still notices when its context ends. A Pool lends out Connections up to a cap; a Connection
 * prepares each parameterised statement once, sends it and returns the answer as Rows, which own
 * the libpq result. Both query and execute go through Connection::run, the one place that waits
 * for answers, cancels and gives up. A connection that is lost or still in a transaction is closed
 * on its return instead of being lent again. Schema changes go through migrate, which lets one
 * instance at a time apply the steps still due.
 */
#include "store/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace havrel::store::pg {

// Covers unique violations as well as serialization failures and deadlocks.
const core::Error ErrConflict("postgres: conflict with a concurrent transaction");
const core::Error ErrUnavailable("postgres: the database cannot be reached");

namespace {

// How often a caller waiting on the server or on the pool looks at its context.
constexpr int kWaitSliceMillis = 20;
constexpr auto kPoolWaitSlice = std::chrono::milliseconds(kWaitSliceMillis);

// libpq's messages end in a newline and may span lines (one per address tried, with hints); an
// error here is one line.
std::string trimmed(const char* message) {
  // For example "no route\n\tis it up?\n" becomes "no route is it up?". A null message gives an
  // empty text.
  std::string text;
  bool blank = false;
  for (const char* p = message != nullptr ? message : ""; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t' || *p == ' ') {
      blank = true;
      continue;
    }
    // A run of blanks is written only once another character follows, which drops leading and
    // trailing ones.
    if (blank && !text.empty()) text += ' ';
    blank = false;
    text += *p;
  }
  return text;
}

// The error of a failed statement; conflicts are recognisable by their SQLSTATE.
core::Error statementError(const PGresult* result, std::string_view what) {
  // Copied here because the message belongs to the result, which run clears right after this call.
  const std::string text =
      "postgres: " + std::string(what) + ": " + trimmed(PQresultErrorMessage(result));
  // Null when the error carries no SQLSTATE, as with errors libpq raises itself; it then ends up
  // as a plain error.
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const std::string_view code = state != nullptr ? state : "";
  // unique_violation, serialization_failure, deadlock_detected
  if (code == "23505" || code == "40001" || code == "40P01") {
    return core::wrapWithMessage(ErrConflict, text);
  }
  // Class 08 is a connection exception; admin_shutdown and friends end the session too.
  if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") {
    return core::wrapWithMessage(ErrUnavailable, text);
  }
  return core::Error(text);
}

// Reads the leading integer of `text`, which must not be null. Empty or non-numeric text, and a
// number that does not fit, give 0.
int64_t parseInteger(const char* text) {
  int64_t value = 0;
  const char* end = text + std::strlen(text);
  std::from_chars(text, end, value);
  return value;
}

}  // namespace

Rows& Rows::operator=(Rows&& other) noexcept {
  // Without this check a self-move would clear the result and then keep the dangling pointer.
  if (this != &other) {
    PQclear(result_);
    // Leaves `other` empty, so exactly one Rows clears the result.
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

// PQclear accepts null, so an empty or moved-from Rows needs no check.
Rows::~Rows() { PQclear(result_); }

int Rows::size() const { return result_ != nullptr ? PQntuples(result_) : 0; }

int64_t Rows::affected() const {
  if (result_ == nullptr) return 0;
  // libpq returns an empty string for commands that do not count rows, which reads as 0.
  return parseInteger(PQcmdTuples(result_));
}

// A null column reads as an empty string here; isNull tells the two apart.
std::string Rows::text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<size_t>(PQgetlength(result_, row, column)));
}

int64_t Rows::integer(int row, int column) const {
  return parseInteger(PQgetvalue(result_, row, column));
}

// Results are requested in text format, where true is "t". A null column is an empty string, so it
// reads as false.
bool Rows::boolean(int row, int column) const { return PQgetvalue(result_, row, column)[0] == 't'; }

bool Rows::isNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

core::Time Rows::time(int row, int column) const {
  const int64_t ns = integer(row, column);
  // Both null and the smallest int64 mean the zero Time. The null check is needed because a null
  // reads as integer 0, which would become the Unix epoch.
  if (isNull(row, column) || ns == std::numeric_limits<int64_t>::min()) return core::Time();
  return core::Time::fromUnixNanos(ns);
}

std::optional<core::Time> Rows::optionalTime(int row, int column) const {
  // Only a null gives nullopt; the smallest int64 gives an optional that holds the zero Time.
  if (isNull(row, column)) return std::nullopt;
  return time(row, column);
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& uri,
                                                     const PoolOptions& options) {
  const std::string connectTimeout = std::to_string(options.connectTimeout.count());
  // Keywords before "dbname" are defaults the URI may override; those after it win over it.
  std::vector<const char*> keys{"connect_timeout", "fallback_application_name", "dbname"};
  // The arrays only borrow these strings, so connectTimeout, uri and options must live until the
  // connect call returns.
  std::vector<const char*> values{connectTimeout.c_str(), "havrel", uri.c_str()};
  // An empty password leaves whatever the URI says in force.
  if (!options.password.empty()) {
    keys.push_back("password");
    values.push_back(options.password.c_str());
  }
  // libpq reads both arrays up to the null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The last argument lets "dbname" hold a whole connection URI rather than just a name.
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
  if (conn == nullptr) return std::unexpected(core::Error("postgres: out of memory"));
  // Owned before the status is checked, because a PGconn must be finished even when connecting
  // failed. The wait limit is longer than the server's own: a statement timeout of 30 s gives 61
  // s, so the server normally ends a slow statement first.
  std::unique_ptr<Connection> out(
      new Connection(conn, 2 * options.statementTimeout + std::chrono::seconds(1)));
  // Notices (a table that already exists, a cascading drop) are not errors; libpq would print
  // them on stderr.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn) != CONNECTION_OK) {
    return std::unexpected(core::wrapWithMessage(
        ErrUnavailable, "postgres: cannot connect: " + trimmed(PQerrorMessage(conn))));
  }
  // A number of our own, so it is written into the statement's text.
  const std::string settings =
      "SET statement_timeout = " + std::to_string(options.statementTimeout.count()) +
      "; SET client_encoding = 'UTF8'";
  // Run before the connection is handed out, so each statement of a caller has the timeout and
  // encoding in place. On failure `out` closes the connection.
  if (auto ok = out->execute(core::Context::background(), settings); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

Connection::~Connection() { PQfinish(conn_); }

// Once run has given up, libpq may still report the connection as fine, hence the separate flag.
bool Connection::lost() const { return abandoned_ || PQstatus(conn_) != CONNECTION_OK; }

// An open or failed transaction, or a statement still running, counts too; otherwise the next
// borrower would inherit it.
bool Connection::unusable() const { return lost() || PQtransactionStatus(conn_) != PQTRANS_IDLE; }

// For failures that have no result to ask. The state of the connection decides whether the error
// wraps ErrUnavailable.
core::Error Connection::failure(std::string_view what) const {
  const std::string text = "postgres: " + std::string(what) + ": " + trimmed(PQerrorMessage(conn_));
  if (PQstatus(conn_) != CONNECTION_OK) return core::wrapWithMessage(ErrUnavailable, text);
  return core::Error(text);
}

// Sends with `send`, then waits for every result without blocking past the caller's context: when
// the context ends first, the statement is cancelled on the server and the error wraps the
// context's.
template <class Send>
Result<Rows> Connection::run(const core::Context& ctx, Send&& send, std::string_view what) {
  // A context that has already ended sends nothing, so the connection stays as it was.
  if (auto err = ctx.err()) return std::unexpected(*err);
  if (abandoned_)
    return std::unexpected(core::wrapWithMessage(
        ErrUnavailable, "postgres: " + std::string(what) + ": the connection was given up on"));
  if (send() == 0) return std::unexpected(failure(what));
  const auto giveUpAt = std::chrono::steady_clock::now() + answerWithin_;
  bool cancelled = false;
  std::optional<core::Error> error;
  Rows rows;
  for (;;) {
    // While libpq is busy PQgetResult would block, so this loop waits in short slices and looks at
    // the context and the deadline in between.
    while (PQisBusy(conn_) != 0) {
      if (!cancelled && ctx.done()) {
        cancelled = true;
        // Only asks the server to stop. The loop goes on until the statement's own end arrives,
        // which leaves the connection fit for the next one. `cancelled` keeps the request from
        // being sent again on each pass.
        if (PGcancel* cancel = PQgetCancel(conn_); cancel != nullptr) {
          char ignored[256];
          PQcancel(cancel, ignored, sizeof ignored);
          PQfreeCancel(cancel);
        }
      }
      int slice = kWaitSliceMillis;
      if (const auto left = ctx.remaining(); left && !cancelled) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
        // Wakes just after the context's deadline: 5.4 ms left gives 6 ms, 300 ms gives the full
        // 20, and a deadline already past gives 1.
        slice = static_cast<int>(std::clamp<int64_t>(ms + 1, 1, kWaitSliceMillis));
      }
      if (std::chrono::steady_clock::now() >= giveUpAt) {
        // The server neither answered nor timed the statement out: it is stopped, or the network
        // between dropped the connection without a word. The pool closes this one.
        abandoned_ = true;
        return std::unexpected(core::wrapWithMessage(
            ErrUnavailable, "postgres: " + std::string(what) + ": no answer from the database"));
      }
      // The outcome of poll does not matter: after input, a timeout or a signal alike,
      // PQconsumeInput takes what has arrived without waiting.
      pollfd fd{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
      ::poll(&fd, 1, slice);
      if (PQconsumeInput(conn_) == 0) return std::unexpected(failure(what));
    }
    PGresult* result = PQgetResult(conn_);
    // libpq accepts no new command until it has returned null here, so the results are read to the
    // end even after an error.
    if (result == nullptr) break;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      // Rows takes over the result. With several statements in one text, the last successful one's
      // rows remain.
      rows = Rows(result);
    } else {
      // Only the first error is kept; later results do not replace it.
      if (!error) error = statementError(result, what);
      PQclear(result);
    }
  }
  if (error) {
    // A cancelled statement fails with the server's message, so the context's error is made the
    // cause. If the cancel came too late and the statement succeeded, its rows are returned as
    // usual.
    if (cancelled) {
      if (auto cause = ctx.err()) return std::unexpected(core::wrap(*cause, error->message()));
    }
    return std::unexpected(*error);
  }
  return rows;
}

Result<Rows> Connection::query(const core::Context& ctx, const char* sql, const Params& params) {
  // Text parameters are passed as C strings, so a NUL would silently cut the value short.
  if (params.holdsNul_) {
    return std::unexpected(
        core::Error("postgres: a text holds a NUL character, which PostgreSQL cannot store"));
  }
  const int count = static_cast<int>(params.size());
  // Prepared statements belong to one connection, so the names are kept here by SQL text. An empty
  // name marks an entry just added and not yet prepared.
  auto& name = prepared_[sql];
  if (name.empty()) {
    // The new entry is already counted, so the first statement is "s1" and the next "s2".
    const std::string fresh = "s" + std::to_string(prepared_.size());
    auto prepared = run(
        ctx, [&] { return PQsendPrepare(conn_, fresh.c_str(), sql, count, nullptr); }, "prepare");
    if (!prepared) {
      // Removes the empty entry, so a later call prepares again. `name` refers into it and must
      // not be used afterwards.
      prepared_.erase(sql);
      return std::unexpected(prepared.error());
    }
    name = fresh;
  }
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    // A null pointer is how libpq is told of an SQL NULL. The pointers borrow from `params`, which
    // outlives the send.
    values[i] = params.nulls_[i] ? nullptr : params.values_[i].c_str();
    lengths[i] = static_cast<int>(params.values_[i].size());
    formats[i] = params.binary_[i] ? 1 : 0;
  }
  return run(
      ctx,
      [&] {
        // The final 0 asks for results in text format, which the Rows accessors parse.
        return PQsendQueryPrepared(conn_, name.c_str(), count, values.data(), lengths.data(),
                                   formats.data(), 0);
      },
      "query");
}

Result<void> Connection::execute(const core::Context& ctx, std::string_view sql) {
  // PQsendQuery needs a terminated string, which a string_view does not promise. Unlike query, it
  // takes several statements separated by semicolons, but no parameters.
  const std::string text(sql);
  auto done = run(
      ctx, [&] { return PQsendQuery(conn_, text.c_str()); }, "execute");
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::shared_ptr<Pool>> Pool::open(std::string uri, PoolOptions options) {
  // With a cap of 0, take would find no idle connection and could never open one.
  options.maxConnections = std::max<size_t>(1, options.maxConnections);
  std::shared_ptr<Pool> pool(new Pool(std::move(uri), std::move(options)));
  // Connects once up front, so a wrong URI or an unreachable database fails here rather than at
  // the first query.
  auto first = Connection::open(pool->uri_, pool->options_);
  if (!first) return std::unexpected(first.error());
  pool->open_ = 1;
  pool->idle_.push_back(std::move(*first));
  return pool;
}

Result<std::unique_ptr<Connection>> Pool::take(const core::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    // `open_` counts connections that are idle, lent out or still being opened, so the cap holds
    // for all of them together.
    while (idle_.empty() && open_ >= options_.maxConnections) {
      auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kPoolWaitSlice);
      // The end of a context does not signal the condition variable, so the wait is cut into
      // slices and the context checked after each.
      if (const auto left = ctx.remaining()) slice = std::min(slice, *left);
      returned_.wait_for(lock, slice);
      if (auto err = ctx.err()) return std::unexpected(*err);
    }
    if (!idle_.empty()) {
      // The most recently returned connection goes out first.
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    // The slot is claimed before the lock is released. With a cap of 10 and 9 open, one caller
    // takes the tenth and the next one waits.
    ++open_;
  }
  // Connected outside the lock, so one slow connect does not hold up callers with an idle one.
  auto opened = Connection::open(uri_, options_);
  if (!opened) {
    // Gives the claimed slot back and wakes a waiter; without it each failed connect would shrink
    // the pool for good.
    giveBack(nullptr);
    return std::unexpected(opened.error());
  }
  return std::move(*opened);
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    // Null stands for a connection that was never opened. It and an unusable one free their slot
    // instead of joining the idle list.
    if (conn && !conn->unusable()) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  // An idle connection and a freed slot each serve one waiter, so one is woken in both cases.
  returned_.notify_one();
  // An unusable connection is closed here, outside the lock.
}

Result<void> Pool::ping(const core::Context& ctx) {
  return read<void>(ctx, [&](Connection& c) -> Result<void> {
    auto rows = c.query(ctx, "SELECT 1");
    if (!rows) return std::unexpected(rows.error());
    return {};
  });
}

// Applies the steps newer than the component's recorded version. `steps` must be in ascending
// order of version, since the last one is taken as the newest known.
Result<void> migrate(const core::Context& ctx, Pool& pool, std::string_view component,
                     std::span<const Migration> steps) {
  // Any fixed number will do; every havrel instance takes the same one.
  constexpr const char* kLock = "SELECT pg_advisory_xact_lock(7306348125541966105)";
  return pool.transaction<void>(ctx, [&](Connection& c) -> Result<void> {
    // Held until the transaction ends. When two instances start together, the second waits here
    // and then finds the versions the first has recorded.
    if (auto locked = c.query(ctx, kLock); !locked) return std::unexpected(locked.error());
    if (auto ok = c.execute(ctx,
                            "CREATE TABLE IF NOT EXISTS havrel_schema_migrations ("
                            "component text NOT NULL, version bigint NOT NULL, "
                            "applied_at timestamptz NOT NULL DEFAULT now(), "
                            "PRIMARY KEY (component, version))");
        !ok) {
      return ok;
    }
    // The aggregate returns one row even for a component without entries, and COALESCE makes its
    // version 0, so reading row 0 below is valid.
    auto current = c.query(ctx,
                           "SELECT COALESCE(MAX(version), 0) FROM havrel_schema_migrations "
                           "WHERE component = $1",
                           component);
    if (!current) return std::unexpected(current.error());
    const int64_t version = current->integer(0, 0);
    const int64_t known = steps.empty() ? 0 : steps.back().version;
    if (version > known) {
      return std::unexpected(
          core::Error("the " + std::string(component) + " tables have schema version " +
                      std::to_string(version) +
                      ", written by a newer release; this release knows versions up to " +
                      std::to_string(known)));
    }
    for (const Migration& step : steps) {
      // Only the highest recorded version counts: at version 3, steps 1 to 3 are skipped and 4 and
      // 5 run. A new step therefore needs a number above all earlier ones.
      if (step.version <= version) continue;
      // Goes through execute, so one step may hold several statements.
      if (auto ok = c.execute(ctx, step.sql); !ok) {
        return std::unexpected(core::wrap(ok.error(), "migrate " + std::string(component) +
                                                          " to schema version " +
                                                          std::to_string(step.version)));
      }
      // Recorded in the same transaction as the step itself, so a version is not noted without its
      // changes.
      auto noted = c.query(ctx,
                           "INSERT INTO havrel_schema_migrations (component, version) "
                           "VALUES ($1, $2)",
                           component, step.version);
      if (!noted) return std::unexpected(noted.error());
    }
    return {};
  });
}

}  // namespace havrel::store::pg
