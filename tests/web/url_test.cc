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
  EXPECT_EQ(percentDecode(queryEscape(text), true), text);
}

TEST(UrlTest, ParseQueryKeepsOrderEmptyValuesAndSkipsBrokenPairs) {
  const QueryParams q =
      parseQuery("token=&identifier=a%40b.com&x&bad=%zz&&identifier=second&sp=a+b");
  const QueryParams want = {
      {"token", ""}, {"identifier", "a@b.com"}, {"x", ""}, {"identifier", "second"}, {"sp", "a b"}};
  EXPECT_EQ(q, want);
  EXPECT_TRUE(parseQuery("").empty());
}

}  // namespace
}  // namespace havrel::web
