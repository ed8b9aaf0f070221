// The durable stores with a secret key: TOTP secrets sealed on disk and open on read, bound to
// their user, brought over from the clear at the first open with a key, and a store refusing to
// open with another key or none; on PostgreSQL the pending records sealed as well.
#include "store/sealed_secrets.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "crypto/secret_box.h"
#include "store/postgres_pending.h"
#include "store/postgres_store.h"
#include "store/sqlite_store.h"
#include "support/postgres.h"

namespace havrel::store {
namespace {

namespace fs = std::filesystem;

// The tests search whole database files and dumps for this exact text, so it has to be long and
// distinctive enough not to turn up there by chance.
constexpr const char* kTOTPSecret = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";

// The same seed gives the same key in a new box, which is how a test reopens a database with "the
// same key". Seed 1 gives the bytes 1, 4, 7 and so on, seed 2 gives 2, 5, 8, so the two keys
// differ in every byte.
std::shared_ptr<const crypto::SecretBox> keyOf(uint8_t seed) {
  std::array<uint8_t, crypto::kSecretKeySize> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 3 * i);
  return std::make_shared<const crypto::SecretBox>(crypto::SecretBox::create(key).value());
}

// A SQLite file of the test's own, read and changed behind the store's back with plain SQLite.
class SQLiteSealing {
 public:
  static constexpr const char* kName = "SQLite";
  static std::optional<std::string> skipReason() { return std::nullopt; }

  // Only picks a path; a random UUID in it keeps tests running at the same time off each other's
  // file.
  SQLiteSealing() {
    path_ = fs::temp_directory_path() /
            ("havrel-sealed-" + core::Uuid::newV4().value().toString() + ".db");
  }
  ~SQLiteSealing() {
    // The non-throwing form of remove is needed in a destructor.
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix, ignored);
  }

  // Can be called again with another box or none: the path stays the same, so each open finds what
  // the earlier ones left.
  Result<std::shared_ptr<Store>> open(std::shared_ptr<const crypto::SecretBox> box) {
    auto opened = OpenSQLiteStore(path_.string(), {.secrets = std::move(box)});
    if (!opened) return std::unexpected(opened.error());
    return *opened;
  }
  // Every byte a copy of the database's files would hold.
  std::string copy() const {
    std::string all;
    // While a store is open, committed pages may still be in the write-ahead log and not yet in
    // the main file, so reading the main file alone could miss a secret. A file that does not
    // exist adds nothing.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(path_.string() + suffix, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // Returns the column as it stands on disk, without opening it; empty when there is no such user
  // or the column is NULL.
  std::string storedSecret(const std::string& id) {
    std::string out;
    run("SELECT mfa_totp_secret FROM users WHERE id = '" + id + "'", &out);
    return out;
  }
  void setStoredSecret(const std::string& id, const std::string& value) {
    run("UPDATE users SET mfa_totp_secret = '" + value + "' WHERE id = '" + id + "'", nullptr);
  }
  // Leaves the sealed secrets in place, so the next open has only those to judge a key by.
  void forgetKeyCheck() { run("DELETE FROM secret_key_checks", nullptr); }

 private:
  // Runs `sql` (ids and sealed values need no quoting) and keeps the first column of its row.
  void run(const std::string& sql, std::string* out) {
    sqlite3* db = nullptr;
    // ASSERT_EQ needs a function returning void, which is why the result comes back through `out`.
    // A failure here ends only this function; the caller goes on with an empty string.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Called once per row, so a later row would overwrite an earlier one. An SQL NULL arrives as a
    // null pointer and leaves the target as it was; returning 0 lets the statement go on.
    auto keep = [](void* target, int, char** values, char**) {
      if (target != nullptr && values[0] != nullptr) *static_cast<std::string*>(target) = values[0];
      return 0;
    };
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), keep, out, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  fs::path path_;
};

// A schema of the test server, read and changed behind the store's back on a connection of its
// own.
class PostgresSealing {
 public:
  static constexpr const char* kName = "Postgres";
  static std::optional<std::string> skipReason() { return pgtest::postgresSkipReason(); }

