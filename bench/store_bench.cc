// What each Store costs per read and write next to a bare hash map holding the same records: loads
// N users and M sessions into every store through the Store interface, then times GetUserByID,
// GetUserByEmail, GetSession (on one thread, and GetSession again on two), GetSessionUser (a
// session and its user, as every authenticated request reads them) and CreateSession of new
// sessions, each on keys picked from a fixed seed. Beside every figure stands the same number of
// the same operations on plain std::unordered_map<std::string, ...> tables (users by ID and by
// e-mail, sessions by token, holding copies of the same records): a look-up and a copy of the
// value for reads, an insert for CreateSession. Records look like the server's own (see
// store_records.h): registered users and sessions under tokens made as sign-in makes them, each
// for a random user, expiring in a week; users come with their ID and proxy UUID already given,
// so every store and the maps hold the very same records.
//
//   store_bench [--users N] [--sessions M] [--seconds S] [--max-ops K] [--stores memory,sqlite]
//   STORE_BENCH_USERS=N STORE_BENCH_SESSIONS=M STORE_BENCH_SECONDS=S STORE_BENCH_MAX_OPS=K
//   STORE_BENCH_STORES=memory,sqlite store_bench
//
// Defaults: 100,000 users, 1,000,000 sessions, every store; a measurement stops once the store has
// spent 2 s on it or ran 1,000,000 operations (per thread), whichever comes first. The flags win
// over the environment. The store and the map take turns in rounds of the same operations on the
// same keys (the store's part grows to 2 ms a round), so both run exactly as many operations and
// a change in the machine's load falls on both alike. New sessions get tokens made before the
// clock starts.
//
// The stores: "memory" (NewMemoryStore) and "sqlite" (OpenSQLiteStore on a file in a new folder
// under $TMPDIR or /tmp, removed at exit). SQLite loads and runs with durableCommits=false (commits
// not waiting for the disk); the row "CreateSession_durable" reopens the file as the server does,
// with every commit waiting for the disk, so it measures the disk's flush more than the store.
// Adding a store is one entry in backends().
//
// Resident memory: for a store that keeps its records in the process, a forked child that holds
// nothing but the generated records loads a new store and reads its resident set size
// (/proc/self/statm) before the load, after the users and after the sessions, each after
// malloc_trim(0) gives freed pages back; another child does the same with the bare maps. Their
// differences divided by N and M are the bytes per user and per session. For SQLite the program
// prints the size of its file (and log) after the load; store_footprint breaks the bytes on disk
// down.
//
// Every store call is checked (the program stops with a message on the first failure). Every
// timed loop adds up a checksum of what it read (the lengths of the record's texts, a byte of the
// password hash or user id, the expiry in seconds); a store's checksum must equal its map's, or
// the program stops. Their total is printed.
//
// Output: comment lines (starting with "#") for the setup and the loads, one line per measurement
// (store, operation, operations run, ns per operation of the store and of the map, their ratio),
// one line per memory figure, and last one machine-readable line:
//
//   store_bench users=N sessions=M KEY=VALUE ...
//
// with, for each store and each operation OP that ran: STORE.OP.ns, STORE.OP.baseline_ns,
// STORE.OP.ratio, STORE.OP.ops; for each store kept in the process: STORE.user.bytes,
// STORE.user.baseline_bytes, STORE.user.ratio and the same for session; for a store on a file:
// STORE.file.bytes; and load_start, load_end (the one-minute load average of the machine before and
// after). OP is one of GetUserByID, GetUserByEmail, GetSession, GetSession_2threads (two threads
// at once; ns is the wall time per operation of both together), GetSessionUser, CreateSession and
// CreateSession_durable. Values are plain decimal numbers.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/random.h"
#include "core/uuid.h"
#include "store/memory_store.h"
#include "store/sqlite_store.h"
#include "store/store.h"
#include "store_records.h"

