// web::originOf on an Origin header or a configured public URL, as the cross-site check compares
// them. The input is "url\nhost\nport". Whatever the bytes, an origin found is in its own form (it
// gives itself again), lower case, without path, user or default port; the URL in upper, lower
// or mixed case gives the same answer; a path, query or fragment after an origin, or its default
// port written out, changes nothing; user information makes it no origin. A URL built from a
// plain host and a port gives exactly the origin it should.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "web/url.h"

namespace {

using havrel::fuzz::printable;
using havrel::web::originOf;

// ASCII letters upper-cased where `mask` (cycled) has a 1 bit, lower-cased elsewhere.
std::string recased(std::string_view text, unsigned mask) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    char& ch = out[i];
    const bool upper = (mask >> (i % 32) & 1) != 0;
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

void checkFound(std::string_view input, const std::string& origin) {
  const std::string detail = "url: " + printable(input) + "\norigin: " + printable(origin);
  FUZZ_CHECK(originOf(origin) == origin, detail);
  const bool https = origin.starts_with("https://");
  FUZZ_CHECK(https || origin.starts_with("http://"), detail);
  const std::string_view authority = std::string_view(origin).substr(https ? 8 : 7);
  FUZZ_CHECK(!authority.empty() && authority.front() != ':', detail);
  FUZZ_CHECK(authority.find_first_of("/?#@") == std::string_view::npos, detail);
  FUZZ_CHECK(recased(origin, 0) == origin, detail);

  for (const char* tail : {"/", "?", "#", "/a/b?c=d#e"}) {
    FUZZ_CHECK(originOf(origin + tail + std::string(input)) == origin, detail);
  }
  // With no port written, the scheme's default written out (also with leading zeros) is the same.
  const size_t bracket = authority.rfind(']');
  const bool hasPort = authority.find(':', bracket == std::string_view::npos ? 0 : bracket) !=
                       std::string_view::npos;
  if (!hasPort) {
    for (const char* port : https ? std::initializer_list<const char*>{":443", ":00443"}
                                  : std::initializer_list<const char*>{":80", ":00080"}) {
      FUZZ_CHECK(originOf(origin + port) == origin, detail + "\nport: " + port);
    }
  }
  const std::string withUser = origin.substr(0, https ? 8 : 7) + "user@" + std::string(authority);
  FUZZ_CHECK(!originOf(withUser), detail);
}

// "scheme://host:port" from a host of plain name characters and a port of the bytes' digits.
void checkBuilt(std::string_view hostBytes, std::string_view portBytes, bool https) {
  std::string host;
  for (const char ch : hostBytes) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        ch == '.' || ch == '-') {
      host += ch;
    }
  }
  if (host.empty()) host = "example.test";
  std::string port;
  for (const char ch : portBytes) {
    if (ch >= '0' && ch <= '9' && port.size() < 6) port += ch;
  }
  const std::string scheme = https ? "https" : "http";
  const std::string url = recased(scheme, static_cast<unsigned>(host.size())) + "://" + host +
                          (port.empty() ? "" : ":" + port) + "/path";
  unsigned long number = 0;
  for (const char ch : port) number = number * 10 + static_cast<unsigned long>(ch - '0');
  std::optional<std::string> expected = scheme + "://" + recased(host, 0);
  if (port.size() > 5 || number > 65535) {
    expected.reset();
  } else if (!port.empty() && number != (https ? 443u : 80u)) {
    *expected += ":" + std::to_string(number);
  }
  FUZZ_CHECK(originOf(url) == expected, "url: " + printable(url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto fields = havrel::fuzz::split(input, '\n');
  const std::string_view url = fields[0];
  const std::optional<std::string> origin = originOf(url);
  if (origin) checkFound(url, *origin);

  unsigned mask = 0;
  for (const char ch : input) mask = mask * 31 + static_cast<unsigned char>(ch);
  for (const unsigned m : {0u, ~0u, mask}) {
    FUZZ_CHECK(originOf(recased(url, m)) == origin, "url: " + printable(url));
  }
  checkBuilt(fields.size() > 1 ? fields[1] : url, fields.size() > 2 ? fields[2] : url,
             (mask & 1) != 0);
  return 0;
}
