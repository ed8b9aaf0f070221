// The Store contract, users and sessions: every test runs against each Store implementation.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "store/store_contract_fixture.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

using Strings = std::vector<std::string>;

// Adds no state of its own: the store, the context, the clock that tests move by hand, create()
// and expectConsistent() come from the shared fixture. They are reached through this-> because the
// base class depends on the template parameter. Each test below runs once for every type in
// StoreTypes, so an expectation written here binds every implementation, not just one.
template <class Factory>
class StoreContractUserTest : public StoreContractTest<Factory> {};
// Has to come before the first TYPED_TEST of the suite, because those tests are instantiated from
// the type list bound here.
TYPED_TEST_SUITE(StoreContractUserTest, StoreTypes, StoreTypeNames);

// Same base as the user suite, under a second name, so gtest reports and filters the session tests
// separately.
template <class Factory>
class StoreContractSessionTest : public StoreContractTest<Factory> {};
TYPED_TEST_SUITE(StoreContractSessionTest, StoreTypes, StoreTypeNames);

// Generated IDs are lower-case hexadecimal, so this gives an ID that differs only in case.
std::string upper(std::string s) {
  // The detour through unsigned char is needed because std::toupper is undefined for negative
  // values, which a plain char can hold. Digits and hyphens come back unchanged.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// CreateUser takes the caller's record by reference and writes the stored values back into it. The
// test therefore checks that record field by field first, and then compares the whole of it with a
// fresh read.
TYPED_TEST(StoreContractUserTest, CreateStoresNormalisedValuesAndWritesThemBack) {
  User user;
  user.Name = "  Alice\t";
  user.Email = " Alice@Example.COM ";
  user.Role = " Admin ";
  // Contradicts the role on purpose. The level is derived from the role, so " Admin " becomes
  // "admin" and LevelUser gives way to LevelAdmin.
  user.Level = LevelUser;
  // Groups are trimmed, blanks dropped and duplicates merged after trimming, which leaves one
  // "Admin". Unlike the role, a group keeps its capital letter.
  user.Groups = {" Admin", "Admin", ""};
  // A create turns this into true. An account that should be inactive has to be created first and
  // then updated.
  user.Active = false;
  user.PasswordHash = "$2a$10$hash";
  ASSERT_TRUE(this->store_->CreateUser(this->ctx_, user).has_value());

  // Both identifiers were left empty, so the store made them. They must be separate values,
  // because one names the account and the other can be renewed while the ID stays.
  EXPECT_TRUE(isCanonicalV4(user.ID)) << user.ID;
  EXPECT_TRUE(isCanonicalV4(user.ProxyUUID)) << user.ProxyUUID;
  EXPECT_NE(user.ID, user.ProxyUUID);
  EXPECT_EQ(user.Name, "Alice");
  EXPECT_EQ(user.Email, "alice@example.com");
  EXPECT_EQ(user.Role, "admin");
  EXPECT_EQ(user.Level, LevelAdmin);
  EXPECT_EQ(user.Groups, Strings{"Admin"});
  EXPECT_TRUE(user.Active);
  EXPECT_EQ(user.PasswordHash, "$2a$10$hash");
  EXPECT_EQ(user.CreatedAt, kStart);
  EXPECT_EQ(user.UpdatedAt, kStart);

  // Comparing whole records catches a field that was normalised for the caller but stored raw, or
  // the reverse.
  const auto stored = this->store_->GetUserByID(this->ctx_, user.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, user);
  this->expectConsistent();
}

// Identifiers that the caller fills in are kept instead of generated, and the proxy UUID's expiry
// is stored beside them.
TYPED_TEST(StoreContractUserTest, CreateKeepsCallerGivenIdentifiers) {
  User user;
  user.ID = " custom-id ";  // stored exactly as given
  user.Name = "Alice";
  user.ProxyUUID = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  user.ProxyUUIDExpiresAt = kStart + core::Duration(720h);
  ASSERT_TRUE(this->store_->CreateUser(this->ctx_, user).has_value());
  EXPECT_EQ(user.ID, " custom-id ");
  EXPECT_EQ(user.ProxyUUID, "7d444840-9dc0-11d1-b245-5ffdce74fad2");
  EXPECT_EQ(user.ProxyUUIDExpiresAt, kStart + core::Duration(720h));

  // The trimmed form finds nothing, which shows that neither the create nor the look-up trims an
  // ID, although both trim names.
  EXPECT_FALSE(this->store_->GetUserByID(this->ctx_, "custom-id").has_value());
  const auto stored = this->store_->GetUserByID(this->ctx_, " custom-id ");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, user);
}