namespace havrel::bench {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using store::Result;

constexpr uint64_t kKeySeed = 20240611;

struct Options {
  int64_t users = 100'000;
  int64_t sessions = 1'000'000;
  double seconds = 2.0;  // per measurement
  int64_t maxOps = 1'000'000;
  std::vector<std::string> stores;  // empty: every store
};

// A failure anywhere stops the program; thrown so the scratch folder is still removed.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string_view what, std::string_view why) {
  throw Failure(std::string(what) + ": " + std::string(why));
}

template <class T>
T must(std::string_view what, Result<T> result) {
  if (!result) fail(what, result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Keeps the compiler from dropping the computation of `value`, as benchmark::DoNotOptimize does.
template <class T>
inline void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A wrong flag or variable: the program stops with the message and exit status 2.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double parseSeconds(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !(value > 0) || value > 3600) {
    throw Usage("not a number of seconds in (0, 3600]: " + s);
  }
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  // Each knob: its flag, its variable, and what a value does.
  struct Knob {
    std::string_view flag;
    const char* variable;
    std::function<void(std::string_view)> set;
  };
  auto count = [](int64_t& into) {
    return [&into](std::string_view value) {
      auto n = parseCount("count", value);
      if (!n) throw Usage(n.error());
      into = *n;
    };
  };
  const std::vector<Knob> knobs = {
      {"--users", "STORE_BENCH_USERS", count(options.users)},
      {"--sessions", "STORE_BENCH_SESSIONS", count(options.sessions)},
      {"--max-ops", "STORE_BENCH_MAX_OPS", count(options.maxOps)},
      {"--seconds", "STORE_BENCH_SECONDS",
       [&](std::string_view value) { options.seconds = parseSeconds(value); }},
      {"--stores", "STORE_BENCH_STORES",
       [&](std::string_view value) { options.stores = splitList(value); }},
  };
  // The knob's name in front of what was wrong with its value.
  auto set = [](const Knob& knob, std::string_view name, std::string_view value) {
    try {
      knob.set(value);
    } catch (const Usage& e) {
      throw Usage(std::string(name) + ": " + e.what());
    }
  };
  for (const Knob& knob : knobs) {
    if (const char* v = std::getenv(knob.variable); v != nullptr && *v != '\0') {
      set(knob, knob.variable, v);
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      throw Usage(
          "usage: store_bench [--users N] [--sessions M] [--seconds S] [--max-ops K] "
          "[--stores memory,sqlite]");
    }
    const auto knob = std::ranges::find(knobs, arg, &Knob::flag);
    if (knob == knobs.end()) throw Usage("unknown flag " + std::string(arg));
    if (i + 1 >= argc) throw Usage(std::string(arg) + " needs a value");
    set(*knob, arg, argv[++i]);
  }
  if (options.users < 1) throw Usage("--users must be at least 1");
  if (options.users > UINT32_MAX) throw Usage("--users is too large");
  if (options.sessions < 1) throw Usage("--sessions must be at least 1");
  if (options.maxOps < 1) throw Usage("--max-ops must be at least 1");
  return options;
}

// The users and sessions every store and the maps are loaded with. Users are complete records:
// what a store gives back after CreateUser of them.
struct Records {
  std::vector<store::User> users;
  std::vector<std::string> tokens;
  std::vector<uint32_t> owners;  // session -> index into users
  std::vector<core::Time> expiries;
};

std::string newUUID() {
  auto id = core::Uuid::newV4();
  if (!id) fail("uuid", id.error().message());
  return id->toString();
}

std::string newToken() { return must("session token", core::newRandomToken()); }

Records makeRecords(const Options& options) {
  Records records;
  PeopleMaker people;
  const auto clock = core::systemClock();
  records.users.reserve(static_cast<size_t>(options.users));
  for (int64_t i = 0; i < options.users; ++i) {
    store::User user = people.registeredUser(i);
    user.ID = newUUID();
    user.ProxyUUID = newUUID();
    user.Active = true;
    user.CreatedAt = user.UpdatedAt = clock->now();
    records.users.push_back(std::move(user));
  }
  const auto sessions = static_cast<size_t>(options.sessions);
  records.tokens.reserve(sessions);
  records.owners.reserve(sessions);
  records.expiries.reserve(sessions);
  for (size_t i = 0; i < sessions; ++i) {
    records.tokens.push_back(newToken());
    records.owners.push_back(static_cast<uint32_t>(people.sessionOwner(records.users.size())));
    records.expiries.push_back(clock->now() + kSessionLifetime);
  }
  return records;
}

// The i-th key of a stream among n keys: splitmix64 of the seed, the stream and i, so the store
// and its map see the same keys in the same order.
size_t pick(uint64_t stream, int64_t i, size_t n) {
  uint64_t z =
      kKeySeed + stream * 0x9e3779b97f4a7c15 + static_cast<uint64_t>(i) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  z ^= z >> 31;
  return static_cast<size_t>(z % n);
}

// What a read added to the checksum; the same for a store's answer and the map's copy.
uint64_t userSum(const store::User& u) {
  return u.ID.size() + u.Name.size() + u.Email.size() + u.Role.size() + u.Groups.size() +
         static_cast<unsigned char>(u.PasswordHash.back()) + (u.Active ? 1 : 0);
}
uint64_t sessionSum(const store::sessionRecord& s) {
  return s.UserID.size() + static_cast<unsigned char>(s.UserID.back()) +
         static_cast<uint64_t>(s.ExpiresAt.unixSeconds());
}

// Operations run on all threads together, the wall time they took and the checksum of their
// results.
struct Run {
  int64_t ops = 0;
  double seconds = 0;
  uint64_t sum = 0;
  double nsPerOp() const { return ops > 0 ? seconds * 1e9 / static_cast<double>(ops) : 0; }
};

// Runs the store's operation and the map's in alternating rounds on `threads` threads: in each
// round every thread runs ours(t, i) for the round's run of i, and once all of them are done,
// base(t, i) for the same i. A change in the machine's load during the measurement so falls on
// both sides alike. Rounds double until the store's part takes 2 ms, and stop once the store's
// parts add up to the time budget or each thread ran maxOps. A part's time runs from the release
// of the threads to the last one's finish.
template <class Ours, class Base>
std::pair<Run, Run> runPaired(const Options& options, int threads, Ours&& ours, Base&& base) {
  enum class Phase { start, afterOurs, afterBase };
  // Written only by the barrier's completion, which every thread's wait returns after.
  struct Shared {
    Phase next = Phase::start;
    int64_t begin = 0;
    int64_t count = 1;
    bool stop = false;
    Steady::time_point mark;
    double roundOurs = 0;
    Run ours, base;
  } s;
  std::atomic<bool> failed{false};
  auto completion = [&]() noexcept {
    const auto now = Steady::now();
    const double part = std::chrono::duration<double>(now - s.mark).count();
    switch (s.next) {
      case Phase::start:
        s.next = Phase::afterOurs;
        break;
      case Phase::afterOurs:
        s.roundOurs = part;
        s.ours.seconds += part;
        s.next = Phase::afterBase;
        break;
      case Phase::afterBase:
        s.base.seconds += part;
        s.ours.ops += s.count * threads;
        s.base.ops += s.count * threads;
        s.begin += s.count;
        if (s.roundOurs < 0.002) s.count *= 2;
        s.count = std::min(s.count, options.maxOps - s.begin);
        s.stop = s.ours.seconds >= options.seconds || s.count <= 0;
        s.next = Phase::afterOurs;
        break;
    }
    if (failed.load()) s.stop = true;
    s.mark = Steady::now();
  };
  std::barrier sync(threads, completion);
  std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
  std::vector<uint64_t> oursSums(errors.size()), baseSums(errors.size());
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        try {
          sync.arrive_and_wait();
          while (!s.stop) {
            const int64_t begin = s.begin, end = s.begin + s.count;
            for (int64_t i = begin; i < end; ++i) oursSums[t] += ours(t, i);
            sync.arrive_and_wait();
            if (s.stop) break;
            for (int64_t i = begin; i < end; ++i) baseSums[t] += base(t, i);
            sync.arrive_and_wait();
          }
        } catch (...) {
          errors[t] = std::current_exception();
          failed = true;
          sync.arrive_and_drop();
        }
      });
    }
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  for (int t = 0; t < threads; ++t) {
    s.ours.sum += oursSums[t];
    s.base.sum += baseSums[t];
  }
  return {s.ours, s.base};
}

