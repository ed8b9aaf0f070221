/*
 * Unicode-aware helpers for trimming, case, validation and display of UTF-8 text. They walk the
 * bytes with ICU's macros, which move the index past a whole character or ill-formed sequence. The
 * trimming and case functions read an invalid sequence as U+FFFD, while the checking functions
 * reject it. No state is kept between calls.
 */
#include "core/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace havrel::core {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// Decodes the character at `i` and moves past it; an invalid sequence yields U+FFFD.
UChar32 next(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? kReplacement : c;
}

// The position just before the last character, and that character.
UChar32 previous(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_PREV(s.data(), 0, i, c);
  return c < 0 ? kReplacement : c;
}

// Writes without checking, so c must be a valid code point; callers pass decoded characters, ICU's
// mappings of them or U+FFFD.
void append(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

// Returns a view into s, valid only as long as the text behind it. The second loop stops at begin,
// so a string of nothing but white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  int32_t begin = 0;
  while (begin < static_cast<int32_t>(s.size())) {
    int32_t after = begin;
    if (!u_isUWhiteSpace(next(s, after))) break;
    begin = after;
  }
  int32_t end = static_cast<int32_t>(s.size());
  while (end > begin) {
    int32_t before = end;
    if (!u_isUWhiteSpace(previous(s, before))) break;
    end = before;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Maps one character to one character, without regard to its neighbours. The byte length can
// change: the Kelvin sign U+212A takes three bytes and its lower case "k" one.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    const unsigned char b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (b < 0x80) {  // the common case, without a table look-up
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    append(out, u_tolower(next(s, i)));
  }
  return out;
}

// Sizes are not compared up front, since characters of different byte length can match. Folding is
// one to one, so "ß" does not equal "ss".
bool equalFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    const UChar32 ca = next(a, i), cb = next(b, j);
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both must be used up, or "ab" would equal "abc".
  return i == na && j == nb;
}

// Uses the same folding as equalFold, so two strings give the same result here exactly when
// equalFold accepts them.
std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    append(out, u_foldCase(next(s, i), U_FOLD_CASE_DEFAULT));
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (c < 0) return false;
  }
  return true;
}

void appendValidUTF8(std::string& out, std::string_view s) {
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (c < 0) {
      // One U+FFFD stands for the whole skipped sequence, which may be several bytes long.
      append(out, kReplacement);
    } else {
      out.append(s.data() + start, static_cast<size_t>(i - start));
    }
  }
}

bool isHiddenChar(char32_t c) {
  // Bidi controls and zero-width characters are all format characters (Cf); naming the class
  // instead of a list also keeps out the ones a list would forget (U+180E, U+2064, tags).
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Tab and newline count as unsafe too, being C0 controls.
bool hasUnsafeText(std::string_view s) {
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    const auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (b < 0x80) {  // ASCII without a table look-up: only C0 and DEL are refused there
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (c < 0 || isHiddenChar(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::string quoteForError(std::string_view text) {
  constexpr size_t kShown = 64;
  std::string out = "\"";
  // Works on bytes, so the cut at 64 may split a character without harm: anything beyond ASCII is
  // escaped anyway, "é" as \xC3\xA9. The result is printable ASCII.
  for (unsigned char c : text.substr(0, kShown)) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02X}", c);
    }
  }
  out += '"';
  if (text.size() > kShown) out += fmt::format(" (cut, {} bytes in all)", text.size());
  return out;
}

}  // namespace havrel::core