// A default-constructed core::Time means "unset", and each of the two times is filled from the
// clock independently of the other.
TYPED_TEST(StoreContractUserTest, CreateFillsOnlyUnsetTimes) {
  const core::Time created = kStart - core::Duration(48h);
  const core::Time updated = kStart - core::Duration(24h);
  struct Case {
    const char* name;
    core::Time createdAt;
    core::Time updatedAt;
    core::Time wantCreated;
    core::Time wantUpdated;
  };
  // The store does not put the two times in order: with only the update time given, CreatedAt
  // becomes kStart while UpdatedAt stays 24 hours before it.
  const Case cases[] = {
      {"both unset", {}, {}, kStart, kStart},
      {"created given", created, {}, created, kStart},
      {"updated given", {}, updated, kStart, updated},
      {"both given", created, updated, created, updated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    // All four users stay in the store together, so each needs its own name, and the case name
    // serves as one.
    user.Name = c.name;
    user.CreatedAt = c.createdAt;
    user.UpdatedAt = c.updatedAt;
    ASSERT_TRUE(this->store_->CreateUser(this->ctx_, user).has_value());
    EXPECT_EQ(user.CreatedAt, c.wantCreated);
    EXPECT_EQ(user.UpdatedAt, c.wantUpdated);
    const auto stored = this->store_->GetUserByID(this->ctx_, user.ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->CreatedAt, c.wantCreated);
    EXPECT_EQ(stored->UpdatedAt, c.wantUpdated);
  }
}

// Each refused create must leave the user list and the indexes as they were. The three users made
// first supply the names, the e-mail address and the ID that the cases clash with.
TYPED_TEST(StoreContractUserTest, CreateRefusesAndStoresNothing) {
  const User alice = this->create("Alice", "alice@example.com");
  this->create("Bob", "");
  this->create("\u00B5ser \u03A3\u039F\u03A6\u039F\u03A3", "");  // micro sign, capital sigmas
  // Taken once before the cases; every failed create is compared with this same snapshot, so a
  // change made by one case cannot become the baseline of the next.
  const auto before = this->store_->ListUsers(this->ctx_);
  ASSERT_TRUE(before.has_value());

  struct Case {
    const char* what;
    std::string id;
    const char* name;
    const char* email;
    const core::Error* want;  // null: the plain error below
  };
  // Most cases break one rule at a time; "stored ID", for instance, has a free name and a free
  // e-mail. The one that clashes on both name and e-mail fixes the order: a create reports the
  // e-mail first, whereas UpdateUser reports the name first.
  const Case cases[] = {
      {"blank name", "", "   ", "new@example.com", &ErrInvalidName},
      {"Unicode blank name", "", "\u00A0\u2003", "new@example.com", &ErrInvalidName},
      {"name in other case", "", "alice", "new@example.com", &ErrNameExists},
      {"padded upper-case name", "", " ALICE ", "", &ErrNameExists},
      {"name of user without e-mail", "", "bob", "", &ErrNameExists},
      // Equal under case folding though their lower-case forms differ: Greek mu, final sigma.
      {"name equal under folding", "", "\u03BCser \u03C3\u03BF\u03C6\u03BF\u03C2", "",
       &ErrNameExists},
      {"e-mail in other case", "", "Carol", " ALICE@example.com ", &ErrEmailExists},
      {"e-mail is checked before name", "", "alice", "alice@example.com", &ErrEmailExists},
      {"stored ID", alice.ID, "Carol", "carol@example.com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    User user;
    user.ID = c.id;
    user.Name = c.name;
    user.Email = c.email;
    const auto created = this->store_->CreateUser(this->ctx_, user);
    ASSERT_FALSE(created.has_value());
    if (c.want != nullptr) {
      EXPECT_TRUE(core::Is(created.error(), *c.want)) << created.error().message();
    } else {
      // There is no error constant to compare with here, so the text itself is part of the
      // contract and rewording it fails this test.
      EXPECT_EQ(created.error().message(), "user id already exists");
    }
    EXPECT_EQ(this->store_->ListUsers(this->ctx_).value(), *before);
    this->expectConsistent();
  }
  EXPECT_FALSE(this->store_->GetUserByName(this->ctx_, "Carol").has_value());
  EXPECT_FALSE(this->store_->GetUserByEmail(this->ctx_, "new@example.com").has_value());
}

// The role, level and groups are normalised before the name clash is found, and the caller's
// record keeps those values although nothing was stored. The ID stays empty, so a caller can't
// mistake the record for a created one.
TYPED_TEST(StoreContractUserTest, FailedCreateStillNormalisesCallersRole) {
  this->create("Alice", "");
  User user;
  user.Name = "alice";
  user.Role = " ReadOnly ";
  user.Groups = {" x ", "x"};
  ASSERT_FALSE(this->store_->CreateUser(this->ctx_, user).has_value());
  EXPECT_EQ(user.Role, "readonly");
  EXPECT_EQ(user.Level, LevelUser);
  EXPECT_EQ(user.Groups, Strings{"x"});
  EXPECT_TRUE(user.ID.empty());
}

// An e-mail of blanks is trimmed to the empty string, and an empty e-mail takes no part in the
// uniqueness check. Looking up "" must then report no user instead of picking one of the two.
TYPED_TEST(StoreContractUserTest, UsersWithoutEmailDoNotCollide) {
  const User a = this->create("A", "");
  const User b = this->create("B", "   ");
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(b.Email, "");
  EXPECT_TRUE(core::Is(this->store_->GetUserByEmail(this->ctx_, "").error(), ErrUserNotFound));
  this->expectConsistent();
}

// Each key has its own matching rule: an ID is compared exactly, an e-mail is lower-cased but not
// trimmed, and a name is trimmed and compared without regard to case.
TYPED_TEST(StoreContractUserTest, LookupsMatchTheWayKeysAreNormalised) {
  // The non-ASCII first letter matters: a store that folds only A to Z would pass with "Alice" and
  // fail here.
  const User alice = this->create(" Älice ", " Älice@Example.COM ");
  ASSERT_EQ(alice.Email, "älice@example.com");
  ASSERT_EQ(alice.Name, "Älice");

  enum By { kID, kEmail, kName };
  struct Case {
    By by;
    std::string query;
    bool found;
  };
  const Case cases[] = {
      {kEmail, "älice@example.com", true},
      {kEmail, "ÄLICE@EXAMPLE.COM", true},    // lower-cased on look-up
      {kEmail, " älice@example.com", false},  // but not trimmed
      {kEmail, "älice@example.com\t", false},
      {kEmail, "alice@example.com", false},
      {kName, "Älice", true},
      {kName, " äLICE\t", true},  // trimmed and matched ignoring case
      {kName, "\u3000ÄLICE", true},
      {kName, "alice", false},
      {kName, "Älic", false},
      {kName, "", false},
      {kName, "   ", false},
      {kID, alice.ID, true},
      {kID, " " + alice.ID, false},  // exact
      {kID, upper(alice.ID), false},
      {kID, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "by " << c.by << " \"" << c.query << "\"");
    // Only the look-up chosen by the case runs. The conditional compiles because the three return
    // the same type, which also lets the checks below be shared.
    const auto got = c.by == kID      ? this->store_->GetUserByID(this->ctx_, c.query)
                     : c.by == kEmail ? this->store_->GetUserByEmail(this->ctx_, c.query)
                                      : this->store_->GetUserByName(this->ctx_, c.query);
    if (c.found) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->ID, alice.ID);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(core::Is(got.error(), ErrUserNotFound));
    }
  }
}