// The bare maps: copies of the same records, keyed as the stores key them.
struct Baseline {
  std::unordered_map<std::string, store::User> byID;
  std::unordered_map<std::string, store::User> byEmail;
  std::unordered_map<std::string, store::sessionRecord> sessions;

  void loadUsers(const Records& records) {
    for (const store::User& user : records.users) {
      if (!byID.emplace(user.ID, user).second) fail("baseline", "user id twice: " + user.ID);
      if (!byEmail.emplace(user.Email, user).second) fail("baseline", "e-mail twice");
    }
  }
  void loadSessions(const Records& records) {
    for (size_t i = 0; i < records.tokens.size(); ++i) {
      const store::sessionRecord session{.UserID = records.users[records.owners[i]].ID,
                                         .ExpiresAt = records.expiries[i]};
      if (!sessions.emplace(records.tokens[i], session).second) fail("baseline", "token twice");
    }
  }
};

// A copy of the map's value under `key`, as a read from the map hands it out.
template <class Map>
typename Map::mapped_type copyOf(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) fail("baseline", "no entry under " + key);
  typename Map::mapped_type value = it->second;
  keep(value);
  return value;
}

// Loads the records into `st`, checking that each user is stored as given; `afterUsers` runs
// between the users and the sessions. Returns the seconds each half took.
std::pair<double, double> loadStore(store::Store& st, const Records& records,
                                    const std::function<void()>& afterUsers = {}) {
  const core::Context ctx = core::Context::background();
  const auto start = Steady::now();
  for (const store::User& record : records.users) {
    store::User user = record;
    must("CreateUser", st.CreateUser(ctx, user));
    if (user.ID != record.ID || user.Email != record.Email || user.Name != record.Name) {
      fail("CreateUser", "the store changed the key fields of " + record.ID);
    }
  }
  const auto usersDone = Steady::now();
  if (afterUsers) afterUsers();
  const auto sessionsStart = Steady::now();
  for (size_t i = 0; i < records.tokens.size(); ++i) {
    must("CreateSession",
         st.CreateSession(ctx, records.tokens[i], records.users[records.owners[i]].ID,
                          records.expiries[i]));
  }
  const auto end = Steady::now();
  return {std::chrono::duration<double>(usersDone - start).count(),
          std::chrono::duration<double>(end - sessionsStart).count()};
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) fail("resident set", "cannot read /proc/self/statm");
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident bytes a load added: after the users, and then after the sessions.
struct Growth {
  int64_t users = 0;
  int64_t sessions = 0;
};

