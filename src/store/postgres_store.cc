// postgresStore: the schema, users and sessions.
#include "store/postgres_store.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "crypto/digest.h"
#include "store/postgres_internal.h"
#include "store/sealed_secrets.h"
#include "store/sql_shared.h"

namespace havrel::store {

namespace {

using pg::Connection;
using pg::Rows;

// The first key of the transaction-scoped lock that serialises one user's new sessions: "hvss".
constexpr int32_t kSessionLockClass = 0x68767373;

// Times are nanoseconds since the epoch (the zero time as the smallest integer), absent times
// NULL; lists are JSON arrays of strings; an empty e-mail is NULL, so the unique index ignores it.
// Every text that is a key compares byte by byte.
constexpr std::array<pg::Migration, 4> kPostgresMigrations{{
    {1, R"sql(
CREATE TABLE users (
  id text COLLATE "C" PRIMARY KEY,
  name text NOT NULL,
  name_key text COLLATE "C" NOT NULL UNIQUE,
  email text COLLATE "C" UNIQUE,
  level bigint NOT NULL,
  role text NOT NULL,
  group_list text NOT NULL,
  permission_list text NOT NULL,
  email_verified boolean NOT NULL,
  password_hash text NOT NULL,
  mfa_totp_secret text NOT NULL,
  mfa_enabled boolean NOT NULL,
  mfa_secret_issued_at bigint NOT NULL,
  mfa_confirmed_at bigint NOT NULL,
  created_at bigint NOT NULL,
  updated_at bigint NOT NULL,
  active boolean NOT NULL,
  proxy_uuid text NOT NULL,
  proxy_uuid_expires_at bigint
);
CREATE INDEX users_by_creation ON users (created_at, id);
CREATE TABLE sessions (
  token_sha256 bytea PRIMARY KEY,
  user_id text COLLATE "C" NOT NULL,
  expires_at bigint NOT NULL
);
CREATE INDEX sessions_by_user ON sessions (user_id);
CREATE INDEX sessions_by_expiry ON sessions (expires_at);
CREATE TABLE subscriptions (
  user_id text COLLATE "C" NOT NULL,
  external_id text COLLATE "C" NOT NULL,
  id text NOT NULL,
  provider text NOT NULL,
  payment_method text NOT NULL,
  payment_qr_code text NOT NULL,
  kind text NOT NULL,
  plan_id text NOT NULL,
  status text NOT NULL,
  meta text NOT NULL,
  created_at bigint NOT NULL,
  updated_at bigint NOT NULL,
  cancelled_at bigint,
  PRIMARY KEY (user_id, external_id)
);
CREATE TABLE identities (
  provider text COLLATE "C" NOT NULL,
  external_id text COLLATE "C" NOT NULL,
  id text NOT NULL,
  user_id text NOT NULL,
  created_at bigint NOT NULL,
  updated_at bigint NOT NULL,
  PRIMARY KEY (provider, external_id)
);
CREATE TABLE agents (
  id text COLLATE "C" PRIMARY KEY,
  name text NOT NULL,
  group_list text NOT NULL,
  healthy boolean NOT NULL,
  last_heartbeat bigint,
  clients_count bigint NOT NULL,
  sync_revision text NOT NULL,
  created_at bigint NOT NULL,
  updated_at bigint NOT NULL
);
CREATE TABLE blacklist (
  email text COLLATE "C" PRIMARY KEY
);
)sql"},
    {2, R"sql(
-- Every user carries its revision, and no two users share a proxy UUID: the key is the one
-- proxyKey() computes, filled here for the users stored before it existed.
ALTER TABLE users ADD COLUMN version bigint NOT NULL DEFAULT 1;
ALTER TABLE users ADD COLUMN proxy_key text COLLATE "C";
)sql" HAVREL_PROXY_KEY_BACKFILL R"sql(ALTER TABLE users ALTER COLUMN proxy_key SET NOT NULL;
CREATE UNIQUE INDEX users_by_proxy_key ON users (proxy_key);
)sql"},
    {3, R"sql(
-- The TOTP step each user's last accepted code was of, and the value that tells whether a secret
-- key is the one the TOTP secrets are sealed with.
ALTER TABLE users ADD COLUMN mfa_last_step bigint NOT NULL DEFAULT 0;
CREATE TABLE secret_key_checks (
  purpose text COLLATE "C" PRIMARY KEY,
  sealed text NOT NULL
);
)sql"},
    {4, R"sql(
-- How often each user's feed link was replaced, and the digest of its current token (NULL until
-- one is issued, so the unique index ignores users without one).
ALTER TABLE users ADD COLUMN feed_rotation bigint NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN feed_digest text COLLATE "C";
CREATE UNIQUE INDEX users_by_feed_digest ON users (feed_digest);
)sql"},
}};
// The build stops here when a migration is appended without raising kPostgresSchemaVersion, or the
// constant is raised alone. It looks at the last entry, so a new migration belongs at the end of
// the array.
static_assert(kPostgresMigrations.back().version == kPostgresSchemaVersion);

// The order is a contract in three places: userFromRow reads these columns by position 0 to 21,
// userParams binds them as $1 to $22, and the SET list of UpdateUser repeats those numbers. A new
// column must go into all of them, and it shifts name_key and proxy_key, now $23 and $24. The
// names carry no table prefix, so a column named like one of the sessions table (user_id,
// expires_at, token_sha256) would be ambiguous in the join of GetSessionUser.
#define HAVREL_USER_COLUMNS                                                                    \
  "id, name, email, level, role, group_list, permission_list, email_verified, password_hash, " \
  "mfa_totp_secret, mfa_enabled, mfa_secret_issued_at, mfa_confirmed_at, created_at, "         \
  "updated_at, active, proxy_uuid, proxy_uuid_expires_at, version, mfa_last_step, "            \
  "feed_rotation, feed_digest"

// A view of the digest, not a copy: the digest must outlive the query it is bound to. The callers
// below keep theirs in a local declared before the transaction or read starts.
std::span<const uint8_t> bytes(const crypto::SHA256Digest& digest) {
  return std::span<const uint8_t>(digest);
}

// The user in row `row` of a query that selected HAVREL_USER_COLUMNS from column `first` on, its
// TOTP secret opened with `box`.
Result<User> userFromRow(const crypto::SecretBox* box, const Rows& r, int row, int first = 0) {
  // Shifts a position in HAVREL_USER_COLUMNS to one in the row. GetSessionUser selects two session
  // columns ahead of the user's and passes first = 2, so col(0) is 2 and col(21), the feed digest,
  // is 23.
  const auto col = [first](int i) { return first + i; };
  User user;
  user.ID = r.text(row, col(0));
  user.Name = r.text(row, col(1));
  user.Email = r.text(row, col(2));
  user.Level = r.integer(row, col(3));
  user.Role = r.text(row, col(4));
  // A list that does not decode fails the whole user; no User with an empty or partial group list
  // is returned in its place.
  auto groups = sql::decodeList(r.text(row, col(5)));
  if (!groups) return std::unexpected(groups.error());
  user.Groups = std::move(*groups);
  auto permissions = sql::decodeList(r.text(row, col(6)));
  if (!permissions) return std::unexpected(permissions.error());
  user.Permissions = std::move(*permissions);
  user.EmailVerified = r.boolean(row, col(7));
  user.PasswordHash = r.text(row, col(8));
  // Opening takes the user's ID along with the stored text, as sealing did, so user.ID has to be
  // filled before this step.
  auto secret = sealed::openUserSecret(box, user.ID, r.text(row, col(9)));
  if (!secret) return std::unexpected(secret.error());
  user.MFATOTPSecret = std::move(*secret);
  user.MFAEnabled = r.boolean(row, col(10));
  user.MFASecretIssuedAt = r.time(row, col(11));
  user.MFAConfirmedAt = r.time(row, col(12));
  user.CreatedAt = r.time(row, col(13));
  user.UpdatedAt = r.time(row, col(14));
  user.Active = r.boolean(row, col(15));
  user.ProxyUUID = r.text(row, col(16));
  user.ProxyUUIDExpiresAt = r.optionalTime(row, col(17));
  user.Version = r.integer(row, col(18));
  user.MFALastStep = r.integer(row, col(19));
  user.FeedRotation = r.integer(row, col(20));
  user.FeedDigest = r.text(row, col(21));
  // Runs after the fields are read, so it works on the role, level and lists as they were stored.
  normalizeUserRoleFields(user);
  return user;
}

// Every column of `user` in HAVREL_USER_COLUMNS order as $1..$22 (with `storedSecret`,
// sealed::sealUserSecret, for its TOTP secret), its name key as $23 and its proxy key as $24.
pg::Params userParams(const User& user, std::string_view storedSecret, std::string_view key,
                      std::string_view proxy) {
  // The position of an argument is its parameter number, so swapping two of the same type compiles
  // and writes them to each other's columns. The secret comes from storedSecret;
  // user.MFATOTPSecret is not read here, so a caller has to seal it first.
  return pg::Params(user.ID, user.Name,
                    user.Email.empty() ? std::optional<std::string_view>()
                                       : std::optional<std::string_view>(user.Email),
                    user.Level, user.Role, sql::encodeList(user.Groups),
                    sql::encodeList(user.Permissions), user.EmailVerified, user.PasswordHash,
                    storedSecret, user.MFAEnabled, user.MFASecretIssuedAt, user.MFAConfirmedAt,
                    user.CreatedAt, user.UpdatedAt, user.Active, user.ProxyUUID,
                    user.ProxyUUIDExpiresAt, user.Version, user.MFALastStep, user.FeedRotation,
                    user.FeedDigest.empty() ? std::optional<std::string_view>()
                                            : std::optional<std::string_view>(user.FeedDigest),
                    key, proxy);
}

// One user by a unique column, or ErrUserNotFound.
Result<User> findUser(const crypto::SecretBox* box, const core::Context& ctx, Connection& c,
                      const char* sql, std::string_view key) {
  // The queries passed in compare a unique column, so there is at most one row and reading row 0
  // is enough. With kUserByIDForUpdate the same call also locks the row, which lasts as long as
  // the surrounding transaction.
  auto rows = c.query(ctx, sql, key);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ErrUserNotFound);
  return userFromRow(box, *rows, 0);
}