// An update replaces the whole record, not just the fields that differ, so the test changes nearly
// every one and then checks that the name and e-mail indexes followed.
TYPED_TEST(StoreContractUserTest, UpdateReplacesEveryCallerFieldAndMovesTheIndexes) {
  User user = this->create("Alice", "alice@example.com");
  const core::Time created = user.CreatedAt;
  // Without this step the new UpdatedAt would equal the creation time, and the test could not tell
  // a refreshed value from one left alone.
  this->clock_->advance(1h);

  user.Name = " Alicia ";
  user.Email = " ALICIA@example.com";
  user.Role = "operator";
  // Again at odds with the role: "operator" yields LevelOperator, whatever level the caller
  // passes.
  user.Level = LevelAdmin;
  user.Groups = {"Ops", " Ops"};
  user.Permissions = {"admin.users.read"};
  user.EmailVerified = true;
  user.PasswordHash = "new-hash";
  user.MFATOTPSecret = "SECRET";
  user.MFAEnabled = true;
  user.MFASecretIssuedAt = kStart + core::Duration(1min);
  user.MFAConfirmedAt = kStart + core::Duration(2min);
  user.MFALastStep = 59'999'999;
  user.Active = false;
  // Text that is not a UUID at all is accepted and stored as given.
  user.ProxyUUID = "renewed";
  user.ProxyUUIDExpiresAt = kStart + core::Duration(24h);
  // Unset times are treated differently on an update: CreatedAt falls back to the stored value,
  // while UpdatedAt is taken from the clock, here kStart plus one hour.
  user.CreatedAt = {};
  user.UpdatedAt = {};
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, user).has_value());

  EXPECT_EQ(user.Name, "Alicia");
  EXPECT_EQ(user.Email, "alicia@example.com");
  EXPECT_EQ(user.Role, "operator");
  EXPECT_EQ(user.Level, LevelOperator);
  EXPECT_EQ(user.Groups, Strings{"Ops"});
  EXPECT_EQ(user.CreatedAt, created);  // unset by the caller, so kept
  EXPECT_EQ(user.UpdatedAt, kStart + core::Duration(1h));
  const auto stored = this->store_->GetUserByID(this->ctx_, user.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, user);

  // Old keys must leave both indexes in the same update that adds the new ones; otherwise "Alice"
  // would still lead to this user and the name could not be used again.
  EXPECT_FALSE(this->store_->GetUserByName(this->ctx_, "Alice").has_value());
  EXPECT_FALSE(this->store_->GetUserByEmail(this->ctx_, "alice@example.com").has_value());
  EXPECT_EQ(this->store_->GetUserByName(this->ctx_, "alicia").value().ID, user.ID);
  EXPECT_EQ(this->store_->GetUserByEmail(this->ctx_, "alicia@example.com").value().ID, user.ID);
  // The old name and e-mail are free again.
  this->create("alice", "alice@example.com");
  this->expectConsistent();
}

// Separates a time that the caller left as read from one that was cleared. The first is written
// back as it stands, and only the second makes the store choose.
TYPED_TEST(StoreContractUserTest, UpdateTakesCallerTimesOnlyWhenSet) {
  const User original = this->create("Alice", "");
  this->clock_->advance(1h);
  const core::Time given = kStart - core::Duration(72h);
  struct Case {
    const char* what;
    std::optional<core::Time> createdAt;  // nullopt: leave what the store returned
    std::optional<core::Time> updatedAt;
    core::Time wantCreated;
    core::Time wantUpdated;
  };
  const Case cases[] = {
      // A record read from the store and passed back carries its old UpdatedAt, which remains.
      {"unchanged copy", std::nullopt, std::nullopt, kStart, kStart},
      {"both unset", core::Time{}, core::Time{}, kStart, kStart + core::Duration(1h)},
      {"both given", given, given, given, given},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Start every case from the record as first created.
    User reset = original;
    // Every successful update raises the stored version, so the record kept from the first create
    // is out of date by the second case. Taking the current version lets the reset through;
    // without it the update would fail with ErrUserChanged.
    reset.Version = this->store_->GetUserByID(this->ctx_, original.ID).value().Version;
    ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, reset).has_value());
    User user = this->store_->GetUserByID(this->ctx_, original.ID).value();
    // nullopt skips the assignment, so the field keeps what was read. An engaged but
    // default-constructed time overwrites it with "unset".
    if (c.createdAt) user.CreatedAt = *c.createdAt;
    if (c.updatedAt) user.UpdatedAt = *c.updatedAt;
    ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, user).has_value());
    EXPECT_EQ(user.CreatedAt, c.wantCreated);
    EXPECT_EQ(user.UpdatedAt, c.wantUpdated);
    const auto stored = this->store_->GetUserByID(this->ctx_, original.ID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->CreatedAt, c.wantCreated);
    EXPECT_EQ(stored->UpdatedAt, c.wantUpdated);
  }
}