// Runs load(mark) in a forked child, which calls mark() once the users are in and again once the
// sessions are, while it still holds them, and reports how much the resident set grew for each
// half. The child starts with the parent's memory, so only what the load allocates counts; freed
// pages go back before each reading.
Growth growthInChild(std::string_view what,
                     const std::function<void(const std::function<void()>&)>& load) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe", std::error_code(errno, std::generic_category()).message());
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) fail("fork", std::error_code(errno, std::generic_category()).message());
  if (pid == 0) {
    close(fds[0]);
    int status = 0;
    try {
      std::vector<int64_t> readings;
      readings.reserve(3);
      auto mark = [&] {
        malloc_trim(0);
        readings.push_back(residentBytes());
      };
      mark();
      load(mark);
      if (readings.size() != 3) fail(what, "the load marked its halves wrongly");
      const int64_t growth[2] = {readings[1] - readings[0], readings[2] - readings[1]};
      if (write(fds[1], growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) status = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %.*s (in the child measuring memory): %s\n",
                   static_cast<int>(what.size()), what.data(), e.what());
      status = 1;
    }
    _exit(status);
  }
  close(fds[1]);
  int64_t growth[2] = {0, 0};
  const ssize_t got = read(fds[0], growth, sizeof growth);
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      got != static_cast<ssize_t>(sizeof growth)) {
    fail(what, "the child measuring memory failed");
  }
  return {growth[0], growth[1]};
}

