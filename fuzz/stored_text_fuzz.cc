// What may be kept as text, what counts as an e-mail address, and what a log line makes of text.
// Each rule is checked against a reference written here another way: the address rule against a
// regular expression of the same grammar, the text rule against a decoder of its own and the list
// of characters that must never pass; and the mail sender must take exactly the addresses the rule
// takes, the log line must stay clean and read back to the bytes logged.
//
// Input: any bytes, used whole as an address, a stored text and a logged value; the concatenation
// rule splits it in the middle.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "api/email.h"
#include "app/mail_dir.h"
#include "core/email_address.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "fuzz/check.h"
#include "tests/support/logged_value.h"

namespace {

using havrel::fuzz::printable;
namespace core = havrel::core;

// The plain-address grammar as one expression; the lengths are checked beside it.
bool referencePlain(std::string_view s) {
  static const std::regex kGrammar(
      "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*"
      "@[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)"
      "*");
  if (s.empty() || s.size() > 254) return false;
  const size_t at = s.find('@');
  if (at == std::string_view::npos || at > 64) return false;
  return std::regex_match(s.begin(), s.end(), kGrammar);
}

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF. Nothing when `s` is not.
std::optional<std::vector<char32_t>> decodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t c = 0, min = 0;
    if (b < 0x80) {
      n = 1, c = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, c = b & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (next & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += n;
  }
  return out;
}

// Characters that must never be stored, whatever else the rule refuses.
bool mustRefuse(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E ||
         c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

void checkAddress(std::string_view s, const std::string& detail) {
  const std::string problem = core::addressProblem(s);
  const bool plain = problem.empty();
  FUZZ_CHECK(core::isPlainAddress(s) == plain, detail);
  if (s.size() <= 300) {
    FUZZ_CHECK(referencePlain(s) == plain, detail + "\nproblem: " + problem);
  } else {
    FUZZ_CHECK(!plain, detail);
  }
  const auto checked = core::checkPlainAddress(s);
  FUZZ_CHECK(checked.has_value() == plain, detail);
  if (!checked) {
    const std::string& message = checked.error().message();
    // At most 64 bytes of the address are shown, each in at most four characters.
    FUZZ_CHECK(message.size() < 400 && message.ends_with(": " + problem),
               detail + "\nerror: " + printable(message));
    for (const unsigned char c : message) FUZZ_CHECK(c >= 0x20 && c < 0x7F, detail);
  }

  // The mail takes exactly what the rule takes.
  const auto text =
      havrel::app::formatMessage({{std::string(s)}, "s", "b", ""}, core::Time::fromUnix(1767225600),
                                 "id@localhost", "havrel-boundary");
  FUZZ_CHECK(text.has_value() == plain, detail);
  if (plain) {
    // Keyed and mailed lower-cased, and still plain so.
    const std::string key = core::normalizeEmail(s);
    FUZZ_CHECK(key.size() == s.size() && core::isPlainAddress(key), detail);
    FUZZ_CHECK(!core::hasUnsafeText(s), detail);
  }
}

void checkText(std::string_view s, const std::string& detail) {
  const bool unsafe = core::hasUnsafeText(s);
  const auto decoded = decodeUTF8(s);
  FUZZ_CHECK(decoded.has_value() == core::isValidUTF8(s), detail);
  if (!decoded) {
    FUZZ_CHECK(unsafe, detail);
    return;
  }
  bool hidden = false;
  for (const char32_t c : *decoded) {
    if (mustRefuse(c)) FUZZ_CHECK(unsafe && core::isHiddenChar(c), detail);
    hidden = hidden || core::isHiddenChar(c);
  }
  FUZZ_CHECK(unsafe == hidden, detail);

  // A text is unsafe exactly when one of its parts is.
  size_t middle = s.size() / 2;
  while (middle > 0 && (static_cast<unsigned char>(s[middle]) & 0xC0) == 0x80) --middle;
  const std::string_view head = s.substr(0, middle), tail = s.substr(middle);
  FUZZ_CHECK(unsafe == (core::hasUnsafeText(head) || core::hasUnsafeText(tail)), detail);
}

void checkLogLine(std::string_view s, const std::string& detail) {
  namespace log = core::log;
  const std::string line = log::formatEntry({log::Level::kInfo, "m", {{"k", s}}});
  FUZZ_CHECK(!core::hasUnsafeText(line), detail + "\nline: " + printable(line));
  FUZZ_CHECK(line.starts_with("info m k="), detail);
  const auto back = havrel::testing::readLoggedValue(std::string_view(line).substr(9));
  FUZZ_CHECK(back == std::string(s), detail + "\nline: " + printable(line));

  const std::string asMessage = log::formatEntry({log::Level::kInfo, std::string(s), {}});
  FUZZ_CHECK(!core::hasUnsafeText(asMessage), detail + "\nline: " + printable(asMessage));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + printable(input);
  checkAddress(input, detail);
  checkText(input, detail);
  checkLogLine(input, detail);
  return 0;
}
