/*
 * Checks the SHA-1, SHA-256 and HMAC-SHA1 functions against published answers and the
 * constant-time comparison against a table of pairs. Digests come back as raw bytes and are turned
 * into lower-case hex to be compared with the tables. The tests are independent of one another.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/random.h"
#include "crypto/bytes.h"

namespace havrel::crypto {
namespace {

TEST(DigestTest, ShaMatchesKnownDigests) {
  struct Case {
    const char* input;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto s1 = sha1(std::string_view(c.input));
    auto s256 = sha256(std::string_view(c.input));
    ASSERT_TRUE(s1.has_value());
    ASSERT_TRUE(s256.has_value());
    EXPECT_EQ(core::hexEncode(*s1), c.sha1);
    EXPECT_EQ(core::hexEncode(*s256), c.sha256);
    // The digest functions take text or a span of bytes. The same input goes through both
    // overloads, and the results must agree byte for byte.
    const std::vector<uint8_t> bytes = bytesOf(c.input);
    auto s1Bytes = sha1(std::span<const uint8_t>(bytes));
    auto s256Bytes = sha256(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(s1Bytes.has_value());
    ASSERT_TRUE(s256Bytes.has_value());
    EXPECT_EQ(*s1Bytes, *s1);
    EXPECT_EQ(*s256Bytes, *s256);
  }
}

TEST(DigestTest, HmacSha1MatchesRfc2202) {
  struct Case {
    std::string key;
    std::string message;
    const char* mac;
  };
  const Case cases[] = {
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      // A key longer than SHA-1's block is hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const Case& c : cases) {
    // The MAC names the case, since the keys and some messages hold unprintable bytes.
    SCOPED_TRACE(c.mac);
    auto mac = hmacSHA1(bytesOf(c.key), bytesOf(c.message));
    ASSERT_TRUE(mac.has_value()) << mac.error().message();
    EXPECT_EQ(core::hexEncode(*mac), c.mac);
  }
}

// Only the results are checked here; how long a comparison takes is not measured.
TEST(DigestTest, ConstantTimeEqualComparesEveryByteAndTheLength) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // The pairs differ in the last byte, in the first, or in length with either side the longer. The
  // final pair differs only after a NUL, so a comparison that stopped there would call it equal.
  // Its literals are split after "\0" because "\0456" would be read as the octal escape \045
  // followed by '6', and the length 6 keeps the NUL inside the string.
  const Case cases[] = {
      {"", "", true},
      {"123456", "123456", true},
      {"123456", "123457", false},
      {"123456", "023456", false},
      {"123456", "12345", false},
      {"12345", "123456", false},
      {std::string("12\0"
                   "456",
                   6),
       std::string("12\0"
                   "457",
                   6),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace havrel::crypto