// One Store implementation under test.
struct Backend {
  std::string_view name;
  // How the load and the rows write, printed with the results.
  std::string_view note;
  // A new, empty store; `dir` is a folder of its own, removed at exit.
  std::function<std::shared_ptr<store::Store>(const fs::path& dir)> open;
  // The loaded store opened again as the server opens it, with every commit waiting for the disk;
  // null for a store without that setting. The old store is closed first.
  std::function<std::shared_ptr<store::Store>(const fs::path& dir)> reopenDurable;
  // Bytes kept on disk; null for a store that keeps none.
  std::function<uint64_t(const fs::path& dir)> diskBytes;
  // Whether the records live in this process, so its resident memory is the store's size.
  bool inProcess = false;
};

fs::path sqliteFile(const fs::path& dir) { return dir / "bench.db"; }

std::shared_ptr<store::Store> openSQLite(const fs::path& dir, bool durable) {
  auto opened = store::OpenSQLiteStore(sqliteFile(dir).string(), {.durableCommits = durable});
  if (!opened) fail("open SQLite store", opened.error().message());
  return *opened;
}

const std::vector<Backend>& backends() {
  static const std::vector<Backend> all = {
      {.name = "memory",
       .note = "NewMemoryStore, in this process",
       .open = [](const fs::path&) { return store::NewMemoryStore(); },
       .inProcess = true},
      {.name = "sqlite",
       .note = "OpenSQLiteStore with durableCommits=false (commits not waiting for the disk) for "
               "the load and every row but CreateSession_durable, which reopens it with "
               "durableCommits=true as the server runs",
       .open = [](const fs::path& dir) { return openSQLite(dir, false); },
       .reopenDurable = [](const fs::path& dir) { return openSQLite(dir, true); },
       .diskBytes =
           [](const fs::path& dir) {
             uint64_t bytes = 0;
             for (const char* suffix : {"", "-wal"}) {
               fs::path p = sqliteFile(dir);
               p += suffix;
               std::error_code ec;
               const uint64_t size = fs::file_size(p, ec);
               if (!ec) bytes += size;
             }
             return bytes;
           }},
  };
  return all;
}

// Every figure of the run, in order, for the last line.
struct Figures {
  std::vector<std::pair<std::string, std::string>> items;
  void add(std::string key, double value, const char* format = "%.1f") {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    items.emplace_back(std::move(key), text);
  }
};

double ratio(double ours, double base) { return base > 0 ? ours / base : 0; }

void printRow(std::string_view storeName, std::string_view op, const Run& ours, const Run& base) {
  std::printf("%-8.*s %-22.*s %9lld %12.1f %12.1f %9.2f\n", static_cast<int>(storeName.size()),
              storeName.data(), static_cast<int>(op.size()), op.data(),
              static_cast<long long>(ours.ops), ours.nsPerOp(), base.nsPerOp(),
              ratio(ours.nsPerOp(), base.nsPerOp()));
  std::fflush(stdout);
}

