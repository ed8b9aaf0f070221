// The session token of a request: extractToken on a raw Authorization header, and requestToken
// over a request whose Authorization header, query string and Cookie headers come from the input;
// a value in the form of a signed access token is never taken for a session token.
//
// Input: lines separated by '\n'. The first line is the Authorization header (left out when the
// input has no line break at all), the second the query string, every further line one Cookie
// header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/sessions.h"
#include "auth/token_service.h"
#include "core/text.h"
#include "fuzz/check.h"
#include "web/context.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/url.h"

namespace {

using havrel::fuzz::printable;
namespace api = havrel::api;
namespace web = havrel::web;

bool trimmed(std::string_view s) { return havrel::core::trimSpace(s) == s; }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

void checkExtract(std::string_view header) {
  const std::string token = api::extractToken(header);
  const std::string detail = "header: " + printable(header) + "\ntoken: " + printable(token);
  FUZZ_CHECK(trimmed(token), detail);
  FUZZ_CHECK(contains(header, token), detail);
  FUZZ_CHECK(token.size() <= header.size(), detail);
  // The scheme word goes with its space; a token never starts with what was stripped.
  if (header.size() > 6 && header.starts_with("Bearer ")) {
    FUZZ_CHECK(contains(header.substr(7), token), detail);
  } else {
    FUZZ_CHECK(token == havrel::core::trimSpace(header), detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkExtract(input);

  const std::vector<std::string_view> lines = havrel::fuzz::split(input, '\n');
  web::Request request{.method = "GET", .target = "/api/auth/session"};
  std::optional<std::string_view> authorization;
  if (lines.size() > 1) {
    authorization = lines[0];
    request.headers.add("Authorization", std::string(lines[0]));
  }
  const std::string_view query = lines.size() > 1 ? lines[1] : std::string_view{};
  if (!query.empty()) request.target += "?" + std::string(query);
  std::vector<std::string_view> cookieHeaders;
  for (size_t i = 2; i < lines.size(); ++i) {
    cookieHeaders.push_back(lines[i]);
    request.headers.add("Cookie", std::string(lines[i]));
  }
  web::Response response;
  const web::Context c(request, response);
  const std::string token = api::requestToken(c);
  const std::string detail = "input: " + printable(input) + "\ntoken: " + printable(token);

  // Each source on its own, read the way the router reads it. A header or cookie value in the form
  // of a signed token is the access token, never a session token, and is passed over.
  std::string fromHeader = authorization ? api::extractToken(*authorization) : "";
  if (havrel::auth::looksLikeSignedToken(fromHeader)) fromHeader.clear();
  std::string fromQuery;
  for (const auto& [key, value] : web::parseQuery(query)) {
    if (key == "token") {
      fromQuery = value;
      break;
    }
  }
  std::optional<std::string_view> rawCookie;
  for (const std::string_view header : cookieHeaders) {
    for (const auto& [name, value] : web::parseCookieHeader(header)) {
      if (name == api::kSessionCookieName) {
        rawCookie = value;
        break;
      }
    }
    if (rawCookie) break;
  }
  std::string fromCookie;
  if (rawCookie) {
    if (auto decoded = web::percentDecode(*rawCookie, true)) {
      fromCookie = havrel::core::trimSpace(*decoded);
      if (havrel::auth::looksLikeSignedToken(fromCookie)) fromCookie.clear();
    }
  }

  // The header wins over the query, the query over the cookie, each only when it is not empty.
  if (!fromHeader.empty()) {
    FUZZ_CHECK(token == fromHeader, detail);
    FUZZ_CHECK(contains(*authorization, token), detail);
  } else if (!fromQuery.empty()) {
    // Taken as sent: decoded, but not trimmed.
    FUZZ_CHECK(token == fromQuery, detail);
    FUZZ_CHECK(token.size() <= query.size(), detail);
  } else {
    FUZZ_CHECK(token == fromCookie, detail);
    FUZZ_CHECK(trimmed(token), detail);
    if (!token.empty() && rawCookie->find_first_of("%+") == std::string_view::npos) {
      FUZZ_CHECK(contains(*rawCookie, token), detail);
    }
  }
  FUZZ_CHECK(token.size() <= input.size(), detail);
  return 0;
}