  Result<std::shared_ptr<Store>> open(std::shared_ptr<const crypto::SecretBox> box) {
    // The schema is created at the first open only; later opens must find the rows of the earlier
    // ones to test a change of key.
    if (!created_) {
      if (auto ok = schema_.create(); !ok) return std::unexpected(ok.error());
      created_ = true;
    }
    auto opened = OpenPostgresStore(schema_.uri(), {.secrets = std::move(box)});
    if (!opened) return std::unexpected(opened.error());
    // Shares ownership of the pool, so it stays usable after the caller drops the store. A refused
    // open returns before this and leaves the previous pool in place.
    pool_ = (*opened)->pool();
    return *opened;
  }
  // What a dump of the users would hold.
  std::string copy() { return dump("SELECT u::text FROM users u"); }
  // What a dump of the pending records would hold.
  std::string pendingCopy() { return dump("SELECT p::text FROM havrel_pending p"); }
  // The id is bound as $1, and an unknown id gives an empty string.
  std::string storedSecret(const std::string& id) {
    const auto got = rows("SELECT mfa_totp_secret FROM users WHERE id = $1", id);
    return got.empty() ? "" : got[0];
  }
  void setStoredSecret(const std::string& id, const std::string& value) {
    rows("UPDATE users SET mfa_totp_secret = $2 WHERE id = $1", id, value);
  }
  void forgetKeyCheck() { rows("DELETE FROM secret_key_checks"); }
  std::shared_ptr<pg::Pool> pool() const { return pool_; }

 private:
  std::string dump(const char* sql) {
    std::string all;
    // The newline keeps a search from matching text that runs from the end of one row into the
    // next.
    for (const auto& row : rows(sql)) all += row + "\n";
    return all;
  }

  // The first column of what `sql` (a literal) answers in the test's schema.
  template <class... Values>
  std::vector<std::string> rows(const char* sql, const Values&... values) {
    const core::Context ctx = core::Context::background();
    std::vector<std::string> out;
    // The false makes the setting last for the session and not just for this statement's
    // transaction, so the query below finds the test schema's tables by their bare names.
    auto set =
        schema_.admin().query(ctx, "SELECT set_config('search_path', $1, false)", schema_.name());
    EXPECT_TRUE(set.has_value());
    auto result = schema_.admin().query(ctx, sql, values...);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    // EXPECT_TRUE does not stop the function, so the loop checks `result` itself before using it.
    // An UPDATE or DELETE without RETURNING answers no rows and gives an empty vector.
    for (int i = 0; result && i < result->size(); ++i) out.push_back(result->text(i, 0));
    return out;
  }

  pgtest::TestSchema schema_;
  bool created_ = false;
  std::shared_ptr<pg::Pool> pool_;
};

// Runs each test once per database. `Sealing` supplies the opening of the store and the access
// behind its back, so the tests name no database and a further one needs only a class with the
// same members.
template <class Sealing>
class SealedSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = Sealing::skipReason()) GTEST_SKIP() << *why;
  }

  // For opens that should succeed: a refusal fails the test and returns null, so callers assert
  // the pointer before using it. Tests that expect a refusal call sealing_.open() and look at the
  // error.
  std::shared_ptr<Store> open(std::shared_ptr<const crypto::SecretBox> box) {
    auto opened = sealing_.open(std::move(box));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened.value_or(nullptr);
  }
  // CreateUser fills in the ID of the user it is given, so the copy returned here can be used to
  // look the row up.
  User createWithSecret(Store& st, const std::string& name) {
    User u{.Name = name, .Email = name + "@example.com"};
    u.MFATOTPSecret = kTOTPSecret;
    u.MFAEnabled = true;
    EXPECT_TRUE(st.CreateUser(ctx_, u).has_value());
    return u;
  }

  Sealing sealing_;
  const core::Context ctx_ = core::Context::background();
};

// Puts the database's name in the test names where GoogleTest would otherwise put the index of the
// type.
struct SealingNames {
  template <class Sealing>
  static std::string GetName(int) {
    return Sealing::kName;
  }
};
using Sealings = ::testing::Types<SQLiteSealing, PostgresSealing>;
TYPED_TEST_SUITE(SealedSecretsTest, Sealings, SealingNames);

