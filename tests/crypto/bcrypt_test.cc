/*
 * Hashes passwords with hashPassword and feeds the results to comparePassword, so most tests are
 * round trips. A fixed table of published hashes ties the pair to bcrypt itself, since a round
 * trip alone would also pass with a wrong algorithm used on both sides. The remaining tests pin
 * which error comes back for a wrong password, a password bcrypt could not read in full, a cost
 * out of range and a damaged hash. The tests share no state, only a low cost and an error-checking
 * helper.
 */
#include "crypto/bcrypt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace havrel::crypto {
namespace {

// The lowest cost the range test below leaves allowed. Bcrypt's work is 2 to the power of the
// cost, so 4 means 16 rounds and every step up doubles the time of each hash and comparison.
constexpr int kTestCost = 4;

// Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves this helper and not
// the calling test, and it keeps error() from being read on a result that holds no error.
void expectError(const std::expected<void, core::Error>& result, const core::Error& want) {
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(core::Is(result.error(), want)) << result.error().message();
}

TEST(BcryptTest, HashThenCompare) {
  auto hash = hashPassword("correct horse battery staple", kTestCost);
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  // 7 characters of prefix such as "$2b$04$", 22 of salt and 31 of digest make 60.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(hash->starts_with("$2b$04$")) << *hash;
  EXPECT_TRUE(comparePassword(*hash, "correct horse battery staple").has_value());

  // A missing last character, a change of case and an empty password are all plain mismatches. The
  // empty one is compared like any other and gets no error of its own.
  for (const char* wrong : {"correct horse battery stapl", "Correct horse battery staple", ""}) {
    SCOPED_TRACE(wrong);
    auto result = comparePassword(*hash, wrong);
    expectError(result, ErrMismatchedHashAndPassword);
    EXPECT_EQ(result.error().message(), "hashedPassword is not the hash of the given password");
  }
}

// The cost takes two digits with a leading zero, so 5 becomes "05". That keeps the salt at index 7
// whatever the cost.
TEST(BcryptTest, CostIsWrittenIntoTheHash) {
  auto hash = hashPassword("pw", 5);
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(hash->starts_with("$2b$05$")) << *hash;
}

TEST(BcryptTest, MatchesPublishedHashes) {
  // Known answers from the crypt_blowfish test suite, in the $2a$ form.
  struct Case {
    const char* hash;
    const char* password;
  };
  const Case cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    auto result = comparePassword(c.hash, c.password);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    // One byte more must turn the match into a mismatch, which shows that the whole password is
    // hashed. For the empty password this compares "x".
    expectError(comparePassword(c.hash, std::string(c.password) + "x"),
                ErrMismatchedHashAndPassword);
  }
}

// The letter at index 2 names the variant, and the three forms must verify the same salt and
// digest. The second password holds bytes above 0x7F, the input on which bcrypt variants have
// historically differed.
TEST(BcryptTest, Accepts2a2bAnd2yFormsOfOneHash) {
  for (const char* password : {"s3cret-Passw0rd", "pässwörd ünïcode"}) {
    SCOPED_TRACE(password);
    auto hash = hashPassword(password, kTestCost);
    ASSERT_TRUE(hash.has_value());
    for (char variant : {'a', 'b', 'y'}) {
      SCOPED_TRACE(variant);
      std::string rewritten = *hash;
      rewritten[2] = variant;
      EXPECT_TRUE(comparePassword(rewritten, password).has_value());
      expectError(comparePassword(rewritten, "not it"), ErrMismatchedHashAndPassword);
    }
  }
}

TEST(BcryptTest, TwoHashesOfOnePasswordDiffer) {
  auto first = hashPassword("same password", kTestCost);
  auto second = hashPassword("same password", kTestCost);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  // The 22 characters from index 7 on are the salt. Comparing them apart from the whole shows that
  // the difference starts there and not just in the digest.
  EXPECT_NE(first->substr(7, 22), second->substr(7, 22));  // the salts
  EXPECT_TRUE(comparePassword(*first, "same password").has_value());
  EXPECT_TRUE(comparePassword(*second, "same password").has_value());
}