// Takes, until the transaction ends, a lock on each of the unique values a user write is about to
// claim. Two writes claiming the same name or e-mail then run one after the other, so the
// checks before a write see every committed claim and two writes never wait on each other's
// index entries (which, claimed in opposite orders, would deadlock). Locks are taken in one
// order, so the waits cannot form a cycle either.
Result<void> lockUserKeys(const core::Context& ctx, Connection& c, std::vector<std::string> keys) {
  // std::unique drops only neighbouring duplicates, so the sort is needed for that as well as for
  // the lock order. Claims {"user name:bob", "user id:7"} are locked as id first, then name,
  // whichever way the caller listed them. The prefixes keep an ID and a name with the same text
  // apart.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::string& key : keys) {
    // The text is hashed to a 64-bit lock number. Two different texts with one hash merely make
    // their writers wait for each other; the checks that follow compare the real values. There is
    // no unlock call, since commit or rollback releases the lock.
    auto locked = c.query(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", key);
    if (!locked) return std::unexpected(locked.error());
  }
  return {};
}

// Existence queries for postgres::refuseIfFound: a row coming back is the whole answer, so they
// select a constant. The parameter has to be in stored form, such as the nameKey() of a name
// instead of the name as typed.
constexpr const char* kPgEmailTaken = "SELECT 1 FROM users WHERE email = $1";
constexpr const char* kPgNameTaken = "SELECT 1 FROM users WHERE name_key = $1";
constexpr const char* kIDTaken = "SELECT 1 FROM users WHERE id = $1";
constexpr const char* kPgProxyTaken = "SELECT 1 FROM users WHERE proxy_key = $1";
constexpr const char* kPgFeedDigestTaken = "SELECT 1 FROM users WHERE feed_digest = $1";

