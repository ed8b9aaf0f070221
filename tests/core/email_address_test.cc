/*
 * Checks address validation against a shared case table, then the quoting that error texts use for
 * untrusted input. One table drives the yes/no check, the reason text and the error-returning
 * check, so the three must agree on each address.
 */
#include "core/email_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.h"
#include "support/address_cases.h"

namespace havrel::core {
namespace {

TEST(EmailAddressTest, AcceptsPlainAddressesOnlyAndSaysWhy) {
  for (const auto& c : havrel::testing::addressCases()) {
    SCOPED_TRACE(quoteForError(c.address));
    // A null problem marks an address that must be accepted; otherwise it holds the expected
    // reason.
    EXPECT_EQ(isPlainAddress(c.address), c.problem == nullptr);
    const auto checked = checkPlainAddress(c.address);
    if (c.problem == nullptr) {
      EXPECT_EQ(addressProblem(c.address), "");
      EXPECT_TRUE(checked) << checked.error().message();
      // The API keys and mails the lower-cased form.
      EXPECT_TRUE(isPlainAddress(normalizeEmail(c.address)));
      // The checks below build a string from c.problem, which is null here.
      continue;
    }
    EXPECT_EQ(addressProblem(c.address), c.problem);
    ASSERT_FALSE(checked);
    const std::string& message = checked.error().message();
    EXPECT_THAT(message, ::testing::StartsWith("invalid address \""));
    EXPECT_THAT(message, ::testing::EndsWith(std::string(": ") + c.problem));
    // The address is quoted short and printable, whatever it holds.
    EXPECT_LT(message.size(), 250u) << message;
    EXPECT_TRUE(std::all_of(message.begin(), message.end(), [](unsigned char b) {
      return b >= 0x20 && b < 0x7F;
    })) << message;
  }
}

TEST(EmailAddressTest, QuoteForErrorEscapesAndCuts) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Quotes, backslashes and bytes outside printable ASCII become \xNN, byte by byte, so the two
  // bytes of one accented letter give two escapes. At 65 bytes, 64 are kept and the full length
  // follows the closing quote.
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\" \\ bye", "\"say \\x22hi\\x22 \\x5C bye\""},
      {std::string("nul\0", 4) + "\r\n", "\"nul\\x00\\x0D\\x0A\""},
      {"Zo\xC3\xAB", "\"Zo\\xC3\\xAB\""},
      {std::string(64, 'x'), "\"" + std::string(64, 'x') + "\""},
      {std::string(65, 'x'), "\"" + std::string(64, 'x') + "\" (cut, 65 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoteForError(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace havrel::core
