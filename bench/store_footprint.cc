// What the SQLite store costs on disk: loads N users and then M sessions into a fresh store file
// (commits not waiting for the disk, as a bulk load may), checkpoints the write-ahead log into the
// main file after each phase, and prints the file size, the bytes each record added and the load
// rate. Records look like the server's own: a registered user with a name, an e-mail address, a
// 60-character bcrypt hash and the proxy UUID the store gives it; sessions under tokens made the
// way the server makes them, each for one user picked at random, expiring in a week.
//
//   store_footprint [--users N] [--sessions M] [--keep DIR]
//   FOOTPRINT_USERS=N FOOTPRINT_SESSIONS=M store_footprint
//
// The flags win over the environment. The store file goes into a new folder under $TMPDIR (or
// /tmp), removed at exit unless --keep names a folder to write it to instead. The last line is
// two numbers: bytes per user, bytes per session.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/random.h"
#include "store/sqlite_store.h"
#include "store_records.h"

namespace havrel::bench {
namespace {

namespace fs = std::filesystem;
using store::Result;

struct Options {
  int64_t users = 100'000;
  int64_t sessions = 1'000'000;
  std::string keepDir;  // empty: a temp folder removed at exit
};

std::expected<Options, std::string> parseOptions(int argc, char** argv) {
  Options options;
  if (const char* v = std::getenv("FOOTPRINT_USERS"); v != nullptr && *v != '\0') {
    auto n = parseCount("FOOTPRINT_USERS", v);
    if (!n) return std::unexpected(n.error());
    options.users = *n;
  }
  if (const char* v = std::getenv("FOOTPRINT_SESSIONS"); v != nullptr && *v != '\0') {
    auto n = parseCount("FOOTPRINT_SESSIONS", v);
    if (!n) return std::unexpected(n.error());
    options.sessions = *n;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      return std::unexpected(std::string("usage: store_footprint [--users N] [--sessions M] ") +
                             "[--keep DIR]");
    }
    if (i + 1 >= argc) return std::unexpected(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--users") {
      auto n = parseCount(arg, value);
      if (!n) return std::unexpected(n.error());
      options.users = *n;
    } else if (arg == "--sessions") {
      auto n = parseCount(arg, value);
      if (!n) return std::unexpected(n.error());
      options.sessions = *n;
    } else if (arg == "--keep") {
      options.keepDir = value;
    } else {
      return std::unexpected("unknown flag " + std::string(arg));
    }
  }
  if (options.users < 1) return std::unexpected("--users must be at least 1");
  return options;
}

std::expected<uint64_t, std::string> fileSize(const fs::path& path) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  return size;
}

// Moves everything in the write-ahead log into the main file and empties the log, through a
// connection of our own as any other process could; fails unless every frame was copied.
std::expected<void, std::string> checkpoint(const fs::path& db) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string message = conn ? sqlite3_errmsg(conn) : "out of memory";
    sqlite3_close(conn);
    return std::unexpected("open for checkpoint: " + message);
  }
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::expected<void, std::string> result;
  if (sqlite3_prepare_v2(conn, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &stmt, nullptr) !=
          SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_ROW) {
    result = std::unexpected(std::string("checkpoint: ") + sqlite3_errmsg(conn));
  } else if (sqlite3_column_int(stmt, 0) != 0) {
    // The first column is 1 when a reader or writer kept the checkpoint from finishing.
    result = std::unexpected(std::string("checkpoint could not finish (the log is still in use)"));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return result;
}