constexpr const char* kPgUserByID = "SELECT " HAVREL_USER_COLUMNS " FROM users WHERE id = $1";
// The row lock keeps the version that UpdateUser compares from changing before its write, and
// makes a concurrent delete of the user wait. It is useful only inside a transaction, as the lock
// ends with it.
constexpr const char* kUserByIDForUpdate =
    "SELECT " HAVREL_USER_COLUMNS " FROM users WHERE id = $1 FOR UPDATE";
constexpr const char* kPgUserByEmail = "SELECT " HAVREL_USER_COLUMNS " FROM users WHERE email = $1";
constexpr const char* kPgUserByNameKey =
    "SELECT " HAVREL_USER_COLUMNS " FROM users WHERE name_key = $1";
constexpr const char* kPgUserByFeedDigest =
    "SELECT " HAVREL_USER_COLUMNS " FROM users WHERE feed_digest = $1";

// In one transaction under an advisory lock of its own, so instances that start together check
// and seal once, and a key checked here is the key of every secret committed with it.
Result<int64_t> settlePostgresSecretKey(const core::Context& ctx, pg::Pool& pool,
                                        const crypto::SecretBox* box) {
  // Primary key of the one row in secret_key_checks used here. With another text, readCheck would
  // no longer find the row an earlier start wrote.
  constexpr const char* kPurpose = "totp secrets";
  return pool.transaction<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    // The number is fixed, so instances on the same database contend for the same lock. A second
    // one waits here, before it has read anything, until the first has finished its transaction.
    if (auto locked = c.query(ctx, "SELECT pg_advisory_xact_lock(7306348125541966106)"); !locked) {
      return std::unexpected(locked.error());
    }
    // The four callbacks borrow the connection, so whatever settleSecretKey reads and writes
    // through them belongs to this transaction. They hold references to locals and must not be
    // kept after the call returns.
    sealed::KeyCheckAccess access{
        .readCheck = [&]() -> Result<std::optional<std::string>> {
          auto rows =
              c.query(ctx, "SELECT sealed FROM secret_key_checks WHERE purpose = $1", kPurpose);
          if (!rows) return std::unexpected(rows.error());
          // No row is a valid answer, distinct from a failed query: no check value has been
          // written to this database yet.
          if (rows->empty()) return std::nullopt;
          return rows->text(0, 0);
        },
        .writeCheck = [&](const std::string& value) -> Result<void> {
          // A plain insert, without ON CONFLICT: if a check value already exists, the primary key
          // makes this fail instead of replacing it.
          auto rows =
              c.query(ctx, "INSERT INTO secret_key_checks (purpose, sealed) VALUES ($1, $2)",
                      kPurpose, value);
          if (!rows) return std::unexpected(rows.error());
          return {};
        },
        .storedSecrets = [&]() -> Result<std::vector<std::pair<std::string, std::string>>> {
          // The IDs come along because writeSecret needs them to find the row, and because a
          // user's secret is sealed and opened together with the user's ID. The pairs are copied
          // out first, so rewriting a row does not disturb the list.
          auto rows =
              c.query(ctx, "SELECT id, mfa_totp_secret FROM users WHERE mfa_totp_secret <> ''");
          if (!rows) return std::unexpected(rows.error());
          std::vector<std::pair<std::string, std::string>> out;
          for (int i = 0; i < rows->size(); ++i)
            out.emplace_back(rows->text(i, 0), rows->text(i, 1));
          return out;
        },
        .writeSecret = [&](const std::string& id, const std::string& value) -> Result<void> {
          // Changes the secret's stored form and nothing else. The row's version stays as it was,
          // so a User loaded earlier still passes the version check of UpdateUser.
          auto rows =
              c.query(ctx, "UPDATE users SET mfa_totp_secret = $2 WHERE id = $1", id, value);
          if (!rows) return std::unexpected(rows.error());
          return {};
        }};
    // The number returned is what OpenPostgresStore logs as the count of users whose secrets were
    // sealed.
    return sealed::settleSecretKey(box, access);
  });
}

}  // namespace

