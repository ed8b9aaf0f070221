// sqliteStore: connections, statements, the schema and its migrations, users and sessions.
#include "store/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "crypto/digest.h"
#include "store/sealed_secrets.h"
#include "store/sql_shared.h"
#include "store/sqlite_internal.h"

namespace havrel::store {

// Statements are finalised before the close, since SQLite keeps a connection alive while any of
// its statements exists. A null handle is accepted by sqlite3_close_v2, so a connection that never
// opened can be destroyed too.
sqliteStore::Connection::~Connection() {
  for (const auto& [sql, statement] : statements) sqlite3_finalize(statement);
  sqlite3_close_v2(db);
}

namespace {
// How many virtual machine steps a statement runs between two looks at the caller's context.
constexpr int kProgressSteps = 1000;
// How often a caller waiting for a reader connection looks at its context.
constexpr auto kPoolWaitSlice = std::chrono::milliseconds(10);
}  // namespace

namespace sqlite {

// Reads the connection's latest error, so it must be called before anything else runs on `db`.
core::Error failure(sqlite3* db, std::string_view what) {
  return core::Error("sqlite store: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// Finds the statement by the address of `sql`, not by its characters, so text built at run time
// must not be passed: a reused address would bring back another query's statement. Two live
// queries with the same literal on one connection would share one cursor and one set of bindings.
Query::Query(sqliteStore::Connection& conn, const char* sql) : db_(conn.db) {
  auto& cached = conn.statements[sql];
  if (cached == nullptr) {
    // Persistent: the statement lives as long as the connection and is reused by every call.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached, nullptr) !=
        SQLITE_OK) {
      // The cache entry stays null, so the next Query with this SQL prepares again. This one keeps
      // a null statement: its binds return early and next() reports the error.
      error_ = failure(db_, "prepare");
      cached = nullptr;
      return;
    }
  }
  statement_ = cached;
}

// The reset ends a SELECT that was left after its first row, which would otherwise keep its read
// open on a cached statement. SQLite keeps bindings across a reset, so they are cleared as well; a
// parameter left unbound later then reads as NULL, not as the previous caller's value.
Query::~Query() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

// Keeps the first failure only, as later binds may fail just because of it.
void Query::bindResult(int rc) {
  if (rc != SQLITE_OK && !error_) error_ = failure(db_, "bind");
}

void Query::bindText(int index, std::string_view text) {
  if (statement_ == nullptr) return;
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once. The caller may pass a temporary, such as
  // the JSON text bindUser gets from encodeList, which is gone before the statement is stepped.
  bindResult(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
}

void Query::bindBlob(int index, std::span<const uint8_t> blob) {
  if (statement_ == nullptr) return;
  bindResult(sqlite3_bind_blob64(statement_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

void Query::bindInt(int index, int64_t value) {
  if (statement_ == nullptr) return;
  bindResult(sqlite3_bind_int64(statement_, index, value));
}

void Query::bindNull(int index) {
  if (statement_ == nullptr) return;
  bindResult(sqlite3_bind_null(statement_, index));
}

Result<bool> Query::next() {
  // Checked before the step: after a failed prepare there is no statement to step, and after a
  // failed bind it would run with a parameter missing.
  if (error_) return std::unexpected(*error_);
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    // Constraint violations, an expired busy wait and an interruption by Watch all arrive here.
    // Watch::explain later tells the interruption apart from the others.
    default:
      return std::unexpected(failure(db_, "step"));
  }
}

// Rows the statement yields are dropped. An error in the middle ends the loop, and undoing what
// ran before it is left to the surrounding transaction.
Result<void> Query::run() {
  for (;;) {
    auto row = next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Steps once at most and leaves the rest of the rows unread; the destructor resets the statement.
Result<bool> Query::exists() {
  auto row = next();
  if (!row) return std::unexpected(row.error());
  return *row;
}

// SQLite keeps this count per connection, so it must be read right after run(), before another
// write on the same connection replaces it.
int64_t Query::changes() const { return sqlite3_changes64(db_); }

std::string Query::text(int column) const {
  // The text is fetched before its length, because fetching may convert the value to UTF-8 and
  // change the byte count. SQLite owns the buffer and may free it at the next step or reset, hence
  // the copy below.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

int64_t Query::integer(int column) const { return sqlite3_column_int64(statement_, column); }

// Ask this before text() or integer() reads the same column: SQLite's type answer is not defined
// after a conversion.
bool Query::isNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

core::Time Query::time(int column) const { return timeFromColumn(integer(column)); }

std::optional<core::Time> Query::optionalTime(int column) const {
  // Tested first because SQLite reads a NULL integer as 0, which would come out as the epoch
  // instead of an absent time.
  if (isNull(column)) return std::nullopt;
  return time(column);
}

// Accepts several statements separated by semicolons and stops at the first that fails; those
// before it have taken effect unless a transaction around them is rolled back. Result rows are
// ignored.
Result<void> execute(sqlite3* db, const char* sql, std::string_view what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(failure(db, what));
  }
  return {};
}

Watch::Watch(sqlite3* db, const core::Context& ctx, std::chrono::milliseconds busyTimeout)
    : db_(db), ctx_(ctx), busyTimeout_(busyTimeout) {
  // SQLite keeps the raw `this` pointer and has one handler of each kind per connection, so just
  // one Watch may live on a connection at a time. The busy handler replaces the timeout
  // openConnection set.
  sqlite3_progress_handler(db_, kProgressSteps, onProgress, this);
  sqlite3_busy_handler(db_, onBusy, this);
}

// Takes both handlers off before the object they point to is gone. Setting the plain timeout again
// matters for the COMMIT in write(), which runs after its Watch has ended and must still wait for
// locks.
Watch::~Watch() {
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout_.count()));
}

// Waits like sqlite3_busy_timeout, in short pauses, and stops once the caller's context is done.
int Watch::onBusy(void* self, int attempt) {
  auto* watch = static_cast<Watch*>(self);
  // Returning 0 makes SQLite give up and report the database as busy. The flag records that the
  // context was the reason, so that explain() can name it.
  if (watch->ctx_.done()) {
    watch->interrupted_ = true;
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  // SQLite counts attempts from 0 for each lock it waits for, so every wait gets the full timeout
  // anew.
  if (attempt == 0) watch->busySince_ = now;
  const auto waited = now - watch->busySince_;
  // The flag stays unset here, so a plain timeout keeps SQLite's own busy error.
  if (waited >= watch->busyTimeout_) return 0;
  // The pauses grow by a millisecond up to 20 and are cut to the time left. With a timeout of 8 ms
  // they are about 1, 2 and 3 ms, then 2 instead of 4, and the next call gives up.
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(std::min(1 + attempt, 20));
  pause = std::min(pause, std::chrono::steady_clock::duration(watch->busyTimeout_) - waited);
  // A nearer deadline shortens the pause too, so the caller does not sleep past it.
  if (const auto left = watch->ctx_.remaining()) {
    pause = std::min(pause, std::chrono::duration_cast<std::chrono::steady_clock::duration>(*left));
  }
  std::this_thread::sleep_for(pause);
  return 1;
}

// SQLite calls this after about kProgressSteps steps of a running statement; a non-zero answer
// stops the statement with an interrupt error. A short statement may finish without being asked.
int Watch::onProgress(void* self) {
  auto* watch = static_cast<Watch*>(self);
  if (!watch->ctx_.done()) return 0;
  watch->interrupted_ = true;
  return 1;
}

// Only a stop made by one of the two handlers is put down to the context. A constraint failure
// that happens to coincide with a passed deadline keeps its own error, and SQLite's message is
// kept as the text around the context's error.
core::Error Watch::explain(const core::Error& err) const {
  if (interrupted_) {
    if (auto cause = ctx_.err()) return core::wrap(*cause, err.message());
  }
  return err;
}

const char* const kUserExists = "SELECT 1 FROM users WHERE id = ?1";

// Meant to run inside write(): BEGIN IMMEDIATE keeps other writers out, so an answer of "not
// found" still holds when the insert or update follows. `sql` must be a literal, as it goes to
// Query.
Result<void> refuseIfFound(sqliteStore::Connection& c, const char* sql, std::string_view key,
                           const core::Error& err) {
  Query q(c, sql);
  q.bind(key);
  auto found = q.exists();
  if (!found) return std::unexpected(found.error());
  if (*found) return std::unexpected(err);
  return {};
}

}  // namespace sqlite

namespace {

using sqlite::execute;
using sqlite::Query;

// Each step brings a database from the version before it to its own. Steps are never edited
// once released: a change to the schema is a new step.
struct Migration {
  // Must rise along the array, since the steps are applied in array order and each one raises the
  // stored version to its own.
  int64_t version;
  // May hold several statements, but no BEGIN or COMMIT of its own: it runs inside the transaction
  // OpenSQLiteStore has begun.
  const char* sql;
};

// Times are nanoseconds since the epoch (the zero time as the smallest integer), absent times
// NULL; lists are JSON arrays of strings; an empty e-mail is NULL, so the unique index ignores it.
constexpr std::array<Migration, 4> kSQLiteMigrations{{
    {1, R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  email TEXT UNIQUE,
  level INTEGER NOT NULL,
  role TEXT NOT NULL,
  group_list TEXT NOT NULL,
  permission_list TEXT NOT NULL,
  email_verified INTEGER NOT NULL,
  password_hash TEXT NOT NULL,
  mfa_totp_secret TEXT NOT NULL,
  mfa_enabled INTEGER NOT NULL,
  mfa_secret_issued_at INTEGER NOT NULL,
  mfa_confirmed_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  active INTEGER NOT NULL,
  proxy_uuid TEXT NOT NULL,
  proxy_uuid_expires_at INTEGER
) WITHOUT ROWID;
CREATE INDEX users_by_creation ON users (created_at, id);
CREATE TABLE sessions (
  token_sha256 BLOB PRIMARY KEY NOT NULL,
  user_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX sessions_by_user ON sessions (user_id);
CREATE INDEX sessions_by_expiry ON sessions (expires_at);
CREATE TABLE subscriptions (
  user_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  id TEXT NOT NULL,
  provider TEXT NOT NULL,
  payment_method TEXT NOT NULL,
  payment_qr_code TEXT NOT NULL,
  kind TEXT NOT NULL,
  plan_id TEXT NOT NULL,
  status TEXT NOT NULL,
  meta TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  cancelled_at INTEGER,
  PRIMARY KEY (user_id, external_id)
) WITHOUT ROWID;
CREATE TABLE identities (
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (provider, external_id)
) WITHOUT ROWID;
CREATE TABLE agents (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  group_list TEXT NOT NULL,
  healthy INTEGER NOT NULL,
  last_heartbeat INTEGER,
  clients_count INTEGER NOT NULL,
  sync_revision TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE blacklist (
  email TEXT PRIMARY KEY NOT NULL
) WITHOUT ROWID;
)sql"},
    {2, R"sql(
-- Every user carries its revision, and no two users share a proxy UUID: the key is the one
-- proxyKey() computes, filled here for the users stored before it existed.
ALTER TABLE users ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE users ADD COLUMN proxy_key TEXT;
)sql" HAVREL_PROXY_KEY_BACKFILL R"sql(CREATE UNIQUE INDEX users_by_proxy_key ON users (proxy_key);
)sql"},
    {3, R"sql(
-- The TOTP step each user's last accepted code was of, and the value that tells whether a secret
-- key is the one the TOTP secrets are sealed with.
ALTER TABLE users ADD COLUMN mfa_last_step INTEGER NOT NULL DEFAULT 0;
CREATE TABLE secret_key_checks (
  purpose TEXT PRIMARY KEY NOT NULL,
  sealed TEXT NOT NULL
) WITHOUT ROWID;
)sql"},
    {4, R"sql(
-- How often each user's feed link was replaced, and the digest of its current token (NULL until
-- one is issued, so the unique index ignores users without one).
ALTER TABLE users ADD COLUMN feed_rotation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN feed_digest TEXT;
CREATE UNIQUE INDEX users_by_feed_digest ON users (feed_digest);
)sql"},
}};
// If a step were added without raising the constant, the first open would migrate the file past it
// and the next open would refuse that file as too new.
static_assert(kSQLiteMigrations.back().version == kSQLiteSchemaVersion);

// The order is a contract: userFromRow reads these 22 columns as 0 to 21, bindUser binds them as
// parameters 1 to 22, and the SET list in UpdateUser numbers them the same way. A column added
// here must be added in all three, and moves name_key and proxy_key on from parameters 23 and 24.
// It is a macro so that the queries built from it remain single string literals, as the statement
// cache needs.
#define HAVREL_USER_COLUMNS                                                                    \
  "id, name, email, level, role, group_list, permission_list, email_verified, password_hash, " \
  "mfa_totp_secret, mfa_enabled, mfa_secret_issued_at, mfa_confirmed_at, created_at, "         \
  "updated_at, active, proxy_uuid, proxy_uuid_expires_at, version, mfa_last_step, "            \
  "feed_rotation, feed_digest"

// The user in the current row of a query that selected HAVREL_USER_COLUMNS from column `first` on,
// its TOTP secret opened with `box`.
Result<User> userFromRow(const crypto::SecretBox* box, const Query& q, int first = 0) {
  // Shifts each index past the columns selected before the user's. GetSessionUser passes 2, so the
  // ID is read from column 2 and the feed digest from column 23.
  const auto col = [first](int i) { return first + i; };
  User user;
  user.ID = q.text(col(0));
  user.Name = q.text(col(1));
  user.Email = q.text(col(2));
  user.Level = q.integer(col(3));
  user.Role = q.text(col(4));
  auto groups = sql::decodeList(q.text(col(5)));
  if (!groups) return std::unexpected(groups.error());
  user.Groups = std::move(*groups);
  auto permissions = sql::decodeList(q.text(col(6)));
  if (!permissions) return std::unexpected(permissions.error());
  user.Permissions = std::move(*permissions);
  user.EmailVerified = q.integer(col(7)) != 0;
  user.PasswordHash = q.text(col(8));
  // The ID has to be read by now, as a sealed secret is bound to it. A secret that cannot be
  // opened fails the whole user; it is not returned as empty.
  auto secret = sealed::openUserSecret(box, user.ID, q.text(col(9)));
  if (!secret) return std::unexpected(secret.error());
  user.MFATOTPSecret = std::move(*secret);
  user.MFAEnabled = q.integer(col(10)) != 0;
  user.MFASecretIssuedAt = q.time(col(11));
  user.MFAConfirmedAt = q.time(col(12));
  user.CreatedAt = q.time(col(13));
  user.UpdatedAt = q.time(col(14));
  user.Active = q.integer(col(15)) != 0;
  user.ProxyUUID = q.text(col(16));
  user.ProxyUUIDExpiresAt = q.optionalTime(col(17));
  user.Version = q.integer(col(18));
  user.MFALastStep = q.integer(col(19));
  user.FeedRotation = q.integer(col(20));
  user.FeedDigest = q.text(col(21));
  normalizeUserRoleFields(user);
  return user;
}

// Binds every column of `user` in HAVREL_USER_COLUMNS order, from parameter 1, with
// `storedSecret` (sealed::sealUserSecret) for its TOTP secret.
void bindUser(Query& q, const User& user, std::string_view storedSecret) {
  // Positions follow the argument order, so two swapped arguments of like type would compile and
  // store values in the wrong columns. An empty feed digest goes in as NULL, because the unique
  // index would accept the empty text for one user only.
  q.bind(user.ID, user.Name,
         user.Email.empty() ? std::optional<std::string_view>()
                            : std::optional<std::string_view>(user.Email),
         user.Level, std::string_view(user.Role), sql::encodeList(user.Groups),
         sql::encodeList(user.Permissions), user.EmailVerified, std::string_view(user.PasswordHash),
         storedSecret, user.MFAEnabled, user.MFASecretIssuedAt, user.MFAConfirmedAt, user.CreatedAt,
         user.UpdatedAt, user.Active, std::string_view(user.ProxyUUID), user.ProxyUUIDExpiresAt,
         user.Version, user.MFALastStep, user.FeedRotation,
         user.FeedDigest.empty() ? std::optional<std::string_view>()
                                 : std::optional<std::string_view>(user.FeedDigest));
}

// One user by a unique column, or ErrUserNotFound.
Result<User> findUser(const crypto::SecretBox* box, sqliteStore::Connection& c, const char* sql,
                      std::string_view key) {
  // `sql` must select HAVREL_USER_COLUMNS from column 0 and match a unique column, since any row
  // after the first is ignored. The user is built while the query still stands on its row.
  Query q(c, sql);
  q.bind(key);
  auto row = q.next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ErrUserNotFound);
  return userFromRow(box, q);
}

// These lookups run before the write so that the caller learns which value is taken. The unique
// indexes on the same columns remain the last guard, but their violation would surface as a
// general step error.
constexpr const char* kEmailTaken = "SELECT 1 FROM users WHERE email = ?1";
constexpr const char* kNameTaken = "SELECT 1 FROM users WHERE name_key = ?1";
constexpr const char* kProxyTaken = "SELECT 1 FROM users WHERE proxy_key = ?1";
constexpr const char* kFeedDigestTaken = "SELECT 1 FROM users WHERE feed_digest = ?1";

constexpr const char* kUserByID = "SELECT " HAVREL_USER_COLUMNS " FROM users WHERE id = ?1";
constexpr const char* kUserByEmail = "SELECT " HAVREL_USER_COLUMNS " FROM users WHERE email = ?1";
constexpr const char* kUserByNameKey =
    "SELECT " HAVREL_USER_COLUMNS " FROM users WHERE name_key = ?1";
constexpr const char* kUserByFeedDigest =
    "SELECT " HAVREL_USER_COLUMNS " FROM users WHERE feed_digest = ?1";

// The database and the write-ahead log and shared-memory index SQLite keeps beside it are readable
// by their owner only, whatever the umask: SQLite gives the other two the database's mode, so the
// database is created with 0600 before SQLite opens it, and files of ours left wider by an earlier
// release are narrowed.
Result<void> keepDatabaseFilesPrivate(const std::string& path) {
  // Without O_EXCL or O_TRUNC an existing database is opened and left unchanged; the mode applies
  // to a file created here. A path that cannot be opened for writing fails at this point.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(core::Error(std::strerror(errno)));
  ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat info {};
    // The two side files are often absent, which is no error. Anything that is not a regular file
    // is left alone.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // For a file with mode 0644 the group and other bits give 0044, so it goes on to the chmod and
    // ends as 0600. One already at 0600 is skipped, as is a file of another owner.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0 || info.st_uid != ::geteuid()) continue;
    if (::chmod(file.c_str(), info.st_mode & S_IRWXU) != 0) {
      return std::unexpected(
          core::Error("cannot make " + file + " private: " + std::strerror(errno)));
    }
    core::log::info("made a database file readable by its owner only", {{"file", file}});
  }
  return {};
}

// Supplies the queries settleSecretKey works with and returns the number of secrets it sealed.
// None of them opens a transaction: the caller must hold a write transaction on `c`, so that the
// check value and the secrets change together. They capture the arguments by reference and must
// not outlive this call.
Result<int64_t> settleSQLiteSecretKey(sqliteStore::Connection& c, const crypto::SecretBox* box) {
  constexpr const char* kPurpose = "totp secrets";
  sealed::KeyCheckAccess access{
      .readCheck = [&]() -> Result<std::optional<std::string>> {
        Query q(c, "SELECT sealed FROM secret_key_checks WHERE purpose = ?1");
        q.bind(kPurpose);
        auto row = q.next();
        if (!row) return std::unexpected(row.error());
        // No row means that no check value was written yet, which is a valid answer and not a
        // failure.
        if (!*row) return std::nullopt;
        return q.text(0);
      },
      .writeCheck = [&](const std::string& value) -> Result<void> {
        // A plain INSERT, so it fails if a check value for this purpose exists already: a stored
        // one is never overwritten through here.
        Query q(c, "INSERT INTO secret_key_checks (purpose, sealed) VALUES (?1, ?2)");
        q.bind(kPurpose, value);
        return q.run();
      },
      .storedSecrets = [&]() -> Result<std::vector<std::pair<std::string, std::string>>> {
        Query q(c, "SELECT id, mfa_totp_secret FROM users WHERE mfa_totp_secret != ''");
        // Collects all rows before returning, so that the query is reset by the time writeSecret
        // updates the table it was reading.
        std::vector<std::pair<std::string, std::string>> out;
        for (;;) {
          auto row = q.next();
          if (!row) return std::unexpected(row.error());
          if (!*row) return out;
          out.emplace_back(q.text(0), q.text(1));
        }
      },
      .writeSecret = [&](const std::string& id, const std::string& value) -> Result<void> {
        // Leaves the version and the update time alone: sealing changes how the secret is stored,
        // not the user, so a caller holding the user's current revision can still update it.
        Query q(c, "UPDATE users SET mfa_totp_secret = ?2 WHERE id = ?1");
        q.bind(id, value);
        return q.run();
      }};
  return sealed::settleSecretKey(box, access);
}

}  // namespace

// Opens the writer, then migrates the schema and settles the secret key in one transaction, so a
// failure before the commit leaves the schema and the secrets as they were. The store receives the
// writer at the very end; on an early return the connection is closed with the local variable that
// owns it.
Result<std::shared_ptr<sqliteStore>> OpenSQLiteStore(const std::string& path,
                                                     SQLiteStoreOptions options) {
  // SQLite takes an empty name as a request for a temporary database that vanishes on close.
  if (path.empty()) return std::unexpected(core::Error("the store database needs a file name"));
  if (!options.clock) options.clock = core::systemClock();
  std::shared_ptr<sqliteStore> store(new sqliteStore(path, std::move(options)));
  const auto fail = [&path](const core::Error& err) {
    return std::unexpected(
        core::Error("cannot open the store database " + path + ": " + err.message()));
  };
  if (auto ok = keepDatabaseFilesPrivate(path); !ok) return fail(ok.error());
  auto writer = store->openConnection(false);
  if (!writer) return fail(writer.error());
  sqlite3* db = (*writer)->db;

  // The schema version is read and raised inside one write transaction, so two processes
  // opening a new file at once migrate it once.
  if (auto ok = execute(db, "BEGIN IMMEDIATE", "begin"); !ok) return fail(ok.error());
  // The result is ignored, since the error that led here is the one to report.
  const auto rollback = [db] { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); };
  int64_t version = 0;
  {
    // A new file reports version 0. The inner block ends this query before the migrations change
    // the schema.
    Query q(**writer, "PRAGMA user_version");
    auto row = q.next();
    if (!row) {
      rollback();
      return fail(row.error());
    }
    version = q.integer(0);
  }
  if (version > kSQLiteSchemaVersion) {
    rollback();
    return std::unexpected(
        core::Error("cannot open the store database " + path + ": it has schema version " +
                    std::to_string(version) +
                    ", written by a newer release; this release knows versions up to " +
                    std::to_string(kSQLiteSchemaVersion)));
  }
  for (const Migration& step : kSQLiteMigrations) {
    // A file at version 2 skips the first two steps and runs 3 and 4; a new one runs them all.
    if (step.version <= version) continue;
    // The version is one of our constants, so it is written into the pragma's text.
    const std::string bump = "PRAGMA user_version = " + std::to_string(step.version);
    auto ok = execute(db, step.sql, "migrate to schema version " + std::to_string(step.version));
    // The version number is part of the database file and changes under the same transaction, so a
    // rollback takes it back together with the step.
    if (ok) ok = execute(db, bump.c_str(), "set the schema version");
    if (!ok) {
      rollback();
      // SQLite names the column when a unique index cannot be built, which is how two users with
      // one proxy key show up in step 2.
      if (ok.error().message().find("proxy_key") != std::string::npos) {
        return fail(core::Error(ok.error().message() + kSharedProxyUUIDHint));
      }
      return fail(ok.error());
    }
  }
  // In the same transaction, so a key checked here is the key of every secret committed with it.
  const auto settled = settleSQLiteSecretKey(**writer, store->box());
  // A missing or wrong key also undoes the migration steps above, so the file can still be opened
  // as it was before.
  if (!settled) {
    rollback();
    return fail(settled.error());
  }
  if (auto ok = execute(db, "COMMIT", "commit the schema"); !ok) {
    rollback();
    return fail(ok.error());
  }
  // Has to follow the commit, as SQLite cannot run a checkpoint inside a write transaction. With
  // nothing sealed there are no clear secrets to push out, and the checkpoint is spared.
  if (*settled > 0) {
    // The pages that held the clear secrets are overwritten in the file now, and the log that
    // still held them is emptied, rather than at some later checkpoint.
    if (auto ok = execute(db, "PRAGMA wal_checkpoint(TRUNCATE)", "checkpoint"); !ok) {
      return fail(ok.error());
    }
    core::log::info("sealed the TOTP secrets kept in the clear", {{"users", *settled}});
  }
  // write() uses this connection without a null check, so the store must not be handed out before
  // this point.
  store->writer_ = std::move(*writer);
  return store;
}

sqliteStore::sqliteStore(std::string path, SQLiteStoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

sqliteStore::~sqliteStore() = default;

// Opens and configures one connection, for the pool when `reader` is set and for writing
// otherwise. `conn` owns the handle from the start, so each error return also closes it.
Result<std::unique_ptr<sqliteStore::Connection>> sqliteStore::openConnection(bool reader) {
  auto conn = std::make_unique<Connection>();
  // Never SQLITE_OPEN_URI: the path is a file name whatever it looks like.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so a connection may serve one thread at a
  // time: write() holds writerMu_, and a reader is out of the pool while it is used. A failed open
  // usually still yields a handle carrying the message; the result code's text is the fallback.
  if (const int rc = sqlite3_open_v2(path_.c_str(), &conn->db, flags, nullptr); rc != SQLITE_OK) {
    const std::string message = conn->db != nullptr ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc);
    return std::unexpected(core::Error(message));
  }
  sqlite3_busy_timeout(conn->db, static_cast<int>(options_.busyTimeout.count()));
  sqlite3_extended_result_codes(conn->db, 1);
  // The first statements read the file, so one that is not a database fails here.
  auto ok =
      execute(conn->db,
              options_.durableCommits ? "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL"
                                      : "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL",
              "configure the connection");
  if (ok && reader) ok = execute(conn->db, "PRAGMA query_only = ON", "configure the connection");
  if (!ok) return std::unexpected(ok.error());
  if (!reader) {
    // Bytes a write frees are zeroed, so a secret replaced or a user deleted leaves no copy in
    // the file.
    if (auto cleared = execute(conn->db, "PRAGMA secure_delete = ON", "configure the connection");
        !cleared) {
      return std::unexpected(cleared.error());
    }
    // The mode is stored in the database file, so it is set by the writer, which OpenSQLiteStore
    // opens before any reader. SQLite answers with the mode now in force and may keep the old one
    // without an error, so the answer has to be compared.
    Query q(*conn, "PRAGMA journal_mode = WAL");
    auto row = q.next();
    if (!row) return std::unexpected(row.error());
    if (core::toLower(q.text(0)) != "wal") {
      return std::unexpected(core::Error("the file system does not allow write-ahead logging"));
    }
  }
  return conn;
}

// Hands out an idle reader, or a null pointer together with the right to open a new one, which the
// caller does outside the lock. Each success must be matched by one giveBackReader call, or the
// pool loses a place for good.
Result<std::unique_ptr<sqliteStore::Connection>> sqliteStore::takeReader(const core::Context& ctx) {
  std::unique_lock lock(readersMu_);
  // openReaders_ counts connections in use as well as idle ones. With maxReaders at 4, a fifth
  // caller waits while four are in use; a setting of 0 still allows one, since otherwise no read
  // could ever start.
  while (idleReaders_.empty() && openReaders_ >= std::max<size_t>(1, options_.maxReaders)) {
    // Nothing wakes this wait when the context ends, so it is cut into slices of 10 ms, or less
    // when the deadline is nearer, with a look at the context after each.
    auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kPoolWaitSlice);
    if (const auto left = ctx.remaining()) slice = std::min(slice, *left);
    readerReturned_.wait_for(lock, slice);
    if (auto err = ctx.err()) return std::unexpected(*err);
  }
  if (idleReaders_.empty()) {
    // Counted under the lock and before the connection exists, so callers arriving at once cannot
    // exceed the limit together.
    ++openReaders_;
    return nullptr;
  }
  // Takes the one returned last, whose prepared statements and page cache are the most recently
  // used.
  std::unique_ptr<Connection> conn = std::move(idleReaders_.back());
  idleReaders_.pop_back();
  return conn;
}

// A null `conn` gives up the place of a connection that could not be opened, so the count goes
// down. A real one goes back to the idle list and stays counted.
void sqliteStore::giveBackReader(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(readersMu_);
    if (conn) {
      idleReaders_.push_back(std::move(conn));
    } else {
      --openReaders_;
    }
  }
  // One place has become free, so one waiter is woken, after the lock is released so that it need
  // not block on it again.
  readerReturned_.notify_one();
}

// Validates the user and seals the secret before taking the writer lock, then checks and inserts
// in one transaction. The caller's user receives the ID, times and version of the stored record
// only after the commit.
Result<void> sqliteStore::CreateUser(const core::Context& ctx, User& user) {
  auto created = sql::userToCreate(user, now());
  if (!created) return std::unexpected(created.error());
  User record = std::move(*created);
  const std::string& email = record.Email;
  const std::string key = nameKey(record.Name);
  const std::string proxy = proxyKey(record);
  // Sealed after userToCreate has settled the ID, because the secret is bound to it and could not
  // be opened under another.
  const auto storedSecret =
      sealed::sealUserSecret(options_.secrets.get(), record.ID, record.MFATOTPSecret);
  if (!storedSecret) return std::unexpected(storedSecret.error());

  auto written = write<void>(ctx, [&](Connection& c) -> Result<void> {
    // The order of the checks decides the error when several values are taken: proxy UUID, e-mail,
    // name, ID, then feed digest.
    if (auto ok = sqlite::refuseIfFound(c, kProxyTaken, proxy, ErrProxyUUIDExists); !ok) return ok;
    // Users without an e-mail do not clash, as their column is NULL.
    if (!email.empty()) {
      if (auto ok = sqlite::refuseIfFound(c, kEmailTaken, email, ErrEmailExists); !ok) return ok;
    }
    if (auto ok = sqlite::refuseIfFound(c, kNameTaken, key, ErrNameExists); !ok) return ok;
    // A second record under one ID would leave the first one's name and e-mail behind.
    if (auto ok = sqlite::refuseIfFound(c, sqlite::kUserExists, record.ID,
                                        core::Error("user id already exists"));
        !ok) {
      return ok;
    }
    if (!record.FeedDigest.empty()) {
      if (auto ok =
              sqlite::refuseIfFound(c, kFeedDigestTaken, record.FeedDigest, ErrFeedDigestExists);
          !ok) {
        return ok;
      }
    }
    Query insert(c, "INSERT INTO users (" HAVREL_USER_COLUMNS
                    ", name_key, proxy_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                    "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)");
    bindUser(insert, record, *storedSecret);
    // Parameters 1 to 22 belong to bindUser. The two derived keys follow them; they are not among
    // HAVREL_USER_COLUMNS because they are used for matching and are never read back into a User.
    insert.bindAt(23, key);
    insert.bindAt(24, proxy);
    return insert.run();
  });
  if (!written) return written;
  assignUser(user, record);
  return {};
}

Result<User> sqliteStore::GetUserByID(const core::Context& ctx, std::string_view id) {
  return read<User>(ctx, [&](Connection& c) { return findUser(box(), c, kUserByID, id); });
}

Result<User> sqliteStore::GetUserByEmail(const core::Context& ctx, std::string_view email) {
  // The column is matched exactly, so the case has to be folded before the query.
  const std::string key = core::toLower(email);
  if (key.empty()) return std::unexpected(ErrUserNotFound);  // an empty e-mail is never indexed
  return read<User>(ctx, [&](Connection& c) { return findUser(box(), c, kUserByEmail, key); });
}

Result<User> sqliteStore::GetUserByName(const core::Context& ctx, std::string_view name) {
  // Uses the same nameKey as the writes, so a lookup finds the name by the key it was stored
  // under.
  const std::string key = nameKey(core::trimSpace(name));
  if (key.empty()) return std::unexpected(ErrUserNotFound);
  return read<User>(ctx, [&](Connection& c) { return findUser(box(), c, kUserByNameKey, key); });
}

Result<User> sqliteStore::GetUserByFeedDigest(const core::Context& ctx, std::string_view digest) {
  // Answers a blank digest without a query. Otherwise the digest is matched as given, untrimmed.
  if (core::trimSpace(digest).empty()) return std::unexpected(ErrUserNotFound);
  return read<User>(ctx,
                    [&](Connection& c) { return findUser(box(), c, kUserByFeedDigest, digest); });
}

// Reads the stored user, checks it against the caller's and writes the merged record, all in one
// write transaction, so no other writer can come between the revision check and the update. The
// caller's user is replaced after the commit and keeps its old version on failure.
Result<void> sqliteStore::UpdateUser(const core::Context& ctx, User& user) {
  const std::string name(core::trimSpace(user.Name));
  const std::string email = core::normalizeEmail(user.Email);
  const std::string newNameKey = nameKey(name);

  User record;
  auto written = write<void>(ctx, [&](Connection& c) -> Result<void> {
    auto existing = findUser(box(), c, kUserByID, user.ID);
    if (!existing) return std::unexpected(existing.error());
    // Guards against lost updates. If two callers both read version 3, the first one's update
    // stores 4, and the second, still carrying 3, is refused and has to read the user again.
    if (existing->Version != user.Version) return std::unexpected(ErrUserChanged);
    // Tested after the lookup and the revision, so a missing or changed user is reported ahead of
    // a blank name.
    if (name.empty()) return std::unexpected(ErrInvalidName);
    // Looked up only when the key changes, because the user's own row would otherwise count as the
    // one that has taken it. The e-mail, proxy key and feed digest below follow the same rule.
    if (nameKey(existing->Name) != newNameKey) {
      if (auto ok = sqlite::refuseIfFound(c, kNameTaken, newNameKey, ErrNameExists); !ok) {
        return ok;
      }
    }
    // Removing the e-mail needs no lookup, since it is stored as NULL.
    if (email != core::toLower(existing->Email) && !email.empty()) {
      if (auto ok = sqlite::refuseIfFound(c, kEmailTaken, email, ErrEmailExists); !ok) return ok;
    }
    // Computed from the caller's user, whose ID is the stored one and whose proxy UUID is the one
    // applyUpdate copies, so it is also the key of the record written below.
    const std::string proxy = proxyKey(user);
    if (proxy != proxyKey(*existing)) {
      if (auto ok = sqlite::refuseIfFound(c, kProxyTaken, proxy, ErrProxyUUIDExists); !ok) {
        return ok;
      }
    }
    if (user.FeedDigest != existing->FeedDigest && !user.FeedDigest.empty()) {
      if (auto ok =
              sqlite::refuseIfFound(c, kFeedDigestTaken, user.FeedDigest, ErrFeedDigestExists);
          !ok) {
        return ok;
      }
    }

    // Moved out once the comparisons are done; `existing` must not be read after this.
    record = std::move(*existing);
    sql::applyUpdate(record, user, name, email, now());
    // findUser returned the secret opened, so each update seals it again, even if it has not
    // changed.
    const auto storedSecret = sealed::sealUserSecret(box(), record.ID, record.MFATOTPSecret);
    if (!storedSecret) return std::unexpected(storedSecret.error());

    Query update(c,
                 "UPDATE users SET id = ?1, name = ?2, email = ?3, level = ?4, role = ?5, "
                 "group_list = ?6, permission_list = ?7, email_verified = ?8, password_hash = ?9, "
                 "mfa_totp_secret = ?10, mfa_enabled = ?11, mfa_secret_issued_at = ?12, "
                 "mfa_confirmed_at = ?13, created_at = ?14, updated_at = ?15, active = ?16, "
                 "proxy_uuid = ?17, proxy_uuid_expires_at = ?18, version = ?19, "
                 "mfa_last_step = ?20, feed_rotation = ?21, feed_digest = ?22, name_key = ?23, "
                 "proxy_key = ?24 WHERE id = ?1");
    // Parameter 1 is both the ID written and the one in the WHERE clause, so the binding for the
    // insert fits here too and the ID stays the same.
    bindUser(update, record, *storedSecret);
    update.bindAt(23, newNameKey);
    update.bindAt(24, proxy);
    return update.run();
  });
  if (!written) return written;
  assignUser(user, record);
  return {};
}

// One row with a corrupt list or a secret that does not open fails the whole listing, so a caller
// never mistakes a partial list for a full one. The ID breaks ties between equal creation times,
// which keeps the order stable.
Result<std::vector<User>> sqliteStore::ListUsers(const core::Context& ctx) {
  return read<std::vector<User>>(ctx, [this](Connection& c) -> Result<std::vector<User>> {
    Query q(c, "SELECT " HAVREL_USER_COLUMNS " FROM users ORDER BY created_at, id");
    std::vector<User> users;
    for (;;) {
      auto row = q.next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return users;
      auto user = userFromRow(box(), q);
      if (!user) return std::unexpected(user.error());
      users.push_back(std::move(*user));
    }
  });
}

// An unknown ID deletes nothing and still succeeds. Just the users row goes: sessions of the user
// stay until they are deleted or expire, and GetSessionUser reports ErrUserNotFound for their
// user.
Result<void> sqliteStore::DeleteUser(const core::Context& ctx, std::string_view id) {
  return write<void>(ctx, [&](Connection& c) {
    Query q(c, "DELETE FROM users WHERE id = ?1");
    q.bind(id);
    return q.run();
  });
}

// Sweeps expired sessions, ends the user's surplus ones and stores the new one in a single
// transaction, so a failed insert does not cost the user the older sessions.
Result<void> sqliteStore::CreateSession(const core::Context& ctx, std::string_view token,
                                        std::string_view userID, core::Time expiresAt,
                                        size_t perUser) {
  const auto digest = sql::tokenDigest(token, "sqlite store");
  if (!digest) return std::unexpected(digest.error());
  return write<void>(ctx, [&](Connection& c) -> Result<void> {
    // Expired sessions would otherwise stay on disk for ever; each new one clears a few.
    {
      // The inner SELECT carries the limit because SQLite accepts LIMIT on a DELETE only when
      // built with a special option. The batch size bounds the extra work done under the writer
      // lock.
      Query sweep(c,
                  "DELETE FROM sessions WHERE token_sha256 IN (SELECT token_sha256 FROM sessions "
                  "WHERE expires_at < ?1 LIMIT ?2)");
      sweep.bind(now(), options_.sessionSweepBatch);
      if (auto ok = sweep.run(); !ok) return ok;
    }
    // Zero means no limit on sessions. With perUser at 3, the two other sessions that expire last
    // are skipped by the offset and the rest deleted, which leaves three with the new one.
    if (perUser > 0) {
      // All but the user's perUser - 1 other sessions furthest from their end.
      Query ended(c,
                  "DELETE FROM sessions WHERE token_sha256 IN (SELECT token_sha256 FROM sessions "
                  "WHERE user_id = ?1 AND token_sha256 != ?2 "
                  "ORDER BY expires_at DESC, token_sha256 DESC LIMIT -1 OFFSET ?3)");
      // The new token's digest is excluded, since a session already stored under it is replaced,
      // not added to. LIMIT -1 stands for no limit and is there because SQLite allows OFFSET only
      // after LIMIT. The cap keeps a very large perUser from turning into a negative offset.
      ended.bind(userID, std::span<const uint8_t>(*digest),
                 static_cast<int64_t>(std::min<size_t>(perUser - 1, INT64_MAX)));
      if (auto ok = ended.run(); !ok) return ok;
    }
    // A token stored before gets the new user and expiry instead of a key violation.
    Query q(c,
            "INSERT OR REPLACE INTO sessions (token_sha256, user_id, expires_at) VALUES (?1, ?2, "
            "?3)");
    q.bind(std::span<const uint8_t>(*digest), userID, expiresAt);
    return q.run();
  });
}

// Looks the session up by the token's digest. An expired session gives the same error as an
// unknown one, and its row is left for the sweeps, since a reader connection cannot delete.
Result<sessionRecord> sqliteStore::GetSession(const core::Context& ctx, std::string_view token) {
  const auto digest = sql::tokenDigest(token, "sqlite store");
  if (!digest) return std::unexpected(digest.error());
  auto found = read<sessionRecord>(ctx, [&](Connection& c) -> Result<sessionRecord> {
    Query q(c, "SELECT user_id, expires_at FROM sessions WHERE token_sha256 = ?1");
    q.bind(std::span<const uint8_t>(*digest));
    auto row = q.next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(ErrSessionNotFound);
    return sessionRecord{.UserID = q.text(0), .ExpiresAt = q.time(1)};
  });
  // A session still counts at the very instant it expires; the sweeps use the same boundary, so
  // they do not delete one this would accept.
  if (found && now() > found->ExpiresAt) return std::unexpected(ErrSessionNotFound);
  return found;
}

// Fetches the session and its user with one query, so both come from the same state of the
// database. The outer result tells about the session, the inner one about the user.
Result<sessionUser> sqliteStore::GetSessionUser(const core::Context& ctx, std::string_view token) {
  const auto digest = sql::tokenDigest(token, "sqlite store");
  if (!digest) return std::unexpected(digest.error());
  auto found = read<sessionUser>(ctx, [&](Connection& c) -> Result<sessionUser> {
    // The user columns carry no table name, which works as long as sessions has no column called
    // the same as one of them.
    Query q(c, "SELECT s.user_id, s.expires_at, " HAVREL_USER_COLUMNS
               " FROM sessions AS s LEFT JOIN users ON users.id = s.user_id"
               " WHERE s.token_sha256 = ?1");
    q.bind(std::span<const uint8_t>(*digest));
    auto row = q.next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(ErrSessionNotFound);
    sessionUser found{.session = {.UserID = q.text(0), .ExpiresAt = q.time(1)},
                      .user = std::unexpected(ErrUserNotFound)};
    // Column 2 is users.id, which is NOT NULL in its table, so a NULL means that the join found no
    // user and the preset ErrUserNotFound stands. A user that cannot be decoded also puts its
    // error here and leaves the session readable.
    if (!q.isNull(2)) found.user = userFromRow(box(), q, 2);
    return found;
  });
  if (found && now() > found->session.ExpiresAt) return std::unexpected(ErrSessionNotFound);
  return found;
}

// Succeeds for an unknown token too, so ending a session twice does no harm.
Result<void> sqliteStore::DeleteSession(const core::Context& ctx, std::string_view token) {
  const auto digest = sql::tokenDigest(token, "sqlite store");
  if (!digest) return std::unexpected(digest.error());
  return write<void>(ctx, [&](Connection& c) {
    Query q(c, "DELETE FROM sessions WHERE token_sha256 = ?1");
    q.bind(std::span<const uint8_t>(*digest));
    return q.run();
  });
}

// Ends the user's sessions except that of keepToken and returns how many there were. An empty
// keepToken is hashed like any other and spares nothing, unless a session was created with an
// empty token.
Result<int64_t> sqliteStore::DeleteSessionsByUser(const core::Context& ctx, std::string_view userID,
                                                  std::string_view keepToken) {
  const auto keep = sql::tokenDigest(keepToken, "sqlite store");
  if (!keep) return std::unexpected(keep.error());
  return write<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    Query q(c, "DELETE FROM sessions WHERE user_id = ?1 AND token_sha256 != ?2");
    q.bind(userID, std::span<const uint8_t>(*keep));
    if (auto ok = q.run(); !ok) return std::unexpected(ok.error());
    return q.changes();
  });
}

// Deletes at most `limit` sessions per call, so a large backlog can be cleared in short
// transactions. A result equal to the limit means that more may be waiting; SQLite reads a
// negative limit as none.
Result<int64_t> sqliteStore::DeleteExpiredSessions(const core::Context& ctx, int64_t limit) {
  return write<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    Query q(c,
            "DELETE FROM sessions WHERE token_sha256 IN (SELECT token_sha256 FROM sessions "
            "WHERE expires_at < ?1 LIMIT ?2)");
    q.bind(now(), limit);
    if (auto ok = q.run(); !ok) return std::unexpected(ok.error());
    return q.changes();
  });
}

}  // namespace havrel::store
