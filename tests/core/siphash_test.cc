#include "core/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace havrel::core {
namespace {

// The reference vectors of SipHash-2-4: key 00 01 .. 0f, message 00 01 .. of each length; they
// cover an empty message, partial last words and one whole word plus a partial one.
TEST(SipHashTest, MatchesTheReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  struct Case {
    size_t length;
    uint64_t hash;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {15, 0xa129ca6149be45e5ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string message;
    for (size_t i = 0; i < c.length; ++i) message += static_cast<char>(i);
    EXPECT_EQ(sipHash24(key, message), c.hash);
  }
}

TEST(SipHashTest, RandomKeysDiffer) {
  EXPECT_NE(randomSipKey(), randomSipKey());
  const std::string text = "signin-client:203.0.113.1";
  EXPECT_NE(sipHash24(randomSipKey(), text), sipHash24(randomSipKey(), text));
}

}  // namespace
}  // namespace havrel::core
