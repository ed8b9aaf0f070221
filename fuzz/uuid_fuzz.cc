// UUID parsing: arbitrary text, and the 16 leading input bytes written in each accepted form.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/uuid.h"
#include "fuzz/check.h"

namespace {

using havrel::core::Uuid;
using havrel::fuzz::printable;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The 36 characters are 32 digits plus four dashes, in groups of 8-4-4-4-12. A dash at any other
// index fails too, since isHex rejects it.
bool isDashed(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// Folds the case of s alone, so the prefix has to be passed in lower case or its letters could not
// match.
bool startsWithFolded(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The forms Uuid::parse documents: dashed, dashed in braces, dashed after "urn:uuid:" (any case),
// or 32 bare hexadecimal digits.
bool acceptedForm(std::string_view s) {
  if (isDashed(s)) return true;
  // The length picks the form: 38 is 36 plus two braces, 45 is the nine characters of "urn:uuid:"
  // plus 36. No two forms share a length, so at most one of these tests can apply.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return isDashed(s.substr(1, 36));
  if (s.size() == 45 && startsWithFolded(s, "urn:uuid:")) return isDashed(s.substr(9));
  return s.size() == 32 && std::all_of(s.begin(), s.end(), isHex);
}

// The hexadecimal digits of an accepted form, lower-cased.
std::string digitsOf(std::string_view s) {
  std::string out;
  // Relies on the input having passed acceptedForm, because the length alone decides what is cut
  // off. A 45-character text loses its first nine characters without a look at what they are.
  const std::string_view body = s.size() == 45 ? s.substr(9) : s.size() == 38 ? s.substr(1, 36) : s;
  for (const char c : body) {
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Checks that toString gives the dashed form in lower case and that parsing this text returns an
// equal Uuid. Both halves of the fuzz target use it, on the parsed input and on the UUID built
// from raw bytes.
void checkCanonical(const Uuid& u, const std::string& detail) {
  const std::string text = u.toString();
  FUZZ_CHECK(isDashed(text), detail + "\nformatted: " + printable(text));
  for (const char c : text) FUZZ_CHECK(c == '-' || (isHex(c) && !std::isupper(c)), detail);
  const auto again = Uuid::parse(text);
  FUZZ_CHECK(again.has_value() && *again == u, detail + "\nformatted: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + printable(input);

  const auto parsed = Uuid::parse(input);
  FUZZ_CHECK(parsed.has_value() == acceptedForm(input), detail);
  if (!parsed) {
    FUZZ_CHECK(havrel::core::Is(parsed.error(), havrel::core::ErrInvalidUUID), detail);
  } else {
    checkCanonical(*parsed, detail);
    const std::string text = parsed->toString();
    // Comparing digits ties the result to the input; the round trip in checkCanonical would also
    // pass for a parser that returned a wrong but well-formed UUID.
    FUZZ_CHECK(digitsOf(text) == digitsOf(input), detail + "\nformatted: " + text);
  }

  // Sixteen bytes of input written out in every form, in mixed case, parse to the same UUID.
  if (size < 16) return 0;
  static constexpr char kLower[] = "0123456789abcdef";
  std::string bare;
  for (size_t i = 0; i < 16; ++i) {
    // Bit i % 8 of the seventeenth byte sets the case for both digits of byte i, so bytes 0 and 8
    // share a bit. With exactly 16 bytes there is no such byte and the digits stay lower case.
    const bool upper = size > 16 && (data[16] >> (i % 8) & 1) != 0;
    // High nibble first, as the text form is written: 0x3F gives '3' and then 'f', or 'F' when
    // upper is set.
    for (const uint8_t nibble : {data[i] >> 4, data[i] & 0xF}) {
      const char c = kLower[nibble];
      bare += upper ? static_cast<char>(std::toupper(c)) : c;
    }
  }
  const std::string dashed = bare.substr(0, 8) + '-' + bare.substr(8, 4) + '-' +
                             bare.substr(12, 4) + '-' + bare.substr(16, 4) + '-' + bare.substr(20);
  const auto reference = Uuid::parse(bare);
  FUZZ_CHECK(reference.has_value(), "bare: " + bare);
  // Anchors the reference to the input bytes themselves, so the forms below are compared with a
  // value already known to be right.
  for (size_t i = 0; i < 16; ++i) {
    FUZZ_CHECK(reference->bytes()[i] == data[i], "bare: " + bare);
  }
  checkCanonical(*reference, "bare: " + bare);
  for (const std::string& form : {dashed, "{" + dashed + "}", "urn:uuid:" + dashed,
                                  "URN:UUID:" + dashed, "Urn:Uuid:" + dashed}) {
    const auto u = Uuid::parse(form);
    FUZZ_CHECK(u.has_value() && *u == *reference, "form: " + form);
  }
  return 0;
}