namespace postgres {

// Finding a row is the failure, reported as `err`; a failed query keeps its own error, so a
// database fault is not mistaken for a taken value. CreateUser and UpdateUser call this after
// lockUserKeys has locked the value, so no other write going through those locks can claim it
// between the check and the commit.
Result<void> refuseIfFound(const core::Context& ctx, Connection& c, const char* sql,
                           std::string_view key, const core::Error& err) {
  auto rows = c.query(ctx, sql, key);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->empty()) return std::unexpected(err);
  return {};
}

}  // namespace postgres

// The steps depend on each other: the migrations create the table and column that
// settlePostgresSecretKey queries, and the store object is built only after both have succeeded. A
// failure at any step therefore returns an error and no store.
Result<std::shared_ptr<postgresStore>> OpenPostgresStore(const std::string& uri,
                                                         PostgresStoreOptions options) {
  if (!options.clock) options.clock = core::systemClock();
  const auto fail = [](const core::Error& err) {
    return std::unexpected(core::Error("cannot open the store database: " + err.message()));
  };
  auto pool = pg::Pool::open(uri, options.pool);
  if (!pool) return fail(pool.error());
  const core::Context ctx = core::Context::background();
  if (auto ok = pg::migrate(ctx, **pool, "store", kPostgresMigrations); !ok) {
    // Migration 2 builds the unique index users_by_proxy_key, which fails when stored users share
    // a proxy key. PostgreSQL names the index in that error, and the hint is added by looking for
    // this text. Renaming the index and column would lose the hint without any build error.
    if (ok.error().message().find("proxy_key") != std::string::npos) {
      return fail(core::Error(ok.error().message() + kSharedProxyUUIDHint));
    }
    return fail(ok.error());
  }
  auto settled = settlePostgresSecretKey(ctx, **pool, options.secrets.get());
  if (!settled) return fail(settled.error());
  if (*settled > 0) {
    core::log::info("sealed the TOTP secrets kept in the clear", {{"users", *settled}});
  }
  return std::shared_ptr<postgresStore>(new postgresStore(std::move(*pool), std::move(options)));
}