// The first line of /proc/loadavg: the load averages over 1, 5 and 15 minutes and more.
std::string loadAverageLine() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// The one-minute load average, or -1 when it cannot be read.
double loadAverage() {
  const std::string line = loadAverageLine();
  char* end = nullptr;
  const double one = std::strtod(line.c_str(), &end);
  return end == line.c_str() ? -1 : one;
}

struct Bench {
  const Options& options;
  const Records& records;
  Baseline& baseline;
  Figures& figures;
  uint64_t checksum = 0;

  // Times `ours` on the store and `base` on the maps for the same operations, checks that both
  // summed the same, prints the row and keeps its figures.
  template <class Ours, class Base>
  void row(std::string_view storeName, std::string_view op, int threads, Ours&& ours, Base&& base) {
    const auto [a, b] = runPaired(options, threads, ours, base);
    if (a.sum != b.sum) {
      fail(std::string(storeName) + " " + std::string(op),
           "the store's checksum " + std::to_string(a.sum) + " differs from the map's " +
               std::to_string(b.sum));
    }
    checksum += a.sum;
    printRow(storeName, op, a, b);
    const std::string key = std::string(storeName) + "." + std::string(op);
    figures.add(key + ".ns", a.nsPerOp());
    figures.add(key + ".baseline_ns", b.nsPerOp());
    figures.add(key + ".ratio", ratio(a.nsPerOp(), b.nsPerOp()), "%.3f");
    figures.add(key + ".ops", static_cast<double>(a.ops), "%.0f");
  }

  // New sessions on `st` and on the session map: `count` fresh tokens (made before the clock
  // starts), each for a random user. The map's new entries are removed again afterwards, so every
  // store is compared with a map of M sessions.
  void createRow(std::string_view storeName, std::string_view op, store::Store& st,
                 uint64_t stream) {
    std::vector<std::string> fresh;
    fresh.reserve(static_cast<size_t>(options.maxOps));
    for (int64_t i = 0; i < options.maxOps; ++i) fresh.push_back(newToken());
    const core::Context ctx = core::Context::background();
    const size_t n = records.users.size();
    auto expiry = [&](int64_t i) {
      return records.expiries[pick(stream + 1, i, records.expiries.size())];
    };
    row(
        storeName, op, 1,
        [&](int, int64_t i) -> uint64_t {
          const std::string& owner = records.users[pick(stream, i, n)].ID;
          must("CreateSession", st.CreateSession(ctx, fresh[i], owner, expiry(i)));
          return 1;
        },
        [&](int, int64_t i) -> uint64_t {
          const std::string& owner = records.users[pick(stream, i, n)].ID;
          const auto [it, inserted] = baseline.sessions.emplace(
              fresh[i], store::sessionRecord{.UserID = owner, .ExpiresAt = expiry(i)});
          if (!inserted) fail("baseline CreateSession", "token already there");
          keep(it->second);
          return 1;
        });
    for (const std::string& token : fresh) baseline.sessions.erase(token);
  }

