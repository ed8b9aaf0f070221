#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/jwt.h"

namespace havrel::crypto {
namespace {

// RFC 4648, section 10.
constexpr std::pair<const char*, const char*> kBase64Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, EncodesTheStandardVectors) {
  for (const auto& [plain, encoded] : kBase64Vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64Encode(plain), encoded);
  }
}

// The two alphabets differ only in "+/" against "-_": every byte value, at every remainder of
// three, must come out as the URL-safe encoder's text with those two swapped and padding added.
TEST(Base64Test, AgreesWithTheURLSafeEncoderOnEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t cut = 0; cut < 3; ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view input = std::string_view(bytes).substr(cut);
    std::string expected = base64URLEncode(input);
    for (char& c : expected) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (expected.size() % 4 != 0) expected += '=';
    EXPECT_EQ(base64Encode(input), expected);
  }
}

}  // namespace
}  // namespace havrel::crypto
