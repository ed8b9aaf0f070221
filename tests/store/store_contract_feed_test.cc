// The Store contract, the feed digest: every test runs against each Store implementation.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "store/store_contract_fixture.h"

namespace havrel::store {
namespace {

template <class Factory>
class StoreContractFeedTest : public StoreContractTest<Factory> {
 protected:
  // A user created with the given feed fields; the create must be accepted.
  User createWithFeed(const std::string& name, int64_t rotation, const std::string& digest) {
    User user;
    user.Name = name;
    user.FeedRotation = rotation;
    user.FeedDigest = digest;
    const auto created = this->store_->CreateUser(this->ctx_, user);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return user;
  }

  // The user `digest` leads to, or "" when it leads to no one (then the error must be
  // ErrUserNotFound).
  std::string holderOf(const std::string& digest) {
    const auto found = this->store_->GetUserByFeedDigest(this->ctx_, digest);
    if (found) return found->ID;
    EXPECT_TRUE(core::Is(found.error(), ErrUserNotFound)) << found.error().message();
    return "";
  }
};
TYPED_TEST_SUITE(StoreContractFeedTest, StoreTypes, StoreTypeNames);

// Digests as the feed makes them: the hex SHA-256 of a token.
const std::string kFeedDigestA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kFeedDigestB = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
const std::string kFeedDigestC = "fd61a03af4f77d870fc21e05e7e80678095c92d808cfb3b5c279ee04c74aca13";

TYPED_TEST(StoreContractFeedTest, DigestFollowsTheUserThroughCreateUpdateAndDelete) {
  User alice = this->createWithFeed("Alice", 0, kFeedDigestA);
  const User bob = this->createWithFeed("Bob", 0, "");
  this->createWithFeed("Carol", 0, "");  // two users without a digest do not collide
  EXPECT_EQ(alice.FeedDigest, kFeedDigestA);

  const auto found = this->store_->GetUserByFeedDigest(this->ctx_, kFeedDigestA);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, this->store_->GetUserByID(this->ctx_, alice.ID).value());
  EXPECT_EQ(found->FeedRotation, 0);
  EXPECT_EQ(found->FeedDigest, kFeedDigestA);
  EXPECT_EQ(this->store_->GetUserByID(this->ctx_, bob.ID).value().FeedDigest, "");
  this->expectConsistent();

  // The link is replaced: the old digest leads nowhere, the new one to the same user.
  alice.FeedRotation = 1;
  alice.FeedDigest = kFeedDigestB;
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, alice).has_value());
  EXPECT_EQ(this->holderOf(kFeedDigestA), "");
  const auto moved = this->store_->GetUserByFeedDigest(this->ctx_, kFeedDigestB);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->ID, alice.ID);
  EXPECT_EQ(moved->FeedRotation, 1);
  EXPECT_EQ(*moved, alice);
  this->expectConsistent();

  // An update that leaves the digest as it is keeps it found, and the replaced one is free.
  alice.Name = "Alicia";
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, alice).has_value());
  EXPECT_EQ(this->holderOf(kFeedDigestB), alice.ID);
  User taker = this->store_->GetUserByID(this->ctx_, bob.ID).value();
  taker.FeedDigest = kFeedDigestA;
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, taker).has_value());
  EXPECT_EQ(this->holderOf(kFeedDigestA), bob.ID);

  // A user that loses its digest is no longer found by it.
  taker.FeedDigest = "";
  ASSERT_TRUE(this->store_->UpdateUser(this->ctx_, taker).has_value());
  EXPECT_EQ(this->holderOf(kFeedDigestA), "");
  this->expectConsistent();

  // A deleted user's digest leads nowhere and may be given to another user.
  ASSERT_TRUE(this->store_->DeleteUser(this->ctx_, alice.ID).has_value());
  EXPECT_EQ(this->holderOf(kFeedDigestB), "");
  const User dave = this->createWithFeed("Dave", 3, kFeedDigestB);
  EXPECT_EQ(this->holderOf(kFeedDigestB), dave.ID);
  EXPECT_EQ(this->store_->GetUserByFeedDigest(this->ctx_, kFeedDigestB).value().FeedRotation, 3);
  this->expectConsistent();
}

TYPED_TEST(StoreContractFeedTest, OnlyTheExactDigestFindsItsUser) {
  const User alice = this->createWithFeed("Alice", 2, kFeedDigestA);
  std::string upperCase = kFeedDigestA;
  for (char& ch : upperCase) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string query;
    bool found;
  };
  const Case cases[] = {
      {"exact", kFeedDigestA, true},
      {"empty", "", false},
      {"blank", "   ", false},
      {"upper case", upperCase, false},
      {"padded", " " + kFeedDigestA, false},
      {"trailing blank", kFeedDigestA + "\t", false},
      {"prefix", kFeedDigestA.substr(0, 63), false},
      {"another digest", kFeedDigestC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(this->holderOf(c.query), c.found ? alice.ID : "");
  }
}

TYPED_TEST(StoreContractFeedTest, TwoUsersNeverHoldOneDigest) {
  const User alice = this->createWithFeed("Alice", 1, kFeedDigestA);
  const User bob = this->createWithFeed("Bob", 0, kFeedDigestB);
  const auto before = this->store_->ListUsers(this->ctx_);
  ASSERT_TRUE(before.has_value());

  // A create that would take Alice's digest stores nothing.
  User copy;
  copy.Name = "Carol";
  copy.Email = "carol@example.com";
  copy.FeedDigest = kFeedDigestA;
  const auto created = this->store_->CreateUser(this->ctx_, copy);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(core::Is(created.error(), ErrFeedDigestExists)) << created.error().message();
  EXPECT_EQ(this->store_->ListUsers(this->ctx_).value(), *before);
  EXPECT_FALSE(this->store_->GetUserByName(this->ctx_, "Carol").has_value());
  EXPECT_FALSE(this->store_->GetUserByEmail(this->ctx_, "carol@example.com").has_value());

  // An update that would take it changes nothing of Bob, his own digest included.
  User moved = this->store_->GetUserByID(this->ctx_, bob.ID).value();
  moved.Name = "Robert";
  moved.FeedRotation = 5;
  moved.FeedDigest = kFeedDigestA;
  const auto updated = this->store_->UpdateUser(this->ctx_, moved);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(core::Is(updated.error(), ErrFeedDigestExists)) << updated.error().message();
  EXPECT_EQ(this->store_->ListUsers(this->ctx_).value(), *before);
  EXPECT_EQ(this->holderOf(kFeedDigestA), alice.ID);
  EXPECT_EQ(this->holderOf(kFeedDigestB), bob.ID);
  EXPECT_FALSE(this->store_->GetUserByName(this->ctx_, "Robert").has_value());
  this->expectConsistent();
}

}  // namespace
}  // namespace havrel::store