  void run(const Backend& backend, store::Store& st) {
    const core::Context ctx = core::Context::background();
    const size_t users = records.users.size();
    const size_t sessions = records.tokens.size();
    const std::string_view name = backend.name;
    row(
        name, "GetUserByID", 1,
        [&](int, int64_t i) {
          return userSum(
              must("GetUserByID", st.GetUserByID(ctx, records.users[pick(1, i, users)].ID)));
        },
        [&](int, int64_t i) {
          return userSum(copyOf(baseline.byID, records.users[pick(1, i, users)].ID));
        });
    row(
        name, "GetUserByEmail", 1,
        [&](int, int64_t i) {
          return userSum(must("GetUserByEmail",
                              st.GetUserByEmail(ctx, records.users[pick(2, i, users)].Email)));
        },
        [&](int, int64_t i) {
          return userSum(copyOf(baseline.byEmail, records.users[pick(2, i, users)].Email));
        });
    for (int threads : {1, 2}) {
      row(
          name, threads == 1 ? "GetSession" : "GetSession_2threads", threads,
          [&](int t, int64_t i) {
            const std::string& token = records.tokens[pick(3 + 10 * t, i, sessions)];
            return sessionSum(must("GetSession", st.GetSession(ctx, token)));
          },
          [&](int t, int64_t i) {
            return sessionSum(
                copyOf(baseline.sessions, records.tokens[pick(3 + 10 * t, i, sessions)]));
          });
    }
    // What every authenticated request reads: the session and its user together.
    row(
        name, "GetSessionUser", 1,
        [&](int, int64_t i) {
          const store::sessionUser found =
              must("GetSessionUser", st.GetSessionUser(ctx, records.tokens[pick(4, i, sessions)]));
          return sessionSum(found.session) + userSum(must("GetSessionUser user", found.user));
        },
        [&](int, int64_t i) {
          const store::sessionRecord session =
              copyOf(baseline.sessions, records.tokens[pick(4, i, sessions)]);
          return sessionSum(session) + userSum(copyOf(baseline.byID, session.UserID));
        });
    createRow(name, "CreateSession", st, 100);
  }
};

// A folder of our own under $TMPDIR (or /tmp), removed with everything in it when the process
// that made it is done with it; a forked child leaves it alone.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/havrel-storebench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      fail("mkdtemp", std::error_code(errno, std::generic_category()).message());
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    if (getpid() != owner_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  pid_t owner_ = getpid();
};

