/*
 * Compares the output of the printf-like formatter and of quote with exact expected texts. The
 * first test covers verbs that fit their arguments, the second shows that a misfit puts a marker
 * into the result instead of failing, and the third covers the escaping of quoted text.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace havrel::core {
namespace {

using Json = nlohmann::json;

TEST(FormatTest, VerbsOfTheFailureTexts) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Error err("unexpected end of JSON input");
  // The role key comes first here but near the end of the expected texts, because this JSON type
  // keeps object keys sorted.
  const Json obj = Json::parse(R"({"role":"user","groups":["User"],"ok":true,"n":3,"x":null})");
  // A width counts the sign too: %06d turns -42 into -00042, six characters in all. For JSON
  // values, %#v shows the structure with null as <nil>, while %v gives compact JSON.
  const Case cases[] = {
      {sprintf("expected healthz endpoint to return 200, got %d", 404),
       "expected healthz endpoint to return 200, got 404"},
      {sprintf("got %d: %s", 400, "{\"error\":\"x\"}"), "got 400: {\"error\":\"x\"}"},
      {sprintf("expected health status 'ok', got %q", "o\"k\n"),
       "expected health status 'ok', got \"o\\\"k\\n\""},
      {sprintf("failed to decode response: %v", err),
       "failed to decode response: unexpected end of JSON input"},
      {sprintf("%#v", Json("user")), "\"user\""},
      {sprintf("%#v", Json(true)), "true"},
      {sprintf("%#v", Json(nullptr)), "<nil>"},
      {sprintf("%#v", Json(7)), "7"},
      {sprintf("%#v", obj),
       "object{\"groups\":array{\"User\"}, \"n\":3, \"ok\":true, \"role\":\"user\", \"x\":<nil>}"},
      {sprintf("%v", obj), R"({"groups":["User"],"n":3,"ok":true,"role":"user","x":null})"},
      {sprintf("%q", Json("user")), "\"user\""},
      {sprintf("%s", Json("user")), "user"},
      {sprintf("%06d", 4217), "004217"},
      {sprintf("%06d", -42), "-00042"},
      {sprintf("%-5s|", "ab"), "ab   |"},
      {sprintf("%5d|", 42), "   42|"},
      {sprintf("100%%"), "100%"},
      {sprintf("%v %v %v", true, 2.5, nullptr), "true 2.5 <nil>"},
      {sprintf("%x", 255), "ff"},
      {sprintf("%#v", std::string("a\tb")), "\"a\\tb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FormatTest, MismatchesAreVisibleNotFatal) {
  EXPECT_EQ(sprintf("%d", "hi"), "%!d(string=hi)");
  EXPECT_EQ(sprintf("%s", 5), "%!s(int=5)");
  // The first verb uses up the single argument, so the second has nothing left to print.
  EXPECT_EQ(sprintf("%d and %s", 1), "1 and %!s(MISSING)");
  EXPECT_EQ(sprintf("only", 1, "x"), "only%!(EXTRA int=1, string=x)");
  EXPECT_EQ(sprintf("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(sprintf("%z", 1), "%!z(NOVERB)");
}

TEST(FormatTest, QuoteEscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Printable non-ASCII text passes through unescaped. The explicit length of 5 keeps the embedded
  // NUL, which a plain literal would end at.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"ünï 😀", "\"ünï 😀\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\u200b", "\"\\u200b\""},  // zero width space is not printable
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace havrel::core
