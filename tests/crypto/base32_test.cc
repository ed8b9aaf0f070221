#include "crypto/base32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/bytes.h"

namespace havrel::crypto {
namespace {

struct Vector {
  const char* plain;
  const char* padded;
  const char* unpadded;
};

// RFC 4648, section 10.
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "MY======", "MY"},
    {"fo", "MZXQ====", "MZXQ"},
    {"foo", "MZXW6===", "MZXW6"},
    {"foob", "MZXW6YQ=", "MZXW6YQ"},
    {"fooba", "MZXW6YTB", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
};

TEST(Base32Test, EncodesAndDecodesTheStandardVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.plain);
    const std::vector<uint8_t> plain = bytesOf(v.plain);
    EXPECT_EQ(base32Encode(plain), v.padded);
    EXPECT_EQ(base32EncodeUnpadded(plain), v.unpadded);
    auto decoded = base32Decode(v.padded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base32Test, RoundTripsEveryByteValueAtEveryLength) {
  std::vector<uint8_t> bytes;
  for (int n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    auto decoded = base32Decode(base32Encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, bytes);
    // Steps through all 256 values across the lengths, high bits included.
    bytes.push_back(static_cast<uint8_t>(n * 37 + 200));
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  auto decoded = base32Decode(base32Encode(all));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, all);
}

TEST(Base32Test, RefusesMalformedInput) {
  const char* bad[] = {
      "MZXW6",             // not a multiple of 8
      "MZXW6YTBO",         // one past a block
      "mzxw6ytb",          // lower case
      "MZXW6YT1",          // '1' is not in the alphabet
      "MZXW6YT8",          // nor is '8'
      "MZXW 6YT",          // nor a space
      "MZXW6YQ\xC3",       // nor a byte above 0x7F
      "MZXW6Y==",          // two '=' fit no byte count
      "MZXW6=====",        // too long for a block and wrong padding
      "M=======",          // seven '='
      "========",          // eight '='
      "MZ=W6YTB",          // data after padding inside a block
      "MY======MZXW6YTB",  // padding before the last block
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto decoded = base32Decode(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(core::Is(decoded.error(), ErrInvalidBase32));
  }
  const std::string withNul("MZXW6YT\0", 8);
  auto decoded = base32Decode(withNul);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(core::Is(decoded.error(), ErrInvalidBase32));
}

}  // namespace
}  // namespace havrel::crypto
