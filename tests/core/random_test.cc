/*
 * Checks the random helpers and the UUID type built for identifiers. Random output cannot be
 * compared with fixed values, so those tests look at its shape, range and distinctness over many
 * draws. UUID parsing is tested with fixed texts, and generated UUIDs must survive a round trip
 * through text.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <set>

#include "core/uuid.h"

namespace havrel::core {
namespace {

TEST(RandomTest, TokensAre64LowerCaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto token = newRandomToken();
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, HexEncodeWritesHighNibbleFirst) {
  // 0x0f must keep its leading zero and 0xa5 must give "a5"; two digits per byte keep the length
  // predictable.
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexEncode(bytes), "000fa5ff");
}

TEST(RandomTest, RandomBelowStaysInRangeAndCoversIt) {
  std::set<uint32_t> seen;
  // With 7 equally likely results, the chance that 2000 draws miss a given one is about 10^-134,
  // so a missing value means a real error.
  for (int i = 0; i < 2000; ++i) {
    auto v = randomBelow(7);
    ASSERT_TRUE(v.has_value());
    ASSERT_LT(*v, 7u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 7u);
  // A bound of 1 leaves 0 as the sole possible result.
  auto one = randomBelow(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 0u);
}

TEST(UuidTest, NewV4HasVersionAndVariantBits) {
  for (int i = 0; i < 50; ++i) {
    auto u = Uuid::newV4();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->version(), 4);
    // The mask keeps the top two bits, which must be binary 10. A byte such as 0xB4 gives 0x80.
    EXPECT_EQ(u->bytes()[8] & 0xC0, 0x80);
    const std::string text = u->toString();
    ASSERT_EQ(text.size(), 36u);
    auto back = Uuid::parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *u);
  }
}

TEST(UuidTest, ParsesEveryAcceptedForm) {
  const char* canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Upper case, missing hyphens, braces and the URN prefix are accepted on input, but output has
  // one form.
  const char* forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->toString(), canonical);
  }
}

TEST(UuidTest, RefusesMalformedForms) {
  // Each form is close to an accepted one. The URN prefix needs the hyphenated form after it, and
  // a trailing blank is not trimmed.
  const char* bad[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",    // one digit short
      "6ba7b810-9dad-11d1-80b4-00c04fd430c88",  // one digit long
      "6ba7b810x9dad-11d1-80b4-00c04fd430c8",   // wrong separator
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",   // not hex
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",  // unbalanced brace
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
      "uri:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8 ",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto u = Uuid::parse(text);
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(Is(u.error(), ErrInvalidUUID));
  }
}

}  // namespace
}  // namespace havrel::core
