#include "feed/token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace havrel::feed {
namespace {

constexpr std::string_view kKey = "feed key of the tests, 32 bytes";

// HMAC-SHA256 and SHA-256 computed apart from this code (Python's hmac and hashlib), so the
// derivation's byte layout and encoding are pinned, not restated.
TEST(FeedTokenTest, MatchesAnIndependentlyComputedToken) {
  const auto token = tokenFor(kKey, "user-1", 3);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "Qd8Lmp3Iyy6KzGEA73yX702DkazMWG4n-us0LwOZYuc");
  EXPECT_TRUE(looksLikeToken(*token));
  const auto digestKey = digestKeyFor(kKey);
  ASSERT_TRUE(digestKey.has_value()) << digestKey.error().message();
  const auto digest = digestOf(*digestKey, *token);
  ASSERT_TRUE(digest.has_value()) << digest.error().message();
  EXPECT_EQ(*digest, "e9ed31704dc2153ecb28fc3cb099daddebcd35d42206e56773ba12775240035b");
  // Under another key the same token has another digest.
  EXPECT_NE(digestOf(digestKeyFor("another key of the tests").value(), *token).value(), *digest);
}

// Every user and every rotation has a token of its own, and only the key makes them: without a
// key the token would follow from the user's id alone, which staff, logs and replies show.
TEST(FeedTokenTest, TokensDifferPerUserRotationAndKeyAndNeedAKey) {
  std::set<std::string> seen;
  for (const std::string_view key : {kKey, std::string_view("another key of the tests")}) {
    for (const std::string_view user : {"user-1", "user-10", "user-2"}) {
      for (const int64_t rotation : {0, 1, 10}) {
        const auto token = tokenFor(key, user, rotation);
        ASSERT_TRUE(token.has_value()) << token.error().message();
        EXPECT_TRUE(seen.insert(*token).second) << key << " " << user << " " << rotation;
      }
    }
  }
  const auto keyless = tokenFor("", "user-1", 0);
  ASSERT_FALSE(keyless.has_value());
  EXPECT_TRUE(core::Is(keyless.error(), ErrNoFeedKey)) << keyless.error().message();
  const auto keylessDigests = digestKeyFor("");
  ASSERT_FALSE(keylessDigests.has_value());
  EXPECT_TRUE(core::Is(keylessDigests.error(), ErrNoFeedKey));
}

TEST(FeedTokenTest, OnlyTheTokenFormPasses) {
  const std::string good(kTokenLength, 'A');
  const struct {
    std::string text;
    bool token;
  } cases[] = {
      {good, true},
      {std::string(kTokenLength - 1, 'A') + "-", true},
      {std::string(kTokenLength - 1, 'A') + "_", true},
      {std::string(kTokenLength - 1, 'A'), false},
      {good + "A", false},
      {std::string(kTokenLength - 1, 'A') + "=", false},
      {std::string(kTokenLength - 1, 'A') + "+", false},
      {std::string(kTokenLength - 1, 'A') + "/", false},
      {std::string(kTokenLength - 1, 'A') + std::string(1, '\0'), false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(looksLikeToken(tc.text), tc.token);
  }
}

}  // namespace
}  // namespace havrel::feed