// Both passwords are exactly 72 bytes long, one in 72 characters and one in 36. A limit counted in
// characters would let the second grow to twice the bytes bcrypt reads.
TEST(BcryptTest, PasswordLengthIsCountedInBytesUpTo72) {
  const std::string ascii72(72, 'p');
  std::string umlauts36;
  for (int i = 0; i < 36; ++i) umlauts36 += "ä";  // 36 characters, 72 bytes
  for (const std::string& password : {ascii72, umlauts36}) {
    SCOPED_TRACE(password);
    auto hash = hashPassword(password, kTestCost);
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_TRUE(comparePassword(*hash, password).has_value());
    // The 72nd byte still counts.
    expectError(comparePassword(*hash, password.substr(0, 71)), ErrMismatchedHashAndPassword);

    const std::string tooLong = password + "x";
    auto refused = hashPassword(tooLong, kTestCost);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(core::Is(refused.error(), ErrPasswordTooLong));
    EXPECT_EQ(refused.error().message(), "password length exceeds 72 bytes");
    // Without the check, bcrypt would read only the first 72 bytes and report a match.
    expectError(comparePassword(*hash, tooLong), ErrPasswordTooLong);
  }
}

TEST(BcryptTest, RefusesPasswordsWithNul) {
  // The explicit length 7 keeps the NUL and what follows it. Built from the literal alone, the
  // string would end at "abc" and the test would check nothing.
  const std::string withNul("abc\0def", 7);
  auto refused = hashPassword(withNul, kTestCost);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(core::Is(refused.error(), ErrPasswordContainsNul));

  // crypt would stop at the NUL and see "abc".
  auto hash = hashPassword("abc", kTestCost);
  ASSERT_TRUE(hash.has_value());
  expectError(comparePassword(*hash, withNul), ErrPasswordContainsNul);
}

TEST(BcryptTest, RefusesCostsOutsideFourToThirtyOne) {
  // 3 and 32 are the nearest values outside the range; -1, 0 and 100 lie further off.
  for (int cost : {-1, 0, 3, 32, 100}) {
    SCOPED_TRACE(cost);
    auto hash = hashPassword("password", cost);
    ASSERT_FALSE(hash.has_value());
    EXPECT_TRUE(core::Is(hash.error(), ErrInvalidCost));
  }
}

TEST(BcryptTest, MalformedHashIsAnErrorOtherThanMismatch) {
  auto good = hashPassword("password", kTestCost);
  ASSERT_TRUE(good.has_value());
  // Copies the good hash and replaces one character. The result still has 60 characters, so a
  // refusal comes from that character and not from the length.
  auto with = [&](size_t pos, char c) {
    std::string h = *good;
    h[pos] = c;
    return h;
  };
  // Indexes follow the layout "$2b$04$": 0 is the first '$', 2 the variant, 4 and 5 the cost, 6
  // the closing '$', and the salt starts at 7. The last entry is 7 + 52 + 1 = 60 characters, so it
  // too has the right length.
  const std::string cases[] = {
      "",
      "password",
      good->substr(0, 59),                    // one character short
      *good + "A",                            // one character long
      with(2, 'x'),                           // $2x$: the legacy buggy variant
      with(2, 'c'),                           // no such variant
      with(0, '#'),                           // no leading '$'
      with(5, '3'),                           // cost 03
      "$2b$32$" + good->substr(7),            // cost 32
      with(4, 'a'),                           // cost not a number
      with(6, '.'),                           // no '$' after the cost
      with(20, '!'),                          // outside bcrypt's base64
      "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/",   // MD5-crypt
      "$6$saltsalt$" + std::string(86, 'a'),  // SHA-512-crypt
      "$2b$04$" + std::string(52, '.') + "$"  // '$' in the digest
  };
  for (const std::string& hash : cases) {
    SCOPED_TRACE(hash);
    auto result = comparePassword(hash, "password");
    expectError(result, ErrMalformedHash);
    // A caller must be able to tell a damaged stored hash from a wrong password, so the error may
    // not match both.
    EXPECT_FALSE(core::Is(result.error(), ErrMismatchedHashAndPassword));
  }
}

// Both arguments are bad here, and the error must be the one about the hash.
TEST(BcryptTest, MalformedHashIsReportedBeforeAnOverlongPassword) {
  expectError(comparePassword("", std::string(73, 'p')), ErrMalformedHash);
}

TEST(BcryptTest, HashesAndComparesFromSeveralThreads) {
  // Each thread needs its own libxcrypt state; a shared buffer would mix up results.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value because it changes while the thread runs. The counter
    // is captured by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([t, &failures] {
      const std::string password = "password of thread " + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        auto hash = hashPassword(password, kTestCost);
        // The order matters: *hash may be read only once the hash is known to be present. Each
        // thread has its own password, so a result mixed up with another thread's shows as a
        // failed match.
        if (!hash || !comparePassword(*hash, password) ||
            comparePassword(*hash, password + "!").has_value()) {
          ++failures;
        }
      }
    });
  }
  // Joining comes before the count is read, so all 20 rounds are in it. Destroying a thread that
  // is still joinable would end the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace havrel::crypto
