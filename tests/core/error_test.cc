/*
 * Pins down error identity: a copy matches its source, while a separately built error with the
 * same text does not. Wrapping adds a message in front and keeps the cause, so a match can be
 * found through several layers.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace havrel::core {
namespace {

const Error kNotFound("user not found");
const Error kOther("user not found");  // same text, different identity

TEST(ErrorTest, NamedErrorsCompareByIdentityNotText) {
  const Error copy = kNotFound;
  EXPECT_TRUE(Is(copy, kNotFound));
  EXPECT_FALSE(Is(copy, kOther));
  EXPECT_FALSE(Is(Error("user not found"), kNotFound));
}

TEST(ErrorTest, WrappingKeepsTheCauseReachable) {
  const Error once = wrap(kNotFound, "failed to load user");
  const Error twice = wrap(once, "login");
  EXPECT_EQ(once.message(), "failed to load user: user not found");
  EXPECT_EQ(twice.message(), "login: failed to load user: user not found");
  EXPECT_TRUE(Is(twice, kNotFound));
  EXPECT_TRUE(Is(twice, once));
  // Matching walks from the outer error to its causes. The inner error knows nothing of its
  // wrapper, so the reverse fails.
  EXPECT_FALSE(Is(once, twice));
  ASSERT_TRUE(twice.cause().has_value());
  EXPECT_EQ(twice.cause()->message(), once.message());
  EXPECT_FALSE(kNotFound.cause().has_value());

  // Unlike wrap, this replaces the text entirely, yet the cause still matches.
  const Error custom = wrapWithMessage(kNotFound, "no such account");
  EXPECT_EQ(custom.message(), "no such account");
  EXPECT_TRUE(Is(custom, kNotFound));
}

TEST(ErrorTest, OptionalErrorIsNeverAMatchWhenEmpty) {
  EXPECT_FALSE(Is(std::optional<Error>{}, kNotFound));
  EXPECT_TRUE(Is(std::optional<Error>{kNotFound}, kNotFound));
}

}  // namespace
}  // namespace havrel::core