// No case may alter the store, including the fields that were valid in themselves. Two users are
// needed so that Alice can run into Bob's name and e-mail.
TYPED_TEST(StoreContractUserTest, FailedUpdateLeavesTheStoreAsItWas) {
  const User alice = this->create("Alice", "alice@example.com");
  const User bob = this->create("Bob", "bob@example.com");
  const auto before = this->store_->ListUsers(this->ctx_);
  ASSERT_TRUE(before.has_value());

  struct Case {
    const char* what;
    std::string id;
    const char* name;
    const char* email;
    const core::Error* want;
  };
  // The cases also fix the order of the checks. An unknown ID is reported even though the name
  // "Alice" is taken, so the ID comes first; " BOB " with Bob's e-mail reports the name, so the
  // name comes before the e-mail.
  const Case cases[] = {
      {"unknown ID", "no-such-id", "Alice", "alice@example.com", &ErrUserNotFound},
      {"ID differing in case", upper(alice.ID), "Alice", "", &ErrUserNotFound},
      {"blank name", alice.ID, " \t ", "alice@example.com", &ErrInvalidName},
      {"name of another user", alice.ID, "bob", "alice@example.com", &ErrNameExists},
      {"name is checked before e-mail", alice.ID, " BOB ", "bob@example.com", &ErrNameExists},
      {"new name, e-mail of another user", alice.ID, "Carol", " BOB@example.com ", &ErrEmailExists},
      {"same name, e-mail of another user", alice.ID, "Alice", "bob@example.com", &ErrEmailExists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from Alice's record brings a current version each time, since no earlier case
    // succeeded. A failure is thus due to the listed reason and not to ErrUserChanged.
    User user = alice;
    user.ID = c.id;
    user.Name = c.name;
    user.Email = c.email;
    // A change that would be valid alone. If a store wrote it before finding the clash, the
    // comparison with the snapshot would show it.
    user.Role = "admin";
    const auto updated = this->store_->UpdateUser(this->ctx_, user);
    ASSERT_FALSE(updated.has_value());
    EXPECT_TRUE(core::Is(updated.error(), *c.want)) << updated.error().message();

    EXPECT_EQ(this->store_->ListUsers(this->ctx_).value(), *before);
    // The old name and the old e-mail still find the user; the new ones find nobody new.
    EXPECT_EQ(this->store_->GetUserByName(this->ctx_, "alice").value().ID, alice.ID);
    EXPECT_EQ(this->store_->GetUserByEmail(this->ctx_, "alice@example.com").value().ID, alice.ID);
    // An e-mail entry moved too early would lead to Alice here, although her update was refused.
    EXPECT_EQ(this->store_->GetUserByEmail(this->ctx_, "bob@example.com").value().ID, bob.ID);
    EXPECT_FALSE(this->store_->GetUserByName(this->ctx_, "Carol").has_value());
    this->expectConsistent();
  }
}

// The version guards against lost updates. It starts at 1, an update is accepted only when the
// caller's number equals the stored one, and a success raises it by one and writes it back to the
// caller.
TYPED_TEST(StoreContractUserTest, UpdateFromAStaleReadIsRefusedAndChangesNothing) {
  const User created = this->create("Alice", "alice@example.com");
  EXPECT_EQ(created.Version, 1);
  User first = this->store_->GetUserByID(this->ctx_, created.ID).value();
  User second = first;  // read at the same revision by someone else

  first.Active = false;
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, first).has_value());
  EXPECT_EQ(first.Version, 2);

  // The second reader changes fields that the first did not touch, and is refused all the same:
  // its copy still says Active is true, so storing it would undo the deactivation.
  second.Role = "operator";
  second.Name = "Alicia";
  const auto stale = this->store_->UpdateUser(this->ctx_, second);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(core::Is(stale.error(), ErrUserChanged)) << stale.error().message();
  const User stored = this->store_->GetUserByID(this->ctx_, created.ID).value();
  EXPECT_FALSE(stored.Active);
  EXPECT_EQ(stored.Role, created.Role);
  EXPECT_EQ(stored.Name, "Alice");
  EXPECT_EQ(stored.Version, 2);

  // Read again and re-applied, the change lands on top of the first one.
  User again = stored;
  again.Role = "operator";
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, again).has_value());
  const User last = this->store_->GetUserByID(this->ctx_, created.ID).value();
  EXPECT_FALSE(last.Active);
  EXPECT_EQ(last.Role, "operator");
  EXPECT_EQ(last.Version, 3);
  // The caller's record, version 3 included, matches the stored one, so it can be updated again
  // without another read.
  EXPECT_EQ(again, last);

  // A revision from the future is as stale as one from the past.
  User ahead = last;
  // The stored version is 3, so 7 fails only if the check is for equality; a check for "older than
  // stored" would let it through.
  ahead.Version = 7;
  EXPECT_TRUE(core::Is(this->store_->UpdateUser(this->ctx_, ahead).error(), ErrUserChanged));
  this->expectConsistent();
}