TYPED_TEST(SealedSecretsTest, SecretsAreSealedOnDiskAndClearOnEveryRead) {
  auto st = this->open(keyOf(1));
  ASSERT_TRUE(st);
  User u = this->createWithSecret(*st, "alice");
  u.Name = "alicia";
  // The update writes the row a second time, so the checks below cover a secret sealed by
  // UpdateUser and not only by CreateUser.
  ASSERT_TRUE(st->UpdateUser(this->ctx_, u).has_value());
  // The expiry lies in the year 2096, so the session is still live when it is read below.
  ASSERT_TRUE(st->CreateSession(this->ctx_, "token", u.ID, core::Time::fromUnix(4'000'000'000))
                  .has_value());

  // Each lookup that returns a user is tried, by ID, name, email, list and session, as one that
  // skipped the unsealing would hand out the sealed text.
  EXPECT_EQ(st->GetUserByID(this->ctx_, u.ID).value().MFATOTPSecret, kTOTPSecret);
  EXPECT_EQ(st->GetUserByName(this->ctx_, "alicia").value().MFATOTPSecret, kTOTPSecret);
  EXPECT_EQ(st->GetUserByEmail(this->ctx_, u.Email).value().MFATOTPSecret, kTOTPSecret);
  EXPECT_EQ(st->ListUsers(this->ctx_).value().at(0).MFATOTPSecret, kTOTPSecret);
  EXPECT_EQ(st->GetSessionUser(this->ctx_, "token").value().user.value().MFATOTPSecret,
            kTOTPSecret);
  EXPECT_TRUE(crypto::isSealed(this->sealing_.storedSecret(u.ID)));
  EXPECT_EQ(this->sealing_.copy().find(kTOTPSecret), std::string::npos);
}

TYPED_TEST(SealedSecretsTest, ASealedSecretMovedToAnotherUserDoesNotOpen) {
  auto st = this->open(keyOf(1));
  ASSERT_TRUE(st);
  const User alice = this->createWithSecret(*st, "alice");
  const User bob = this->createWithSecret(*st, "bob");
  // Both rows were sealed under the same key, so only the binding to the user can make the moved
  // value fail.
  this->sealing_.setStoredSecret(bob.ID, this->sealing_.storedSecret(alice.ID));
  const auto read = st->GetUserByID(this->ctx_, bob.ID);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(core::Is(read.error(), ErrWrongSecretKey)) << read.error().message();
  // Alice's own row still opens, which shows that the key is right and that the copied value
  // itself was intact.
  EXPECT_EQ(st->GetUserByID(this->ctx_, alice.ID).value().MFATOTPSecret, kTOTPSecret);
}

TYPED_TEST(SealedSecretsTest, ClearSecretsAreSealedAtTheFirstOpenWithAKeyAndNeedItFromThenOn) {
  std::string id;
  {
    auto clear = this->open(nullptr);
    ASSERT_TRUE(clear);
    id = this->createWithSecret(*clear, "alice").ID;
    // A user without a secret has to come through the first open with a key as well.
    User without{.Name = "nobody", .Email = "nobody@example.com"};
    ASSERT_TRUE(clear->CreateUser(this->ctx_, without).has_value());
    // Confirms the starting point: without a key the secret really is stored in the clear, or the
    // sealing checked next would prove nothing.
    EXPECT_EQ(this->sealing_.storedSecret(id), kTOTPSecret);
  }
  {
    auto sealed = this->open(keyOf(1));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->GetUserByID(this->ctx_, id).value().MFATOTPSecret, kTOTPSecret);
    EXPECT_TRUE(crypto::isSealed(this->sealing_.storedSecret(id)));
    // Checking the column is not enough for SQLite, where the old bytes of a rewritten row can
    // linger in free pages or the write-ahead log; the clear text must be gone from the files as a
    // whole.
    EXPECT_EQ(this->sealing_.copy().find(kTOTPSecret), std::string::npos);
  }
  struct Case {
    const char* name;
    std::shared_ptr<const crypto::SecretBox> box;
    // Null means that the open must succeed; otherwise the error whose text the refusal must
    // contain.
    const core::Error* refusal;
  };
  // The right key comes last, so its success also shows that the two refused opens left the data
  // readable.
  const Case cases[] = {
      {"no key", nullptr, &ErrSecretKeyRequired},
      {"another key", keyOf(2), &ErrWrongSecretKey},
      {"the key", keyOf(1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = this->sealing_.open(c.box);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ((*opened)->GetUserByID(this->ctx_, id).value().MFATOTPSecret, kTOTPSecret);
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message().find(c.refusal->message()), std::string::npos)
        << opened.error().message();
  }
}

// Secrets sealed before the check value was kept (its row removed here) are what a key is
// checked against.
TYPED_TEST(SealedSecretsTest, WithoutACheckValueTheSealedSecretsCheckTheKey) {
  {
    auto st = this->open(keyOf(1));
    ASSERT_TRUE(st);
    this->createWithSecret(*st, "alice");
  }
  this->sealing_.forgetKeyCheck();
  // Key 2 was never used on this database, and with the check row gone only alice's sealed secret
  // can show that it is wrong.
  auto other = this->sealing_.open(keyOf(2));
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().message().find(ErrWrongSecretKey.message()), std::string::npos);
}

class SealedPendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = PostgresSealing::skipReason()) GTEST_SKIP() << *why;
    // The store is dropped at once; what the tests need from it is the schema it set up and the
    // pool that sealing_ keeps.
    ASSERT_TRUE(sealing_.open(keyOf(1)).has_value());
  }
  // Each call wraps the same database table with the given box, so two results with different keys
  // look at the same records.
  std::shared_ptr<PendingTables> tables(std::shared_ptr<const crypto::SecretBox> box) {
    auto opened = OpenPostgresPendingTables(sealing_.pool(), core::systemClock());
    EXPECT_TRUE(opened.has_value());
    return SealPendingTables(*opened, std::move(box));
  }
  Result<std::optional<PendingRecord>> put(PendingTables& t, const std::string& key,
                                           const std::string& value) {
    return t.Update(
        ctx_, "mfa challenges", key,
        [&](std::optional<PendingRecord>& r) -> Result<PendingAction> {
          // Replaces whatever record was there, with an expiry far enough ahead that it cannot run
          // out during a test.
          r = PendingRecord{.value = value,
                            .owner = "user-1",
                            .expiresAt = core::systemClock()->now() + std::chrono::minutes(5)};
          return PendingAction::kPut;
        },
        100);
  }

  PostgresSealing sealing_;
  const core::Context ctx_ = core::Context::background();
};

