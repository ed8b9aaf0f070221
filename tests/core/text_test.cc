/*
 * Covers the Unicode text helpers: trimming, lower-casing, case-insensitive comparison, UTF-8
 * validation and the check for hidden characters. Each test feeds a table of inputs to one helper,
 * and malformed bytes appear in every table because the helpers treat them differently: trimming
 * keeps them, lower-casing replaces them, and the hidden-character check refuses them.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace havrel::core {
namespace {

TEST(TextTest, TrimSpaceDropsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Blanks inside the text stay, since trimming works from both ends and stops at the first
  // character that is not white space.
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
  // Lower-casing also repairs the text, so the result can be longer than the input: the one byte
  // 0xff becomes the three bytes of U+FFFD.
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
  // Trims first and then lower-cases, so addresses that differ in case or outer blanks give the
  // same key.
  EXPECT_EQ(normalizeEmail("  Bob@EXAMPLE.org\t"), "bob@example.org");
}

TEST(TextTest, EqualFoldComparesUnderSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Simple folding maps one character to one character. That is why the sharp s cannot match "SS",
  // while the three forms of sigma all meet in one.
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
    // Equality must not depend on the order of the arguments.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
    // The folded form keys an index that agrees with equalFold.
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal);
  }
  EXPECT_NE(foldCase("\u0130"), foldCase("i"));  // dotted capital I has no simple folding to i
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike and fold to the same
  // character.
  EXPECT_EQ(foldCase("µ"), foldCase("μ"));
}

TEST(TextTest, ValidUTF8) {
  EXPECT_TRUE(isValidUTF8("plain ascii"));
  EXPECT_TRUE(isValidUTF8("ü€😀"));
  EXPECT_FALSE(isValidUTF8("\xc3"));          // truncated
  EXPECT_FALSE(isValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(isValidUTF8("\xed\xa0\x80"));  // surrogate
  std::string out;
  // 0xc3 announces a second byte, but z cannot be one. The lone byte is replaced by U+FFFD and z
  // is kept, so the damage does not swallow the valid character after it.
  appendValidUTF8(out, "a\xc3z");
  EXPECT_EQ(out, "a\xef\xbf\xbdz");
}

// Each character or byte sequence is tried alone and at the start, in the middle and at the end
// of an ordinary name, so a check that looks at one place only, or stops early, is caught.
TEST(TextTest, UnsafeTextRefusesHiddenCharactersAndInvalidUTF8) {
  struct Case {
    const char* what;
    // A std::string rather than a char pointer, so the NUL case can hold its byte.
    std::string text;
    bool unsafe;
  };
  // Several harmless rows sit right beside refused ranges and pin their edges: U+00A0 follows the
  // last C1 control U+009F, U+2027 precedes U+2028, and U+202F follows U+202E. A range that is one
  // too wide fails there. The zero width joiner is refused wherever it stands, so emoji sequences
  // joined with it are refused too.
  const Case cases[] = {
      {"letters with diacritics", "Zo\u00EB Dvo\u0159\u00E1k", false},
      {"Chinese", "\u674E\u96F7", false},
      {"Cyrillic", "\u041C\u043E\u0441\u043A\u0432\u0430", false},
      {"Arabic letters", "\u0645\u062D\u0645\u062F", false},
      {"Hebrew letters", "\u05E9\u05DC\u05D5\u05DD", false},
      {"combining accent", "e\u0301", false},
      {"emoji beyond the BMP", "\U0001F600", false},
      {"punctuation and digits", "O'Brien-Smith 3rd (ok) #1", false},
      {"space, no-break and ideographic space", " \u00A0\u3000", false},
      {"last printable ASCII", "~", false},
      {"first character after C1", "\u00A0", false},
      {"hyphenation point before U+2028", "\u2027", false},
      {"narrow no-break space after the bidi embeddings", "\u202F", false},
      {"private use", "\uE000", false},

      {"NUL", std::string(1, '\0'), true},
      {"start of heading", "\x01", true},
      {"tab", "\t", true},
      {"line feed", "\n", true},
      {"carriage return", "\r", true},
      {"escape of a terminal sequence", "\x1B[31m", true},
      {"unit separator", "\x1F", true},
      {"DEL", "\x7F", true},
      {"first C1 control", "\u0080", true},
      {"NEL", "\u0085", true},
      {"last C1 control", "\u009F", true},
      {"line separator", "\u2028", true},
      {"paragraph separator", "\u2029", true},
      {"left-to-right mark", "\u200E", true},
      {"right-to-left mark", "\u200F", true},
      {"Arabic letter mark", "\u061C", true},
      {"left-to-right embedding", "\u202A", true},
      {"right-to-left embedding", "\u202B", true},
      {"pop directional formatting", "\u202C", true},
      {"left-to-right override", "\u202D", true},
      {"right-to-left override", "\u202E", true},
      {"left-to-right isolate", "\u2066", true},
      {"right-to-left isolate", "\u2067", true},
      {"first strong isolate", "\u2068", true},
      {"pop directional isolate", "\u2069", true},
      {"zero width space", "\u200B", true},
      {"zero width non-joiner", "\u200C", true},
      {"zero width joiner", "\u200D", true},
      {"word joiner", "\u2060", true},
      {"byte order mark", "\uFEFF", true},
      {"soft hyphen", "\u00AD", true},
      {"Mongolian vowel separator", "\u180E", true},
      {"invisible plus", "\u2064", true},
      {"tag letter beyond the BMP", "\U000E0041", true},
      {"lone invalid byte", "\xFF", true},
      {"lone continuation byte", "\x80", true},
      {"truncated sequence", "\xE2\x80", true},
      {"overlong slash", "\xC0\xAF", true},
      {"overlong NUL", "\xC0\x80", true},
      {"encoded surrogate", "\xED\xA0\x80", true},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", true},
  };
  EXPECT_FALSE(hasUnsafeText(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Zo\u00EB";
    // For a tab the four texts are the tab alone, then before, inside and after the name. A
    // truncated sequence stays invalid in each of them, because neither Z nor the first byte of
    // the last letter can continue it.
    for (const std::string& text :
         {c.text, c.text + name, "Zo" + c.text + "\u00EB", name + c.text}) {
      // The failing text is printed in escaped form, since it may hold the very characters that
      // would garble the test output.
      EXPECT_EQ(hasUnsafeText(text), c.unsafe) << quoteForError(text);
    }
  }
}

}  // namespace
}  // namespace havrel::core