void run(const Options& options) {
  std::vector<const Backend*> chosen;
  for (const Backend& backend : backends()) {
    if (options.stores.empty() ||
        std::ranges::find(options.stores, backend.name) != options.stores.end()) {
      chosen.push_back(&backend);
    }
  }
  for (const std::string& wanted : options.stores) {
    if (std::ranges::find(backends(), std::string_view(wanted), &Backend::name) ==
        backends().end()) {
      throw Usage("--stores: no store named " + wanted);
    }
  }

  const double loadStart = loadAverage();
  std::printf(
      "# store_bench: %lld users, %lld sessions; each measurement stops after %.1f s or "
      "%lld operations; keys from seed %llu\n",
      static_cast<long long>(options.users), static_cast<long long>(options.sessions),
      options.seconds, static_cast<long long>(options.maxOps),
      static_cast<unsigned long long>(kKeySeed));
  std::printf("# load average at start: %s (%u cores)\n", loadAverageLine().c_str(),
              std::thread::hardware_concurrency());
  ScratchDir scratch;

  const auto genStart = Steady::now();
  const Records records = makeRecords(options);
  std::printf("# made the records in %.1f s: %zu-character tokens, user ids %zu characters\n",
              std::chrono::duration<double>(Steady::now() - genStart).count(),
              records.tokens.front().size(), records.users.front().ID.size());

  Figures figures;
  figures.add("users", static_cast<double>(options.users), "%.0f");
  figures.add("sessions", static_cast<double>(options.sessions), "%.0f");

  // Resident memory first, each in a child of its own, before this process grows.
  const Growth mapGrowth = growthInChild("bare maps", [&](const std::function<void()>& mark) {
    Baseline maps;
    maps.loadUsers(records);
    mark();
    maps.loadSessions(records);
    mark();
  });
  std::vector<std::pair<const Backend*, Growth>> growths;
  for (const Backend* backend : chosen) {
    if (!backend->inProcess) continue;
    const fs::path dir = scratch.path() / backend->name;
    fs::create_directories(dir);
    growths.emplace_back(backend,
                         growthInChild(backend->name, [&](const std::function<void()>& mark) {
                           const auto st = backend->open(dir);
                           loadStore(*st, records, mark);
                           mark();
                         }));
  }

  Baseline baseline;
  baseline.loadUsers(records);
  baseline.loadSessions(records);
  Bench bench{options, records, baseline, figures};

  std::vector<std::pair<const Backend*, uint64_t>> diskSizes;
  for (const Backend* backend : chosen) {
    const fs::path dir = scratch.path() / backend->name;
    fs::create_directories(dir);
    std::printf("# %.*s: %.*s\n", static_cast<int>(backend->name.size()), backend->name.data(),
                static_cast<int>(backend->note.size()), backend->note.data());
    std::fflush(stdout);
    std::shared_ptr<store::Store> st = backend->open(dir);
    const auto [usersSeconds, sessionsSeconds] = loadStore(*st, records);
    std::printf("# %.*s: loaded %lld users in %.2f s (%.0f/s), %lld sessions in %.2f s (%.0f/s)\n",
                static_cast<int>(backend->name.size()), backend->name.data(),
                static_cast<long long>(options.users), usersSeconds,
                static_cast<double>(options.users) / usersSeconds,
                static_cast<long long>(options.sessions), sessionsSeconds,
                static_cast<double>(options.sessions) / sessionsSeconds);
    std::printf("%-8s %-22s %9s %12s %12s %9s\n", "store", "operation", "ops", "ns/op", "map ns/op",
                "ratio");
    if (backend->diskBytes) diskSizes.emplace_back(backend, backend->diskBytes(dir));
    bench.run(*backend, *st);
    if (backend->reopenDurable) {
      st.reset();
      st = backend->reopenDurable(dir);
      bench.createRow(backend->name, "CreateSession_durable", *st, 200);
    }
  }

  std::printf("%-8s %-22s %12s %12s %9s\n", "store", "memory", "bytes", "map bytes", "ratio");
  for (const auto& [backend, growth] : growths) {
    const std::string_view name = backend->name;
    for (const auto& [what, ours, base, count] :
         {std::tuple{"user", growth.users, mapGrowth.users, options.users},
          std::tuple{"session", growth.sessions, mapGrowth.sessions, options.sessions}}) {
      const double each = static_cast<double>(ours) / static_cast<double>(count);
      const double baseEach = static_cast<double>(base) / static_cast<double>(count);
      std::printf("%-8.*s %-22s %12.1f %12.1f %9.2f\n", static_cast<int>(name.size()), name.data(),
                  (std::string("resident per ") + what).c_str(), each, baseEach,
                  ratio(each, baseEach));
      const std::string key = std::string(name) + "." + what;
      figures.add(key + ".bytes", each);
      figures.add(key + ".baseline_bytes", baseEach);
      figures.add(key + ".ratio", ratio(each, baseEach), "%.3f");
    }
  }
  for (const auto& [backend, bytes] : diskSizes) {
    std::printf("%-8.*s %-22s %12llu %12s %9s\n", static_cast<int>(backend->name.size()),
                backend->name.data(), "file after load", static_cast<unsigned long long>(bytes),
                "-", "-");
    figures.add(std::string(backend->name) + ".file.bytes", static_cast<double>(bytes), "%.0f");
  }
  std::printf(
      "# resident bytes: growth of a forked child's resident set (/proc/self/statm, after "
      "malloc_trim) while it loads the users, then the sessions; file: the store's file "
      "and log, not checkpointed\n");
  std::printf("# checksum of every timed read: %llu (each store's equals its map's)\n",
              static_cast<unsigned long long>(bench.checksum));
  const double loadEnd = loadAverage();
  std::printf("# load average at end: %s\n", loadAverageLine().c_str());
  figures.add("load_start", loadStart, "%.2f");
  figures.add("load_end", loadEnd, "%.2f");

  std::string last = "store_bench";
  for (const auto& [key, value] : figures.items) last += " " + key + "=" + value;
  std::printf("%s\n", last.c_str());
}

}  // namespace
}  // namespace havrel::bench

int main(int argc, char** argv) {
  try {
    havrel::bench::run(havrel::bench::parseOptions(argc, argv));
  } catch (const havrel::bench::Usage& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