TEST_F(SealedPendingTest, RecordsAreSealedInTheDatabaseAndClearToTheirReaders) {
  auto sealed = tables(keyOf(1));
  const std::string value = std::string(R"({"totpSecret":")") + kTOTPSecret + R"("})";
  // The record that Update returns is the clear one, although what it stored is sealed.
  ASSERT_EQ(put(*sealed, "token-1", value).value()->value, value);
  EXPECT_EQ(sealing_.pendingCopy().find(kTOTPSecret), std::string::npos);
  EXPECT_EQ(sealed->Get(ctx_, "mfa challenges", "token-1").value()->value, value);

  // An update is shown the clear record and stores what it leaves sealed again.
  auto updated = sealed->Update(
      ctx_, "mfa challenges", "token-1",
      [&](std::optional<PendingRecord>& r) -> Result<PendingAction> {
        EXPECT_EQ(r.value().value, value);
        // The added space makes the new value differ from the first, so the Take at the end can
        // tell that this update was stored.
        r->value += " ";
        return PendingAction::kPut;
      },
      100);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(sealing_.pendingCopy().find(kTOTPSecret), std::string::npos);

  // Under another key nothing reads; the right one takes it.
  auto other = tables(keyOf(2));
  // The wrong key gives an error, not an empty optional, and the record stays for the Take below.
  EXPECT_FALSE(other->Get(ctx_, "mfa challenges", "token-1").has_value());
  EXPECT_EQ(sealed->Take(ctx_, "mfa challenges", "token-1").value()->value, value + " ");
}

}  // namespace
}  // namespace havrel::store
