// Host headers as a client sends them, read by the check that decides whether a link may be built
// from one. Whatever the bytes, an accepted host holds no character that would end the host part
// of a URL (a path, query, fragment, user part, blank or control byte), at most one colon outside
// brackets, and the answer does not depend on letter case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "web/url.h"

namespace web = havrel::web;
using havrel::fuzz::printable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view host(reinterpret_cast<const char*>(data), size);
  const bool accepted = web::isHostHeader(host);
  std::string upper(host);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  FUZZ_CHECK(web::isHostHeader(upper) == accepted, printable(host));
  if (!accepted) return 0;
  FUZZ_CHECK(!host.empty(), printable(host));
  size_t colonsOutside = 0;
  bool inBrackets = false;
  for (const char ch : host) {
    const auto byte = static_cast<unsigned char>(ch);
    FUZZ_CHECK(byte > 0x20 && byte < 0x7f, printable(host));
    FUZZ_CHECK(std::string_view("/?#@\\%").find(ch) == std::string_view::npos, printable(host));
    if (ch == '[') inBrackets = true;
    if (ch == ']') inBrackets = false;
    if (ch == ':' && !inBrackets) ++colonsOutside;
  }
  FUZZ_CHECK(colonsOutside <= 1, printable(host));
  return 0;
}
