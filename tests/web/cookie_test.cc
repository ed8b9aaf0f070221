/*
 * Checks both directions of cookie text: a Cookie written out as a response header value, and a
 * request header split into name and value pairs. The first test compares whole strings, so
 * attribute order counts as much as content. The second feeds one header with good and bad parts
 * and expects the bad ones to be dropped without losing their neighbours.
 */
#include "web/cookie.h"

#include <gtest/gtest.h>

namespace havrel::web {
namespace {

TEST(CookieTest, HeaderValueKeepsAttributeOrderAndRules) {
  struct Case {
    Cookie cookie;
    const char* text;
  };
  // Max-Age is written only when maxAge is above zero, but expire overrides it: maxAge 60 with
  // expire set gives Max-Age=0. Values are escaped, so "a b;c=d" becomes a+b%3Bc%3Dd and cannot
  // end the value early.
  const Case cases[] = {
      {{.name = "hv_session",
        .value = "abc",
        .path = "/",
        .maxAge = 86399,
        .secure = false,
        .httpOnly = true,
        .sameSite = SameSite::kLax},
       "hv_session=abc; Path=/; Max-Age=86399; HttpOnly; SameSite=Lax"},
      {{.name = "hv_session",
        .value = "abc",
        .path = "/",
        .maxAge = 60,
        .secure = true,
        .httpOnly = true,
        .sameSite = SameSite::kLax},
       "hv_session=abc; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=Lax"},
      {{.name = "n", .value = "v", .path = "/", .maxAge = 0, .httpOnly = true},
       "n=v; Path=/; HttpOnly"},
      {{.name = "n", .value = "v", .maxAge = -1}, "n=v"},
      {{.name = "n", .value = "", .path = "/x", .maxAge = 60, .expire = true, .httpOnly = true},
       "n=; Path=/x; Max-Age=0; HttpOnly"},
      {{.name = "n",
        .value = "v",
        .path = "/app",
        .domain = "example.com",
        .maxAge = 5,
        .sameSite = SameSite::kStrict},
       "n=v; Path=/app; Domain=example.com; Max-Age=5; SameSite=Strict"},
      {{.name = "n", .value = "a b;c=d", .secure = true, .sameSite = SameSite::kNone},
       "n=a+b%3Bc%3Dd; Secure; SameSite=None"},
      {{.name = "n", .value = ""}, "n="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.cookie.toHeaderValue(), c.text);
  }
}

TEST(CookieTest, ParsesRequestHeader) {
  // A part without "=" or without a name is skipped, while "c=" stays with an empty value. The
  // split is at the first "=", so "d=x=y" keeps "x=y".
  const auto pairs = parseCookieHeader(" a=1; b = \"two\" ;novalue; =skipped; c=; d=x=y");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string_view, std::string_view>{"a", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string_view, std::string_view>{"b", "two"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string_view, std::string_view>{"c", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string_view, std::string_view>{"d", "x=y"}));
  EXPECT_TRUE(parseCookieHeader("").empty());
}

}  // namespace
}  // namespace havrel::web
