#include "service/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>
#include <utility>

namespace havrel::service {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How many virtual machine steps a statement runs between two looks at the caller's context.
constexpr int kProgressSteps = 1000;
// The pauses between two attempts to take a lock another connection holds, growing like
// SQLite's own; kept short so that a cancelled caller stops waiting soon.
constexpr std::array<milliseconds, 7> kBusyPauses{
    milliseconds(1),  milliseconds(2),  milliseconds(5), milliseconds(10),
    milliseconds(15), milliseconds(20), milliseconds(25)};
// How often a caller waiting for a free connection looks at its context.
constexpr milliseconds kPoolWaitSlice(10);

// True for a database that lives in memory, or in a temporary file private to its connection
// (the empty name).
bool isMemoryDatabase(std::string_view uri) {
  if (uri.empty() || uri == ":memory:") return true;
  if (!uri.starts_with("file:")) return false;
  std::string_view rest = uri.substr(5);
  rest = rest.substr(0, rest.find('#'));
  const size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  if (path == ":memory:") return true;
  if (question == std::string_view::npos) return false;
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    if (query.substr(0, amp) == "mode=memory") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

core::Error openError(sqlite3* conn, int rc, const std::string& uri) {
  const char* message = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  return core::Error(std::string(message) + ": " + uri);
}

// What the progress and busy handlers of one withConnection call look at.
struct CallState {
  const core::Context& ctx;
  milliseconds busyTimeout;
  bool interrupted = false;
  steady_clock::time_point busySince;
};

int onProgress(void* arg) {
  auto* state = static_cast<CallState*>(arg);
  if (!state->ctx.done()) return 0;
  state->interrupted = true;
  return 1;
}

// Waits for a lock like sqlite3_busy_timeout does, but also gives up once the caller's context
// is done.
int onBusy(void* arg, int attempt) {
  auto* state = static_cast<CallState*>(arg);
  if (state->ctx.done()) {
    state->interrupted = true;
    return 0;
  }
  const auto now = steady_clock::now();
  if (attempt == 0) state->busySince = now;
  const auto waited = now - state->busySince;
  if (waited >= state->busyTimeout) return 0;
  auto pause = std::chrono::duration_cast<steady_clock::duration>(
      kBusyPauses[std::min<size_t>(static_cast<size_t>(attempt), kBusyPauses.size() - 1)]);
  pause = std::min(pause,
                   std::chrono::duration_cast<steady_clock::duration>(state->busyTimeout) - waited);
  if (const auto left = state->ctx.remaining()) {
    pause = std::min(pause, std::chrono::duration_cast<steady_clock::duration>(*left));
  }
  std::this_thread::sleep_for(pause);
  return 1;
}

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

Database::Database(std::string uri, DatabaseOptions options)
    : uri_(std::move(uri)), options_(options) {}

std::expected<std::shared_ptr<Database>, core::Error> Database::open(std::string uri,
                                                                     DatabaseOptions options) {
  std::shared_ptr<Database> db(new Database(std::move(uri), options));
  auto first = db->openConnection();
  if (!first) return std::unexpected(first.error());
  // The first connection also keeps a shared in-memory database alive while the handle lives.
  db->idle_.push_back(*first);
  db->open_ = 1;
  return db;
}

Database::~Database() {
  for (sqlite3* conn : idle_) sqlite3_close_v2(conn);
}

std::expected<sqlite3*, core::Error> Database::openConnection() {
  sqlite3* conn = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (const int rc = sqlite3_open_v2(uri_.c_str(), &conn, flags, nullptr); rc != SQLITE_OK) {
    core::Error err = openError(conn, rc, uri_);
    sqlite3_close_v2(conn);
    return std::unexpected(std::move(err));
  }
  sqlite3_busy_timeout(conn, static_cast<int>(options_.busyTimeout.count()));
  std::string setup = "PRAGMA foreign_keys=ON;";
  if (!isMemoryDatabase(uri_)) setup += "PRAGMA journal_mode=WAL;";
  // Constant text, no values: sqlite3_exec is fine here. The pragmas also read the file, so a
  // file that is not a database fails now rather than at the first statement.
  if (const int rc = sqlite3_exec(conn, setup.c_str(), nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    core::Error err = openError(conn, rc, uri_);
    sqlite3_close_v2(conn);
    return std::unexpected(std::move(err));
  }
  return conn;
}

std::expected<void, core::Error> Database::withConnection(
    const core::Context& ctx,
    const std::function<std::expected<void, core::Error>(sqlite3*)>& work) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  // An in-memory database keeps to one connection: a private one exists on a single connection
  // only, and two connections of a shared cache answer SQLITE_LOCKED instead of waiting for each
  // other.
  const size_t limit =
      isMemoryDatabase(uri_) ? size_t{1} : std::max<size_t>(1, options_.maxConnections);

  sqlite3* conn = nullptr;
  {
    std::unique_lock lock(mu_);
    while (idle_.empty() && open_ >= limit) {
      auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kPoolWaitSlice);
      if (const auto left = ctx.remaining()) slice = std::min(slice, *left);
      returned_.wait_for(lock, slice);
      if (auto err = ctx.err()) return std::unexpected(*err);
    }
    if (!idle_.empty()) {
      conn = idle_.back();
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  if (conn == nullptr) {
    auto opened = openConnection();
    if (!opened) {
      {
        std::lock_guard lock(mu_);
        --open_;
      }
      returned_.notify_one();
      return std::unexpected(opened.error());
    }
    conn = *opened;
  }

  CallState state{ctx, options_.busyTimeout};
  ScopeExit giveBack([&] {
    sqlite3_progress_handler(conn, 0, nullptr, nullptr);
    sqlite3_busy_timeout(conn, static_cast<int>(options_.busyTimeout.count()));
    // Work that returned inside a transaction must not hand it to the next caller.
    bool reusable = true;
    if (sqlite3_get_autocommit(conn) == 0) {
      reusable = sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    {
      std::lock_guard lock(mu_);
      if (reusable) {
        idle_.push_back(conn);
      } else {
        --open_;
      }
    }
    if (!reusable) sqlite3_close_v2(conn);
    returned_.notify_one();
  });
  sqlite3_progress_handler(conn, kProgressSteps, onProgress, &state);
  sqlite3_busy_handler(conn, onBusy, &state);

  auto result = work(conn);
  if (!result && state.interrupted) {
    // Keep the context's error reachable, so callers see why the statement stopped.
    if (auto err = ctx.err()) return std::unexpected(core::wrap(*err, result.error().message()));
  }
  return result;
}

}  // namespace havrel::service