// Prepares the record, its keys and its sealed secret first, then claims, checks and inserts in
// one transaction. A record that cannot be prepared or sealed is refused before the database is
// touched.
Result<void> postgresStore::CreateUser(const core::Context& ctx, User& user) {
  auto created = sql::userToCreate(user, now());
  if (!created) return std::unexpected(created.error());
  User record = std::move(*created);
  // Refers into `record`, which must stay in place and not be moved from while the claims and the
  // checks below use it.
  const std::string& email = record.Email;
  const std::string key = nameKey(record.Name);
  const std::string proxy = proxyKey(record);
  const auto storedSecret = sealed::sealUserSecret(box(), record.ID, record.MFATOTPSecret);
  if (!storedSecret) return std::unexpected(storedSecret.error());

  // The checks give the contract's order of failures. The unique indexes stay the last word: a
  // write that still loses a race runs again and fails at its checks.
  std::vector<std::string> claims{"user id:" + record.ID, "user name:" + key,
                                  "user proxy:" + proxy};
  // Absent values are not claimed. Otherwise users without an e-mail would all take the same "user
  // email:" lock and their creations would queue behind one another for nothing.
  if (!email.empty()) claims.push_back("user email:" + email);
  if (!record.FeedDigest.empty()) claims.push_back("user feed:" + record.FeedDigest);
  // The body may run again after a lost race, so it only reads what was prepared outside.
  // lockUserKeys takes its own copy of the claims to sort, which leaves these intact for another
  // run.
  auto written = pool_->transaction<void>(ctx, [&](Connection& c) -> Result<void> {
    if (auto ok = lockUserKeys(ctx, c, claims); !ok) return ok;
    // The order of the checks decides which error a caller sees: proxy UUID, e-mail, name, ID,
    // then feed digest. A user whose e-mail and name are both taken gets ErrEmailExists.
    if (auto ok = postgres::refuseIfFound(ctx, c, kPgProxyTaken, proxy, ErrProxyUUIDExists); !ok) {
      return ok;
    }
    if (!email.empty()) {
      if (auto ok = postgres::refuseIfFound(ctx, c, kPgEmailTaken, email, ErrEmailExists); !ok) {
        return ok;
      }
    }
    if (auto ok = postgres::refuseIfFound(ctx, c, kPgNameTaken, key, ErrNameExists); !ok) return ok;
    // A second record under one ID would leave the first one's name and e-mail behind.
    if (auto ok = postgres::refuseIfFound(ctx, c, kIDTaken, record.ID,
                                          core::Error("user id already exists"));
        !ok) {
      return ok;
    }
    if (!record.FeedDigest.empty()) {
      if (auto ok = postgres::refuseIfFound(ctx, c, kPgFeedDigestTaken, record.FeedDigest,
                                            ErrFeedDigestExists);
          !ok) {
        return ok;
      }
    }
    auto inserted = c.query(ctx,
                            "INSERT INTO users (" HAVREL_USER_COLUMNS
                            ", name_key, proxy_key) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
                            "$10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, "
                            "$23, $24)",
                            userParams(record, *storedSecret, key, proxy));
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  });
  if (!written) return written;
  // The caller's object is assigned only once the transaction has succeeded, from the same record
  // that was inserted.
  assignUser(user, record);
  return {};
}

// The ID is compared exactly as given, with no trimming or change of case, unlike the lookups by
// e-mail and name.
Result<User> postgresStore::GetUserByID(const core::Context& ctx, std::string_view id) {
  return pool_->read<User>(ctx,
                           [&](Connection& c) { return findUser(box(), ctx, c, kPgUserByID, id); });
}

Result<User> postgresStore::GetUserByEmail(const core::Context& ctx, std::string_view email) {
  const std::string key = core::toLower(email);
  if (key.empty()) return std::unexpected(ErrUserNotFound);  // an empty e-mail is never indexed
  return pool_->read<User>(
      ctx, [&](Connection& c) { return findUser(box(), ctx, c, kPgUserByEmail, key); });
}

Result<User> postgresStore::GetUserByName(const core::Context& ctx, std::string_view name) {
  // UpdateUser derives name_key the same way, trimming and then calling nameKey(), so both must
  // change together or stored names stop being found. A name that leaves no key is answered
  // without a query.
  const std::string key = nameKey(core::trimSpace(name));
  if (key.empty()) return std::unexpected(ErrUserNotFound);
  return pool_->read<User>(
      ctx, [&](Connection& c) { return findUser(box(), ctx, c, kPgUserByNameKey, key); });
}