// Uniqueness is decided on the UUID's value, not its spelling: letter case, missing hyphens,
// braces, the URN prefix and surrounding blanks make no difference. Both creates and updates are
// held to this.
TYPED_TEST(StoreContractUserTest, NoTwoUsersShareAProxyUUIDInAnyOfItsForms) {
  User holder;
  holder.Name = "holder";
  holder.ProxyUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  ASSERT_TRUE(this->store_->CreateUser(this->ctx_, holder).has_value());
  const char* const forms[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",    "0F8FAD5BD9CB469FA16570867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",  "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
      "  0f8fad5b-d9cb-469f-a165-70867728950e ",
  };
  const User other = this->create("other", "other@example.com");
  int n = 0;
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    User copy;
    // A new name for each form leaves the proxy UUID as the only possible clash.
    copy.Name = "copy" + std::to_string(++n);
    copy.ProxyUUID = form;
    const auto created = this->store_->CreateUser(this->ctx_, copy);
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(core::Is(created.error(), ErrProxyUUIDExists)) << created.error().message();
    EXPECT_FALSE(this->store_->GetUserByName(this->ctx_, copy.Name).has_value());

    // Reads the other user afresh, so its version is current and its own UUID is the only thing
    // replaced.
    User moved = this->store_->GetUserByID(this->ctx_, other.ID).value();
    moved.ProxyUUID = form;
    const auto updated = this->store_->UpdateUser(this->ctx_, moved);
    ASSERT_FALSE(updated.has_value());
    EXPECT_TRUE(core::Is(updated.error(), ErrProxyUUIDExists)) << updated.error().message();
  }
  EXPECT_EQ(this->store_->GetUserByID(this->ctx_, other.ID).value().ProxyUUID, other.ProxyUUID);

  // Writing a user back with its own proxy UUID, in another form, is no clash.
  User same = this->store_->GetUserByID(this->ctx_, holder.ID).value();
  // The check has to leave out the record being written, or no user holding a UUID could ever be
  // updated.
  same.ProxyUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, same).has_value());

  // A renewed UUID frees the old one; a deleted user frees its own.
  same.ProxyUUID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, same).has_value());
  User taker;
  taker.Name = "taker";
  taker.ProxyUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Works only because the update just above released this UUID. The delete that follows releases
  // the renewed one in turn, and the last create claims it in its form without hyphens.
  ASSERT_TRUE(this->store_->CreateUser(this->ctx_, taker).has_value());
  ASSERT_TRUE(this->store_->DeleteUser(this->ctx_, holder.ID).has_value());
  User next;
  next.Name = "next";
  next.ProxyUUID = "7C9E6679742540DE944BE07FC1F90AE7";
  EXPECT_TRUE(this->store_->CreateUser(this->ctx_, next).has_value());
  this->expectConsistent();
}

// Old and new name fold to the same index key, so the user must not clash with itself. A store
// that added the new key and then removed the old one would drop the only entry, and the look-ups
// here would fail.
TYPED_TEST(StoreContractUserTest, RenameDifferingOnlyInCaseKeepsOneNameEntry) {
  User user = this->create("alice", "alice@example.com");
  user.Name = "ALICE";
  user.Email = "Alice@Example.com";
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, user).has_value());
  EXPECT_EQ(user.Name, "ALICE");
  EXPECT_EQ(this->store_->GetUserByName(this->ctx_, "alice").value().Name, "ALICE");
  EXPECT_EQ(this->store_->GetUserByEmail(this->ctx_, "alice@example.com").value().ID, user.ID);
  // The single remaining entry must still block others, whichever spelling they use.
  User other;
  other.Name = "Alice";
  EXPECT_TRUE(core::Is(this->store_->CreateUser(this->ctx_, other).error(), ErrNameExists));
  this->expectConsistent();
}

// Clearing an e-mail has to remove its index entry, not just blank the field; otherwise Bob could
// not take the address and a look-up would still lead to Alice.
TYPED_TEST(StoreContractUserTest, ClearingTheEmailFreesIt) {
  User alice = this->create("Alice", "shared@example.com");
  alice.Email = "  ";
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, alice).has_value());
  EXPECT_EQ(alice.Email, "");
  EXPECT_FALSE(this->store_->GetUserByEmail(this->ctx_, "shared@example.com").has_value());
  const User bob = this->create("Bob", "shared@example.com");
  EXPECT_EQ(this->store_->GetUserByEmail(this->ctx_, "shared@example.com").value().ID, bob.ID);
  this->expectConsistent();
}

TYPED_TEST(StoreContractUserTest, DeleteFreesNameAndEmailAndIgnoresUnknownIDs) {
  const User alice = this->create("Alice", "alice@example.com");
  const User bob = this->create("Bob", "");
  // Deleting what is not there counts as success, so a delete can be repeated. The list of two
  // afterwards shows that an unknown or empty ID matched nobody.
  EXPECT_TRUE(this->store_->DeleteUser(this->ctx_, "no-such-id").has_value());
  EXPECT_TRUE(this->store_->DeleteUser(this->ctx_, "").has_value());
  EXPECT_EQ(this->store_->ListUsers(this->ctx_).value().size(), 2u);

  ASSERT_TRUE(this->store_->DeleteUser(this->ctx_, alice.ID).has_value());
  // Bob has no e-mail, so this delete takes the path where there is no e-mail entry to remove.
  ASSERT_TRUE(this->store_->DeleteUser(this->ctx_, bob.ID).has_value());
  EXPECT_TRUE(core::Is(this->store_->GetUserByID(this->ctx_, alice.ID).error(), ErrUserNotFound));
  EXPECT_FALSE(this->store_->GetUserByName(this->ctx_, "alice").has_value());
  EXPECT_FALSE(this->store_->GetUserByEmail(this->ctx_, "alice@example.com").has_value());
  this->expectConsistent();

  const User again = this->create("ALICE", "alice@example.com");
  // Sessions outlive the user they name, as the GetSessionUser test shows, so a reused ID would
  // hand old sessions to the new account.
  EXPECT_NE(again.ID, alice.ID);
  this->create("bob", "");
  this->expectConsistent();
}