// One integer that a PRAGMA reports, read through a connection of our own.
std::expected<int64_t, std::string> pragmaValue(const fs::path& db, const char* pragma) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string message = conn ? sqlite3_errmsg(conn) : "out of memory";
    sqlite3_close(conn);
    return std::unexpected(std::string(pragma) + ": " + message);
  }
  sqlite3_stmt* stmt = nullptr;
  std::expected<int64_t, std::string> result;
  if (sqlite3_prepare_v2(conn, pragma, -1, &stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_ROW) {
    result = std::unexpected(std::string(pragma) + ": " + sqlite3_errmsg(conn));
  } else {
    result = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return result;
}

// Where the bytes of the users and sessions tables went: each table and index with its pages on
// disk, the record bytes in them (payload) and its share per record, from SQLite's dbstat table.
// Prints a note instead when this SQLite was built without dbstat.
std::expected<void, std::string> printBreakdown(const fs::path& db, int64_t users,
                                                int64_t sessions) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string message = conn ? sqlite3_errmsg(conn) : "out of memory";
    sqlite3_close(conn);
    return std::unexpected("open for dbstat: " + message);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn,
                         "SELECT d.name, s.tbl_name, sum(d.pgsize), sum(d.payload), (SELECT "
                         "group_concat(name, ', ') FROM pragma_index_info(d.name)) FROM dbstat d "
                         "JOIN sqlite_schema s ON s.name = d.name WHERE s.tbl_name IN "
                         "('users', 'sessions') GROUP BY d.name ORDER BY s.tbl_name, 3 DESC",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    std::printf("# no breakdown by table: %s\n", sqlite3_errmsg(conn));
    sqlite3_close(conn);
    return {};
  }
  std::printf("%-44s %13s %13s %11s %11s\n", "table or index", "bytes", "payload", "bytes each",
              "payload each");
  std::expected<void, std::string> result;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    const int64_t bytes = sqlite3_column_int64(stmt, 2);
    const int64_t payload = sqlite3_column_int64(stmt, 3);
    const double count = static_cast<double>(table == "users" ? users : sessions);
    std::string label = table + "/" + name;
    // An index shows its columns: SQLite's own names for unique constraints say nothing.
    if (const auto* columns = sqlite3_column_text(stmt, 4); columns != nullptr) {
      label += std::string(" (") + reinterpret_cast<const char*>(columns) + ")";
    }
    std::printf("%-44s %13lld %13lld %11.1f %11.1f\n", label.c_str(), static_cast<long long>(bytes),
                static_cast<long long>(payload),
                count > 0 ? static_cast<double>(bytes) / count : 0.0,
                count > 0 ? static_cast<double>(payload) / count : 0.0);
  }
  if (rc != SQLITE_DONE) result = std::unexpected(std::string("dbstat: ") + sqlite3_errmsg(conn));
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return result;
}

struct Phase {
  std::string name;
  int64_t count = 0;
  double seconds = 0;
  uint64_t fileBytes = 0;
  uint64_t deltaBytes = 0;
};

// The main file's size once the log is checkpointed; the log must then be empty.
std::expected<uint64_t, std::string> settledSize(const fs::path& db) {
  if (auto ok = checkpoint(db); !ok) return std::unexpected(ok.error());
  fs::path wal = db;
  wal += "-wal";
  std::error_code ec;
  if (fs::exists(wal, ec)) {
    auto walSize = fileSize(wal);
    if (!walSize) return std::unexpected(walSize.error());
    if (*walSize != 0) {
      return std::unexpected("the log holds " + std::to_string(*walSize) +
                             " bytes after a truncating checkpoint");
    }
  }
  return fileSize(db);
}