Result<User> postgresStore::GetUserByFeedDigest(const core::Context& ctx, std::string_view digest) {
  // Trimming serves only this test; the digest is looked up as given. Users without a feed link
  // hold NULL, which an SQL equality never matches.
  if (core::trimSpace(digest).empty()) return std::unexpected(ErrUserNotFound);
  return pool_->read<User>(
      ctx, [&](Connection& c) { return findUser(box(), ctx, c, kPgUserByFeedDigest, digest); });
}

// Locks the values being claimed, then reads and locks the stored row, compares versions, checks
// the unique values that differ, merges the changes into the stored record and writes the whole
// row back. `user.Version` must be the one the caller read.
Result<void> postgresStore::UpdateUser(const core::Context& ctx, User& user) {
  const std::string name(core::trimSpace(user.Name));
  const std::string email = core::normalizeEmail(user.Email);
  const std::string newNameKey = nameKey(name);
  const core::Time t = now();

  const std::string proxy = proxyKey(user);
  // The new values are claimed, not the ones being given up: releasing a value cannot collide with
  // another user.
  std::vector<std::string> claims{"user id:" + user.ID, "user name:" + newNameKey,
                                  "user proxy:" + proxy};
  if (!email.empty()) claims.push_back("user email:" + email);
  if (!user.FeedDigest.empty()) claims.push_back("user feed:" + user.FeedDigest);
  // Declared outside the transaction so that assignUser can use it afterwards. Each run that
  // reaches the merge overwrites it whole, so nothing is carried over from a run that was
  // repeated.
  User record;
  auto written = pool_->transaction<void>(ctx, [&](Connection& c) -> Result<void> {
    // The advisory locks come before the row lock. In the other order, one update could hold the
    // row while waiting for a claim whose holder waits for that row.
    if (auto ok = lockUserKeys(ctx, c, claims); !ok) return ok;
    auto existing = findUser(box(), ctx, c, kUserByIDForUpdate, user.ID);
    if (!existing) return std::unexpected(existing.error());
    // Guards against lost updates. If two callers both loaded version 5 and the row has since
    // moved to 6 through the first one's write, the second gets ErrUserChanged and has to load the
    // user again. The row lock keeps the comparison true until commit.
    if (existing->Version != user.Version) return std::unexpected(ErrUserChanged);
    // Tested after the lookup and the version, so a missing user gives ErrUserNotFound and a stale
    // one ErrUserChanged even when the new name is empty.
    if (name.empty()) return std::unexpected(ErrInvalidName);
    // An unchanged key must skip the query, because it would find this user's own row and refuse
    // the save. Keys are compared, not names, so a new spelling with the same key is allowed.
    if (nameKey(existing->Name) != newNameKey) {
      if (auto ok = postgres::refuseIfFound(ctx, c, kPgNameTaken, newNameKey, ErrNameExists); !ok) {
        return ok;
      }
    }
    // Removing the e-mail skips the check too, since userParams stores an empty one as NULL and
    // NULLs do not collide in the unique index.
    if (email != core::toLower(existing->Email) && !email.empty()) {
      if (auto ok = postgres::refuseIfFound(ctx, c, kPgEmailTaken, email, ErrEmailExists); !ok) {
        return ok;
      }
    }
    // Both sides are computed by proxyKey(), so a change that leaves the key equal is no new claim
    // and needs no check.
    if (proxy != proxyKey(*existing)) {
      if (auto ok = postgres::refuseIfFound(ctx, c, kPgProxyTaken, proxy, ErrProxyUUIDExists);
          !ok) {
        return ok;
      }
    }
    if (user.FeedDigest != existing->FeedDigest && !user.FeedDigest.empty()) {
      if (auto ok = postgres::refuseIfFound(ctx, c, kPgFeedDigestTaken, user.FeedDigest,
                                            ErrFeedDigestExists);
          !ok) {
        return ok;
      }
    }

    // The merge starts from the stored row, so a field that applyUpdate leaves alone keeps its
    // database value. `existing` is moved from here, so comparisons with the old values have to
    // come before this step.
    record = std::move(*existing);
    sql::applyUpdate(record, user, name, email, t);
    // findUser opened the secret when it read the row, so it must be sealed again before it is
    // written, even if this update did not touch it.
    const auto storedSecret = sealed::sealUserSecret(box(), record.ID, record.MFATOTPSecret);
    if (!storedSecret) return std::unexpected(storedSecret.error());

    // The affected count needs no check: the row was found and locked above, so it cannot vanish
    // before this statement. $1 appears only in the WHERE clause, so an update never changes an
    // ID.
    auto updated =
        c.query(ctx,
                "UPDATE users SET name = $2, email = $3, level = $4, role = $5, group_list = $6, "
                "permission_list = $7, email_verified = $8, password_hash = $9, "
                "mfa_totp_secret = $10, mfa_enabled = $11, mfa_secret_issued_at = $12, "
                "mfa_confirmed_at = $13, created_at = $14, updated_at = $15, active = $16, "
                "proxy_uuid = $17, proxy_uuid_expires_at = $18, version = $19, "
                "mfa_last_step = $20, feed_rotation = $21, feed_digest = $22, name_key = $23, "
                "proxy_key = $24 WHERE id = $1",
                userParams(record, *storedSecret, newNameKey, proxy));
    if (!updated) return std::unexpected(updated.error());
    return {};
  });
  if (!written) return written;
  assignUser(user, record);
  return {};
}