TYPED_TEST(StoreContractUserTest, ListUsersIsOldestFirstAndEmptyWhenEmpty) {
  // An empty store is a success with an empty list, not an error.
  const auto empty = this->store_->ListUsers(this->ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Users are created in an order that is neither oldest first nor newest first. Sorted by
  // CreatedAt, the offsets 0h, 1h, 2h and 3h belong to user3, user1, user2 and user0, so neither
  // insertion order nor its reverse passes.
  const core::Duration offsets[] = {3h, 1h, 2h, 0h};
  for (size_t i = 0; i < std::size(offsets); ++i) {
    User user;
    user.Name = "user" + std::to_string(i);
    user.CreatedAt = kStart + offsets[i];
    ASSERT_TRUE(this->store_->CreateUser(this->ctx_, user).has_value());
  }
  Strings names;
  const auto users = this->store_->ListUsers(this->ctx_);
  ASSERT_TRUE(users.has_value());
  for (const User& user : *users) names.push_back(user.Name);
  EXPECT_EQ(names, (Strings{"user3", "user1", "user2", "user0"}));
}

// Records passed in or handed out must share nothing with the store. A store that keeps records in
// memory and returned a view of its own would let callers change users without UpdateUser and its
// checks.
TYPED_TEST(StoreContractUserTest, CopiesAreIndependentOfTheStoreAndOfEachOther) {
  User mine;
  mine.Name = "Alice";
  mine.Groups = {"User"};
  ASSERT_TRUE(this->store_->CreateUser(this->ctx_, mine).has_value());
  mine.Groups.push_back("Admin");  // the caller's record after a create

  // Two different look-ups for the same user, so that a copy shared between the ID path and the
  // name path would show up as well.
  User first = this->store_->GetUserByID(this->ctx_, mine.ID).value();
  User second = this->store_->GetUserByName(this->ctx_, "alice").value();
  first.Groups.push_back("Admin");
  first.Permissions.push_back("*");
  first.Name = "Mallory";
  EXPECT_EQ(second.Groups, Strings{"User"});
  EXPECT_TRUE(second.Permissions.empty());

  std::vector<User> listed = this->store_->ListUsers(this->ctx_).value();
  ASSERT_EQ(listed.size(), 1u);
  // Changes only the returned list; the last read below must still find the group "User".
  listed[0].Groups.clear();

  const User stored = this->store_->GetUserByID(this->ctx_, mine.ID).value();
  EXPECT_EQ(stored.Groups, Strings{"User"});
  EXPECT_EQ(stored.Name, "Alice");
  EXPECT_EQ(stored, second);
}

// The end is inclusive: a session is live while the clock is at or before ExpiresAt, and gone one
// nanosecond later.
TYPED_TEST(StoreContractSessionTest, SessionIsValidUntilTheExactInstantOfExpiry) {
  const core::Time expiry = kStart + core::Duration(24h);
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "tok", "user-1", expiry).has_value());
  EXPECT_EQ(this->store_->GetSession(this->ctx_, "tok"), (sessionRecord{"user-1", expiry}));

  this->clock_->set(expiry);
  EXPECT_EQ(this->store_->GetSession(this->ctx_, "tok"), (sessionRecord{"user-1", expiry}));

  // The smallest step the clock is given here. A store that rounds the current time down to a
  // coarser unit would still find the session.
  this->clock_->advance(1ns);
  const auto expired = this->store_->GetSession(this->ctx_, "tok");
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(core::Is(expired.error(), ErrSessionNotFound));

  // Creating it again under the same token replaces the expired record.
  const core::Time later = expiry + core::Duration(1h);
  // Creating a session replaces any record under the same token, the user ID as well as the
  // expiry. The longer ID shows that the new value is not limited to the old one's size.
  ASSERT_TRUE(
      this->store_->CreateSession(this->ctx_, "tok", "a-much-longer-user-id", later).has_value());
  EXPECT_EQ(this->store_->GetSession(this->ctx_, "tok"),
            (sessionRecord{"a-much-longer-user-id", later}));
}

TYPED_TEST(StoreContractSessionTest, OnlyTheExactLiveTokenIsFound) {
  const core::Time expiry = kStart + core::Duration(1h);
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "tok", "user-1", expiry));
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "gone", "user-1", expiry));
  // An unset expiry does not mean "never expires": the create succeeds, but the session counts as
  // expired at once and is not found below.
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "no-expiry", "user-1", core::Time{}));
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "", "", expiry));  // nothing is validated
  ASSERT_TRUE(this->store_->DeleteSession(this->ctx_, "gone"));
  // Like deleting an unknown user, this succeeds without doing anything.
  EXPECT_TRUE(this->store_->DeleteSession(this->ctx_, "never-created"));

  EXPECT_EQ(this->store_->GetSession(this->ctx_, "tok"), (sessionRecord{"user-1", expiry}));
  EXPECT_EQ(this->store_->GetSession(this->ctx_, ""), (sessionRecord{"", expiry}));
  // Besides the deleted and the expired token, these are near misses of "tok": other case, a
  // prefix, a trailing blank, and the token run together with its user ID. Matching by prefix or
  // trimming the token would wrongly find some of them.
  for (const char* token :
       {"gone", "no-expiry", "never-created", "TOK", "to", "tok ", "tokuser-1"}) {
    SCOPED_TRACE(token);
    const auto got = this->store_->GetSession(this->ctx_, token);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(core::Is(got.error(), ErrSessionNotFound));
  }
}

