/*
 * Checks the URL helpers as plain functions from text to value: percent decoding, query escaping,
 * query parsing and reduction of a URL to its origin. Decoding and origin lookup return an
 * optional, so refused input stays distinct from an empty result.
 */
#include "web/url.h"

#include <gtest/gtest.h>

namespace havrel::web {
namespace {

TEST(UrlTest, PercentDecode) {
  struct Case {
    const char* in;
    bool plus;
    std::optional<std::string> out;
  };
  // A plus sign turns into a space only when the flag is set. Hex digits work in either case, and
  // a cut or non-hex escape fails the whole string.
  const Case cases[] = {
      {"a%40b.com", false, "a@b.com"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2F%2f", false, "//"},
      {"%E2%82%AC", false, "€"},
      {"bad%", false, std::nullopt},
      {"bad%4", false, std::nullopt},
      {"bad%zz", false, std::nullopt},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecode(c.in, c.plus), c.out);
  }
}

TEST(UrlTest, QueryEscapeRoundTrips) {
  const std::string text = "a b&c=d/é~_.-";
  EXPECT_EQ(queryEscape(text), "a+b%26c%3Dd%2F%C3%A9~_.-");
  // Spaces are escaped as plus signs, so the way back needs the flag.
  EXPECT_EQ(percentDecode(queryEscape(text), true), text);
}

TEST(UrlTest, ParseQueryKeepsOrderEmptyValuesAndSkipsBrokenPairs) {
  // "x" without an equals sign gets an empty value, the pair with %zz is dropped alone, the
  // doubled ampersand adds nothing, and both identifiers stay.
  const QueryParams q =
      parseQuery("token=&identifier=a%40b.com&x&bad=%zz&&identifier=second&sp=a+b");
  const QueryParams want = {
      {"token", ""}, {"identifier", "a@b.com"}, {"x", ""}, {"identifier", "second"}, {"sp", "a b"}};
  EXPECT_EQ(q, want);
  EXPECT_TRUE(parseQuery("").empty());
}

TEST(UrlTest, OriginOfIsWhatABrowserSendsInOrigin) {
  // Scheme and host are lowered, and a port is dropped only if it is its own scheme's default:
  // 0080 reads as 80 and goes, while 443 on http stays. 99999 exceeds the port limit of 65535.
  const struct {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://accounts.example.com", "http://accounts.example.com"},
      {"https://accounts.example.com/portal/?x=1#top", "https://accounts.example.com"},
      {"HTTPS://Accounts.Example.COM", "https://accounts.example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"http://example.com:443", "http://example.com:443"},
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"http://example.com:", "http://example.com"},
      {"http://[2001:DB8::1]:8080/", "http://[2001:db8::1]:8080"},
      {"http://[::1]", "http://[::1]"},
      {"http://127.0.0.1:0080", "http://127.0.0.1"},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"http://", std::nullopt},
      {"http://:80", std::nullopt},
      {"http://user@example.com", std::nullopt},
      {"http://example.com:99999", std::nullopt},
      {"http://example.com:123456", std::nullopt},
      {"http://example.com:8o", std::nullopt},
      {"example.com", std::nullopt},
      // A host that would read back as another host and port.
      {"http://:1]:8080", std::nullopt},
      {"http://a:b:80", std::nullopt},
      {"http://[::1:80", std::nullopt},
      {"http://[]", std::nullopt},
      {"http://[[::1]]", std::nullopt},
      {"http://a]b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(originOf(c.url), c.origin);
  }
}

}  // namespace
}  // namespace havrel::web
