#include "core/text.h"

#include <gtest/gtest.h>

namespace havrel::core {
namespace {

TEST(TextTest, TrimSpaceDropsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fabc \n", "abc"},
      {"\u00A0nbsp\u00A0", "nbsp"},                // no-break space
      {"\u3000ideographic\u2003", "ideographic"},  // ideographic space, em space
      {"\u0085next line\u2028", "next line"},      // NEL, line separator
      {"inner  space", "inner  space"},
      {"\u200Bzero width", "\u200Bzero width"},  // not White_Space
      {"  Ünïcödé  ", "Ünïcödé"},
      {"\xff  ", "\xff"},  // an invalid byte stays and stops the trim
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

TEST(TextTest, ToLowerMapsEveryScript) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Alice@Example.COM", "alice@example.com"},
      {"ÄDMIN", "ädmin"},
      {"ΣΟΦΊΑ", "σοφία"},
      {"ДМИТРИЙ", "дмитрий"},
      {"ǅ", "ǆ"},  // title case digraph
      {"already lower 123", "already lower 123"},
      {"A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},  // invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toLower(c.in), c.out);
  }
  EXPECT_EQ(normalizeEmail("  Bob@EXAMPLE.org\t"), "bob@example.org");
}

TEST(TextTest, EqualFoldComparesUnderSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"ÄDMIN", "ädmin", true},
      {"Admin", "aDMIN", true},
      {"straße", "STRASSE", false},  // needs full folding, not simple
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"ς", "Σ", true},       // final sigma folds like sigma
      {"\u212A", "k", true},  // Kelvin sign
      {"ſ", "S", true},       // long s
      {"admin", "admin ", false},
      {"ä", "a", false},
      {"", "", true},
      {"\xff", "\xfe", true},  // both invalid: each reads as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
    // The folded form keys an index that agrees with equalFold.
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal);
  }
  EXPECT_NE(foldCase("\u0130"), foldCase("i"));  // dotted capital I has no simple folding to i
  EXPECT_EQ(foldCase("µ"), foldCase("μ"));
}

TEST(TextTest, ValidUTF8) {
  EXPECT_TRUE(isValidUTF8("plain ascii"));
  EXPECT_TRUE(isValidUTF8("ü€😀"));
  EXPECT_FALSE(isValidUTF8("\xc3"));          // truncated
  EXPECT_FALSE(isValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(isValidUTF8("\xed\xa0\x80"));  // surrogate
  std::string out;
  appendValidUTF8(out, "a\xc3z");
  EXPECT_EQ(out, "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace havrel::core