// The session and its user in one call: the same answers as GetSession then GetUserByID, the
// user's absence reported beside the session it belongs to.
TYPED_TEST(StoreContractSessionTest, GetSessionUserAnswersLikeTheTwoReads) {
  // CreateUser writes the generated ID back, and the sessions below are tied to that ID, so the
  // users have to be created first.
  User alice{.Name = "Alice", .Email = "alice@example.com", .Role = "admin"};
  ASSERT_TRUE(this->store_->CreateUser(this->ctx_, alice));
  User gone{.Name = "Gone", .Email = "gone@example.com"};
  ASSERT_TRUE(this->store_->CreateUser(this->ctx_, gone));
  const core::Time expiry = kStart + core::Duration(1h);
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "alice", alice.ID, expiry));
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "gone", gone.ID, expiry));
  // A session may name a user who never existed, and deleting a user leaves that user's sessions
  // in place. That gives two ways to reach a live session without a user.
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "nobody", "no-such-user", expiry));
  ASSERT_TRUE(this->store_->DeleteUser(this->ctx_, gone.ID));

  this->clock_->set(expiry);  // still live at the instant of expiry
  const auto both = this->store_->GetSessionUser(this->ctx_, "alice");
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->session, (sessionRecord{alice.ID, expiry}));
  ASSERT_TRUE(both->user.has_value());
  EXPECT_EQ(*both->user, this->store_->GetUserByID(this->ctx_, alice.ID).value());

  for (const char* token : {"gone", "nobody"}) {
    SCOPED_TRACE(token);
    // The result has two levels. The outer one fails only when the session is missing or expired;
    // a missing user is an error inside a successful answer, so the caller can tell the two apart
    // and still has the session.
    const auto orphan = this->store_->GetSessionUser(this->ctx_, token);
    ASSERT_TRUE(orphan.has_value());
    EXPECT_EQ(orphan->session.ExpiresAt, expiry);
    ASSERT_FALSE(orphan->user.has_value());
    EXPECT_TRUE(core::Is(orphan->user.error(), ErrUserNotFound));
  }

  const auto unknown = this->store_->GetSessionUser(this->ctx_, "ALICE");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(core::Is(unknown.error(), ErrSessionNotFound));
  // Alice still exists, but once her session has expired the outer result fails and nothing about
  // her is returned.
  this->clock_->advance(1ns);
  const auto expired = this->store_->GetSessionUser(this->ctx_, "alice");
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(core::Is(expired.error(), ErrSessionNotFound));
}

// Tokens that a store might keep in a packed form (64 lower-case hexadecimal characters, the form
// the API makes) stay distinct from every other token, whatever bytes those hold.
TYPED_TEST(StoreContractSessionTest, TokensThatLookAlikeAreDistinct) {
  // The pairs include 00, ff, 7f, 80 and c0: a zero byte, which would cut short a C string, and
  // values that are negative in a signed char or not valid UTF-8 alone.
  const std::string hex = "0123456789abcdef00ff7f80c0de0123456789abcdef00ff7f80c0de01234567";
  std::string bytes;  // what the 64 characters spell as 32 bytes
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Reads two digits at a time in base 16, so "7f" becomes the single byte 127. The result can
    // hold zero bytes, so its length has to travel with it.
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  std::string upperHex = hex;
  for (char& ch : upperHex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Position matters: token i belongs to "user-i", and hex must stay first because a later loop
  // starts at 1 to skip it. The entries with leading 00 or 01 bytes imitate tags that a store
  // might put before packed or raw tokens. Explicit lengths keep the zero bytes, which a plain
  // literal would lose.
  const std::vector<std::string> tokens = {
      hex,
      upperHex,
      std::string("\x01", 1) + bytes,
      std::string("\x00\x01", 2) + bytes,
      std::string("\x00", 1) + bytes,
      bytes,
      hex.substr(0, 63),
      hex + "0",
      hex.substr(0, 63) + "g",
      std::string("\x00", 1),
      std::string("\x01", 1),
      "",
  };
  const core::Time expiry = kStart + core::Duration(1h);
  // All tokens are stored before any is read. If two shared a key, the later create would replace
  // the earlier one, and its read would return the wrong user number.
  for (size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_TRUE(
        this->store_->CreateSession(this->ctx_, tokens[i], "user-" + std::to_string(i), expiry));
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(this->store_->GetSession(this->ctx_, tokens[i]),
              (sessionRecord{"user-" + std::to_string(i), expiry}));
  }
  ASSERT_TRUE(this->store_->DeleteSession(this->ctx_, hex));
  EXPECT_FALSE(this->store_->GetSession(this->ctx_, hex).has_value());
  // Deleting the packed form must take none of its look-alikes along, the raw 32 bytes and the
  // upper-case spelling included.
  for (size_t i = 1; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(this->store_->GetSession(this->ctx_, tokens[i]).has_value());
  }
  // The token to keep is matched exactly too.
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, hex, "owner", expiry));
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, upperHex + "x", "owner", expiry));
  // The token to keep is the upper-case spelling, which "owner" does not hold, so both of this
  // user's sessions go. A comparison that ignored case would have spared hex and returned 1.
  EXPECT_EQ(this->store_->DeleteSessionsByUser(this->ctx_, "owner", upperHex), 2);
  // The previous call removed both sessions, so they are made again. This time the kept token
  // matches hex exactly, and only the other one is counted.
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, hex, "owner", expiry));
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, upperHex + "x", "owner", expiry));
  EXPECT_EQ(this->store_->DeleteSessionsByUser(this->ctx_, "owner", hex), 1);
  EXPECT_TRUE(this->store_->GetSession(this->ctx_, hex).has_value());
}