int run(const Options& options) {
  fs::path dir;
  bool removeDir = false;
  if (!options.keepDir.empty()) {
    dir = options.keepDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "error: %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
  } else {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/havrel-footprint.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("error: mkdtemp");
      return 1;
    }
    dir = pattern;
    removeDir = true;
  }
  const fs::path db = dir / "footprint.db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = db;
    p += suffix;
    std::error_code ec;
    fs::remove(p, ec);
  }
  struct Cleanup {
    fs::path dir;
    bool remove;
    ~Cleanup() {
      std::error_code ec;
      if (remove) fs::remove_all(dir, ec);
    }
  } cleanup{dir, removeDir};

  auto fail = [](std::string_view what, std::string_view why) {
    std::fprintf(stderr, "error: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(why.size()), why.data());
    return 1;
  };

  std::vector<Phase> phases;
  {
    auto opened = store::OpenSQLiteStore(db.string(), {.durableCommits = false});
    if (!opened) return fail("open store", opened.error().message());
    store::sqliteStore& st = **opened;
    const core::Context ctx = core::Context::background();
    const auto clock = core::systemClock();

    auto empty = settledSize(db);
    if (!empty) return fail("empty store", empty.error());
    phases.push_back({.name = "empty store", .fileBytes = *empty});

    PeopleMaker people;
    std::vector<std::string> userIDs;
    userIDs.reserve(static_cast<size_t>(options.users));
    uint64_t nameBytes = 0, emailBytes = 0;
    const auto usersStart = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < options.users; ++i) {
      store::User user = people.registeredUser(i);
      nameBytes += user.Name.size();
      emailBytes += user.Email.size();
      if (auto ok = st.CreateUser(ctx, user); !ok) return fail("create user", ok.error().message());
      userIDs.push_back(user.ID);
    }
    const double usersSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - usersStart).count();
    auto afterUsers = settledSize(db);
    if (!afterUsers) return fail("after users", afterUsers.error());
    phases.push_back({.name = "users",
                      .count = options.users,
                      .seconds = usersSeconds,
                      .fileBytes = *afterUsers,
                      .deltaBytes = *afterUsers - *empty});
    std::printf("# users: name %.1f bytes, e-mail %.1f bytes on average; hash 60 bytes\n",
                static_cast<double>(nameBytes) / static_cast<double>(options.users),
                static_cast<double>(emailBytes) / static_cast<double>(options.users));

    const auto sessionsStart = std::chrono::steady_clock::now();
    size_t tokenLength = 0;
    for (int64_t i = 0; i < options.sessions; ++i) {
      auto token = core::newRandomToken();
      if (!token) return fail("session token", token.error().message());
      tokenLength = token->size();
      const core::Time expiresAt = clock->now() + kSessionLifetime;
      const std::string& owner = userIDs[people.sessionOwner(userIDs.size())];
      if (auto ok = st.CreateSession(ctx, *token, owner, expiresAt); !ok) {
        return fail("create session", ok.error().message());
      }
    }
    const double sessionsSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sessionsStart).count();
    auto afterSessions = settledSize(db);
    if (!afterSessions) return fail("after sessions", afterSessions.error());
    phases.push_back({.name = "sessions",
                      .count = options.sessions,
                      .seconds = sessionsSeconds,
                      .fileBytes = *afterSessions,
                      .deltaBytes = *afterSessions - *afterUsers});
    std::printf("# sessions: %zu-character tokens (the store keeps their SHA-256), one user each\n",
                tokenLength);
  }

  auto pageSize = pragmaValue(db, "PRAGMA page_size");
  if (!pageSize) return fail("page size", pageSize.error());
  auto freePages = pragmaValue(db, "PRAGMA freelist_count");
  if (!freePages) return fail("free pages", freePages.error());
  std::printf(
      "# store file %s: page size %lld, %lld free pages, commits not waiting for the disk\n",
      db.c_str(), static_cast<long long>(*pageSize), static_cast<long long>(*freePages));
  std::printf("%-12s %10s %9s %10s %13s %13s %11s\n", "phase", "records", "seconds", "records/s",
              "file bytes", "added bytes", "bytes each");
  for (const Phase& p : phases) {
    if (p.count == 0) {
      std::printf("%-12s %10s %9s %10s %13llu %13s %11s\n", p.name.c_str(), "-", "-", "-",
                  static_cast<unsigned long long>(p.fileBytes), "-", "-");
      continue;
    }
    std::printf(
        "%-12s %10lld %9.2f %10.0f %13llu %13llu %11.1f\n", p.name.c_str(),
        static_cast<long long>(p.count), p.seconds, static_cast<double>(p.count) / p.seconds,
        static_cast<unsigned long long>(p.fileBytes), static_cast<unsigned long long>(p.deltaBytes),
        static_cast<double>(p.deltaBytes) / static_cast<double>(p.count));
  }
  const Phase& users = phases[1];
  const Phase& sessions = phases[2];
  if (auto ok = printBreakdown(db, users.count, sessions.count); !ok) {
    return fail("breakdown", ok.error());
  }
  std::printf("# columns: bytes per user, bytes per session\n");
  std::printf("%.1f %.1f\n",
              static_cast<double>(users.deltaBytes) / static_cast<double>(users.count),
              sessions.count > 0
                  ? static_cast<double>(sessions.deltaBytes) / static_cast<double>(sessions.count)
                  : 0.0);
  return 0;
}

}  // namespace
}  // namespace havrel::bench

int main(int argc, char** argv) {
  auto options = havrel::bench::parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  return havrel::bench::run(*options);
}
