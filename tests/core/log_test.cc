#include "core/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace havrel::core::log {
namespace {

const Error kBoom("boom");

TEST(LogTest, CaptureRecordsMessageLevelAndFields) {
  Capture capture;
  warn("email sender not configured; suppressing email delivery", {{"subject", "Verify"}});
  error("failed to reset mfa state for read-only account",
        {{"err", kBoom}, {"userID", "u-1"}, {"email", "a@b.c"}});
  info("counted", {{"n", 42}});

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, Level::kWarn);
  EXPECT_EQ(entries[0].message, "email sender not configured; suppressing email delivery");
  ASSERT_NE(entries[0].field("subject"), nullptr);
  EXPECT_EQ(*entries[0].field("subject"), "Verify");
  EXPECT_EQ(entries[1].level, Level::kError);
  EXPECT_EQ(*entries[1].field("err"), "boom");
  EXPECT_EQ(*entries[1].field("userID"), "u-1");
  EXPECT_EQ(entries[1].field("missing"), nullptr);
  EXPECT_EQ(*entries[2].field("n"), "42");
}

TEST(LogTest, FormatQuotesValuesThatNeedIt) {
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "info msg k=plain"},
      {"two words", "info msg k=\"two words\""},
      {"", "info msg k=\"\""},
      {"a=b", "info msg k=\"a=b\""},
      {"say \"hi\"\n", "info msg k=\"say \\\"hi\\\"\\n\""},
      {"\x01", "info msg k=\"\\x01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatEntry({Level::kInfo, "msg", {{"k", c.value}}}), c.text);
  }
}

TEST(LogTest, LevelThresholdDropsLowerEntries) {
  Capture capture;
  setLevel(Level::kWarn);
  info("dropped");
  warn("kept");
  setLevel(Level::kInfo);
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "kept");
}

TEST(LogTest, ConcurrentWritersLoseNothing) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) info("tick", {{"thread", t}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.entries().size(), 800u);
}

}  // namespace
}  // namespace havrel::core::log