TYPED_TEST(StoreContractSessionTest, DeleteSessionsByUserEndsOnlyThatUsersOtherSessions) {
  const core::Time expiry = kStart + core::Duration(1h);
  for (const char* token : {"a1", "a2", "a3", "keep"}) {
    ASSERT_TRUE(this->store_->CreateSession(this->ctx_, token, "user-a", expiry));
  }
  // Expires before the others. A store may remove expired sessions of its own accord when a
  // session is created, so it expires only after the last create below.
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "a-expired", "user-a",
                                          kStart + core::Duration(1min)));
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "b1", "user-b", expiry));
  // A token taken over by another user leaves user-a's list.
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "moved", "user-a", expiry));
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "moved", "user-b", expiry));
  // Two minutes is past the one-minute session and well short of the hour, so just "a-expired"
  // runs out.
  this->clock_->advance(2min);

  // The four are a1, a2, a3 and a-expired: an expired session that is still stored counts as
  // removed. "keep" is spared, and "moved" now belongs to user-b.
  EXPECT_EQ(this->store_->DeleteSessionsByUser(this->ctx_, "user-a", "keep"), 4);
  for (const char* token : {"a1", "a2", "a3", "a-expired"}) {
    EXPECT_FALSE(this->store_->GetSession(this->ctx_, token).has_value()) << token;
  }
  EXPECT_EQ(this->store_->GetSession(this->ctx_, "keep"), (sessionRecord{"user-a", expiry}));
  EXPECT_EQ(this->store_->GetSession(this->ctx_, "b1"), (sessionRecord{"user-b", expiry}));
  EXPECT_EQ(this->store_->GetSession(this->ctx_, "moved"), (sessionRecord{"user-b", expiry}));

  // Unknown users and a second pass remove nothing; without a kept token, everything goes.
  EXPECT_EQ(this->store_->DeleteSessionsByUser(this->ctx_, "user-c", ""), 0);
  EXPECT_EQ(this->store_->DeleteSessionsByUser(this->ctx_, "user-a", "keep"), 0);
  // With an empty token to keep, the one remaining session, "keep", is removed as well.
  EXPECT_EQ(this->store_->DeleteSessionsByUser(this->ctx_, "user-a", ""), 1);
  EXPECT_FALSE(this->store_->GetSession(this->ctx_, "keep").has_value());
  // Emptying a user's sessions must not block new ones for the same user.
  ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "after", "user-a", expiry));
  EXPECT_EQ(this->store_->GetSession(this->ctx_, "after"), (sessionRecord{"user-a", expiry}));
}

// The limit passed in caps one call, so clearing a large backlog takes repeated calls. Live
// sessions of the same user are mixed in to show that only expired ones are taken.
TYPED_TEST(StoreContractSessionTest, DeleteExpiredSessionsRemovesExpiredOnesInBoundedBatches) {
  constexpr int kExpired = 300;
  constexpr int kLive = 40;
  for (int i = 0; i < kExpired; ++i) {
    ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "old-" + std::to_string(i), "user-a",
                                            kStart + core::Duration(1min)));
  }
  for (int i = 0; i < kLive; ++i) {
    ASSERT_TRUE(this->store_->CreateSession(this->ctx_, "live-" + std::to_string(i), "user-a",
                                            kStart + core::Duration(1h)));
  }
  // Nothing has expired yet; the instant of expiry itself still counts as live.
  EXPECT_EQ(this->store_->DeleteExpiredSessions(this->ctx_, 1000), 0);
  this->clock_->advance(1min);
  EXPECT_EQ(this->store_->DeleteExpiredSessions(this->ctx_, 1000), 0);
  this->clock_->advance(1ns);

  int64_t removed = 0;
  // At full batches of 25 the 300 sessions take 12 rounds. A store may return fewer, even none, in
  // a round; the limit of 1000 rounds only stops the loop from running forever if it makes no
  // progress.
  for (int round = 0; round < 1000 && removed < kExpired; ++round) {
    const auto batch = this->store_->DeleteExpiredSessions(this->ctx_, 25);
    ASSERT_TRUE(batch.has_value());
    ASSERT_LE(*batch, 25);
    removed += *batch;
  }
  EXPECT_EQ(removed, kExpired);
  EXPECT_EQ(this->store_->DeleteExpiredSessions(this->ctx_, 1000), 0);
  for (int i = 0; i < kLive; ++i) {
    EXPECT_TRUE(this->store_->GetSession(this->ctx_, "live-" + std::to_string(i)).has_value());
  }
  // The removed sessions are gone from the user's sessions too.
  EXPECT_EQ(this->store_->DeleteSessionsByUser(this->ctx_, "user-a", ""), kLive);
  this->expectConsistent();
}

}  // namespace
}  // namespace havrel::store