Result<std::vector<User>> postgresStore::ListUsers(const core::Context& ctx) {
  return pool_->read<std::vector<User>>(ctx, [&](Connection& c) -> Result<std::vector<User>> {
    // The ID settles ties between users created at the same instant, which keeps the order stable
    // from call to call. The index users_by_creation has these two columns in this order.
    auto rows = c.query(ctx, "SELECT " HAVREL_USER_COLUMNS " FROM users ORDER BY created_at, id");
    if (!rows) return std::unexpected(rows.error());
    std::vector<User> users;
    users.reserve(static_cast<size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
      auto user = userFromRow(box(), *rows, i);
      // One user that cannot be decoded or whose secret cannot be opened fails the whole list, so
      // a caller never gets a shortened list that looks complete.
      if (!user) return std::unexpected(user.error());
      users.push_back(std::move(*user));
    }
    return users;
  });
}

// Deleting an unknown ID succeeds, as the affected count is not looked at. The statement touches
// the users table alone; a session that still names the user is reported by GetSessionUser with
// ErrUserNotFound in place of the user.
Result<void> postgresStore::DeleteUser(const core::Context& ctx, std::string_view id) {
  return pool_->transaction<void>(ctx, [&](Connection& c) -> Result<void> {
    auto deleted = c.query(ctx, "DELETE FROM users WHERE id = $1", id);
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
}

// The table holds the token's digest, not the token, so the other session methods must derive it
// in the same way to find the row. A `perUser` of 0 means no cap, and then neither the lock nor
// the removal is run.
Result<void> postgresStore::CreateSession(const core::Context& ctx, std::string_view token,
                                          std::string_view userID, core::Time expiresAt,
                                          size_t perUser) {
  const auto digest = sql::tokenDigest(token, "postgres store");
  if (!digest) return std::unexpected(digest.error());
  return pool_->transaction<void>(ctx, [&](Connection& c) -> Result<void> {
    if (perUser > 0) {
      // The user's sessions are counted and written under a lock of the user's own, held to the
      // end of the transaction, so instances signing one user in at once keep to the cap.
      if (auto held = c.query(ctx, "SELECT pg_advisory_xact_lock($1::integer, hashtext($2))",
                              kSessionLockClass, userID);
          !held) {
        return std::unexpected(held.error());
      }
      // Makes room for the new session by keeping the perUser - 1 others that expire last. With a
      // cap of 3 and five other sessions, OFFSET 2 spares two and deletes three, and the insert
      // brings the count back to 3; a cap of 1 deletes all others. The token's own row is left out
      // because the insert below replaces it instead of adding one. The branch guarantees perUser
      // is at least 1, so the subtraction cannot wrap, and the minimum keeps the value within a
      // bigint.
      auto ended = c.query(ctx,
                           "DELETE FROM sessions WHERE token_sha256 IN (SELECT token_sha256 FROM "
                           "sessions WHERE user_id = $1 AND token_sha256 != $2 "
                           "ORDER BY expires_at DESC, token_sha256 DESC OFFSET $3)",
                           userID, bytes(*digest),
                           static_cast<int64_t>(std::min<size_t>(perUser - 1, INT64_MAX)));
      if (!ended) return std::unexpected(ended.error());
    }
    // Storing a token that already exists updates its user and expiry in place, so repeating the
    // call leaves one row.
    auto stored = c.query(ctx,
                          "INSERT INTO sessions (token_sha256, user_id, expires_at) "
                          "VALUES ($1, $2, $3) ON CONFLICT (token_sha256) DO UPDATE SET "
                          "user_id = EXCLUDED.user_id, expires_at = EXCLUDED.expires_at",
                          bytes(*digest), userID, expiresAt);
    if (!stored) return std::unexpected(stored.error());
    return {};
  });
}

Result<sessionRecord> postgresStore::GetSession(const core::Context& ctx, std::string_view token) {
  const auto digest = sql::tokenDigest(token, "postgres store");
  if (!digest) return std::unexpected(digest.error());
  auto found = pool_->read<sessionRecord>(ctx, [&](Connection& c) -> Result<sessionRecord> {
    auto rows = c.query(ctx, "SELECT user_id, expires_at FROM sessions WHERE token_sha256 = $1",
                        bytes(*digest));
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(ErrSessionNotFound);
    return sessionRecord{.UserID = rows->text(0, 0), .ExpiresAt = rows->time(0, 1)};
  });
  // Expiry is judged by the store's clock after the read, not in the SQL. A session is still valid
  // at the exact instant it expires, and DeleteExpiredSessions draws the same line with its strict
  // "<". An expired row looks like a missing one to the caller and stays until it is deleted.
  if (found && now() > found->ExpiresAt) return std::unexpected(ErrSessionNotFound);
  return found;
}

// Reads the session and its user in one query. The outer result fails when the session is missing,
// expired or unreadable; the inner `user` result carries what went wrong with the user alone.
Result<sessionUser> postgresStore::GetSessionUser(const core::Context& ctx,
                                                  std::string_view token) {
  const auto digest = sql::tokenDigest(token, "postgres store");
  if (!digest) return std::unexpected(digest.error());
  auto found = pool_->read<sessionUser>(ctx, [&](Connection& c) -> Result<sessionUser> {
    auto rows = c.query(ctx,
                        "SELECT s.user_id, s.expires_at, " HAVREL_USER_COLUMNS
                        " FROM sessions AS s "
                        "LEFT JOIN users ON users.id = s.user_id WHERE s.token_sha256 = $1",
                        bytes(*digest));
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(ErrSessionNotFound);
    sessionUser found{.session = {.UserID = rows->text(0, 0), .ExpiresAt = rows->time(0, 1)},
                      .user = std::unexpected(ErrUserNotFound)};
    // Column 2 is users.id, a primary key and so never NULL in a real row; NULL here means the
    // LEFT JOIN found no user, and the ErrUserNotFound set above stands. A user that fails to
    // decode also ends up in found.user and leaves the session readable.
    if (!rows->isNull(0, 2)) found.user = userFromRow(box(), *rows, 0, 2);
    return found;
  });
  if (found && now() > found->session.ExpiresAt) return std::unexpected(ErrSessionNotFound);
  return found;
}

// An unknown token is not an error, so ending a session twice succeeds both times.
Result<void> postgresStore::DeleteSession(const core::Context& ctx, std::string_view token) {
  const auto digest = sql::tokenDigest(token, "postgres store");
  if (!digest) return std::unexpected(digest.error());
  return pool_->transaction<void>(ctx, [&](Connection& c) -> Result<void> {
    auto deleted = c.query(ctx, "DELETE FROM sessions WHERE token_sha256 = $1", bytes(*digest));
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
}

// Ends the user's sessions except the one of `keepToken`. The exception applies within this user's
// rows, so a token of somebody else's session spares nothing here.
Result<int64_t> postgresStore::DeleteSessionsByUser(const core::Context& ctx,
                                                    std::string_view userID,
                                                    std::string_view keepToken) {
  const auto keep = sql::tokenDigest(keepToken, "postgres store");
  if (!keep) return std::unexpected(keep.error());
  return pool_->transaction<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    auto deleted = c.query(ctx, "DELETE FROM sessions WHERE user_id = $1 AND token_sha256 != $2",
                           userID, bytes(*keep));
    if (!deleted) return std::unexpected(deleted.error());
    // Counts deleted rows, including sessions that had expired but were not yet swept.
    return deleted->affected();
  });
}

// Deletes at most `limit` rows per call, which keeps each transaction short. With 250 expired
// sessions, a limit of 100 and no other sweeper, successive calls return 100, 100 and 50. A
// smaller result can also mean that another instance holds the remaining rows, so it does not
// prove that none are left.
Result<int64_t> postgresStore::DeleteExpiredSessions(const core::Context& ctx, int64_t limit) {
  return pool_->transaction<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    // Rows another instance's sweep holds are left to it.
    auto deleted = c.query(ctx,
                           "DELETE FROM sessions WHERE token_sha256 IN (SELECT token_sha256 "
                           "FROM sessions WHERE expires_at < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
                           now(), limit);
    if (!deleted) return std::unexpected(deleted.error());
    return deleted->affected();
  });
}

}  // namespace havrel::store
