// Percent-decoding, query strings, cookies and path parameters, as the router reads them from a
// request: each function on the raw bytes, their round trips, and a real Router serving a path
// parameter and a query built from the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/random.h"
#include "fuzz/check.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/router.h"
#include "web/url.h"

namespace {

using havrel::fuzz::printable;
namespace web = havrel::web;

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Whether every '%' starts a %XX escape: exactly when percentDecode can read the text.
bool escapesWellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (havrel::core::hexDigitValue(s[i + 1]) < 0 || havrel::core::hexDigitValue(s[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

void checkDecoding(std::string_view input) {
  const std::string detail = "input: " + printable(input);
  for (const bool plusIsSpace : {false, true}) {
    const auto decoded = web::percentDecode(input, plusIsSpace);
    FUZZ_CHECK(decoded.has_value() == escapesWellFormed(input), detail);
    if (!decoded) continue;
    FUZZ_CHECK(decoded->size() <= input.size(), detail);
    // Without a '%' only '+' can change, and only when it means a space.
    if (input.find('%') == std::string_view::npos) {
      std::string expected(input);
      if (plusIsSpace) std::replace(expected.begin(), expected.end(), '+', ' ');
      FUZZ_CHECK(*decoded == expected, detail);
    }
  }

  // queryEscape writes only unreserved characters, '+' and upper-case %XX, and decodes back.
  const std::string escaped = web::queryEscape(input);
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < escaped.size(), detail);
      for (const char h : {escaped[i + 1], escaped[i + 2]}) {
        FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'), detail);
      }
      i += 2;
    } else {
      FUZZ_CHECK(isUnreserved(c) || c == '+', detail + "\nescaped: " + printable(escaped));
    }
  }
  const auto back = web::percentDecode(escaped, true);
  FUZZ_CHECK(back.has_value() && *back == input, detail + "\nescaped: " + printable(escaped));
}

void checkQuery(std::string_view input) {
  const std::string detail = "query: " + printable(input);
  const web::QueryParams params = web::parseQuery(input);
  size_t pairs = 1;
  for (const char c : input) pairs += c == '&';
  FUZZ_CHECK(params.size() <= pairs, detail);
  for (const auto& [key, value] : params) {
    FUZZ_CHECK(key.size() + value.size() <= input.size(), detail);
  }
  // The parameters written out again (as a form would) read back the same.
  std::string rebuilt;
  for (const auto& [key, value] : params) {
    if (!rebuilt.empty()) rebuilt += '&';
    rebuilt += web::queryEscape(key) + '=' + web::queryEscape(value);
  }
  FUZZ_CHECK(web::parseQuery(rebuilt) == params, detail + "\nrebuilt: " + printable(rebuilt));
}

void checkCookieHeader(std::string_view input) {
  const std::string detail = "cookie header: " + printable(input);
  const auto* begin = input.data();
  const auto* end = input.data() + input.size();
  for (const auto& [name, value] : web::parseCookieHeader(input)) {
    FUZZ_CHECK(!name.empty(), detail);
    // Views into the header itself, each inside one ';'-separated pair.
    FUZZ_CHECK(name.data() >= begin && name.data() + name.size() <= end, detail);
    FUZZ_CHECK(value.data() >= begin && value.data() + value.size() <= end, detail);
    FUZZ_CHECK(name.find_first_of(";=") == std::string_view::npos, detail);
    FUZZ_CHECK(value.find(';') == std::string_view::npos, detail);
    for (const char edge : {name.front(), name.back()}) {
      FUZZ_CHECK(edge != ' ' && edge != '\t', detail);
    }
  }
}

// A Set-Cookie text built from the input reads back as the same cookie: the name as given, the
// value query-escaped (decoding to the input), and every attribute.
void checkSetCookie(std::string_view input) {
  const std::string detail = "cookie value: " + printable(input);
  web::Cookie cookie;
  for (const char c : input) {
    if (isUnreserved(c) && cookie.name.size() < 16) cookie.name += c;
    if ((isUnreserved(c) || c == '/') && cookie.path.size() < 16) cookie.path += c;
  }
  if (cookie.name.empty()) cookie.name = "hv_session";
  cookie.value = std::string(input);
  uint64_t bits = 0;
  for (const char c : input) bits = bits * 131 + static_cast<unsigned char>(c);
  cookie.domain = (bits & 1) != 0 ? "example.test" : "";
  cookie.maxAge = static_cast<int64_t>(bits >> 8 & 0xFFFFFF) - 0x100000;
  cookie.secure = (bits & 2) != 0;
  cookie.httpOnly = (bits & 4) != 0;
  cookie.sameSite = static_cast<web::SameSite>(bits >> 3 & 3);

  const std::string header = cookie.toHeaderValue();
  const std::string full = detail + "\nSet-Cookie: " + printable(header);
  const auto parsed = web::parseSetCookie(header);
  FUZZ_CHECK(parsed.has_value(), full);
  FUZZ_CHECK(parsed->name == cookie.name, full);
  FUZZ_CHECK(parsed->value == web::queryEscape(cookie.value), full);
  FUZZ_CHECK(web::percentDecode(parsed->value, true) == cookie.value, full);
  FUZZ_CHECK(parsed->path == cookie.path, full);
  FUZZ_CHECK(parsed->domain == cookie.domain, full);
  FUZZ_CHECK(parsed->maxAge == (cookie.maxAge > 0 ? cookie.maxAge : 0), full);
  FUZZ_CHECK(parsed->secure == cookie.secure && parsed->httpOnly == cookie.httpOnly, full);
  FUZZ_CHECK(parsed->sameSite == cookie.sameSite, full);

  // Whatever Set-Cookie text arrives, a parsed cookie has a name without surrounding blanks.
  if (const auto any = web::parseSetCookie(input)) {
    FUZZ_CHECK(!any->name.empty(), detail);
    FUZZ_CHECK(any->name.front() != ' ' && any->name.back() != ' ', detail);
  }
}

struct Served {
  std::string route;
  std::string userId;
  web::QueryParams query;
  std::string a;  // c.query("a")
  bool hasA = false;
};

Served* served = nullptr;  // where the handlers record what they saw

void record(web::Context& c, std::string route) {
  *served = {std::move(route), c.param("userId"), c.queryParams(), c.query("a"), c.hasQuery("a")};
  c.string(200, served->route);
}

const web::Router& router() {
  static const web::Router* instance = [] {
    auto* r = new web::Router();
    auto users = r->group("/api/users");
    users.get("/me", [](web::Context& c) { record(c, "me"); });
    users.get("/:userId", [](web::Context& c) { record(c, "user"); });
    users.get("/:userId/sessions", [](web::Context& c) { record(c, "sessions"); });
    return r;
  }();
  return *instance;
}

// The bytes before the first '?' go after "/api/users/" in the path, the rest is the query. What
// the router must answer is worked out from the path's pieces: a piece with a broken %-escape
// gives 400; otherwise the decoded pieces pick the route, a static segment winning over a
// parameter only when the rest of the path matches below it.
void checkRouter(std::string_view input) {
  const size_t question = input.find('?');
  const std::string_view segment = input.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : input.substr(question + 1);
  std::string target = "/api/users/" + std::string(segment);
  if (question != std::string_view::npos) target += "?" + std::string(query);
  const std::string detail = "target: " + printable(target);

  const bool escaped = segment.find('%') != std::string_view::npos;
  std::vector<std::string> pieces;
  bool malformed = false;
  for (const std::string_view piece : havrel::fuzz::split(segment, '/')) {
    auto d = escaped ? web::percentDecode(piece, false) : std::optional<std::string>(piece);
    if (!d) {
      malformed = true;
      break;
    }
    pieces.push_back(std::move(*d));
  }

  std::string route;
  std::string userId;
  if (!malformed && pieces.size() == 1 && pieces[0] == "me") {
    route = "me";
  } else if (!malformed && pieces.size() == 1 && !pieces[0].empty()) {
    route = "user";
    userId = pieces[0];
  } else if (!malformed && pieces.size() == 2 && !pieces[0].empty() && pieces[1] == "sessions") {
    route = "sessions";
    userId = pieces[0];
  }

  Served seen;
  served = &seen;
  const web::Response response = router().serve(web::Request{.method = "GET", .target = target});
  served = nullptr;

  if (malformed) {
    FUZZ_CHECK(response.status == 400, detail);
    return;
  }
  if (route.empty()) {
    FUZZ_CHECK(response.status == 404, detail);
    return;
  }
  FUZZ_CHECK(response.status == 200, detail);
  FUZZ_CHECK(seen.route == route, detail + "\nserved by: " + seen.route);
  FUZZ_CHECK(seen.userId == userId, detail + "\nuserId: " + printable(seen.userId));
  FUZZ_CHECK(seen.userId.size() <= segment.size(), detail);
  const web::QueryParams params = web::parseQuery(query);
  FUZZ_CHECK(seen.query == params, detail);
  const web::QueryParams::value_type* first = nullptr;
  for (const auto& pair : params) {
    if (pair.first == "a") {
      first = &pair;
      break;
    }
  }
  FUZZ_CHECK(seen.hasA == (first != nullptr), detail);
  FUZZ_CHECK(seen.a == (first != nullptr ? first->second : ""), detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDecoding(input);
  checkQuery(input);
  checkCookieHeader(input);
  checkSetCookie(input);
  checkRouter(input);
  return 0;
}
