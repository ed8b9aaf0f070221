/*
 * Tests the logger at three levels: entries recorded in memory by a Capture, the text that
 * formatEntry builds, and the bytes that reach standard error. The output tests redirect the
 * descriptor to a temporary file and read it back, which requires that log capture is ended first.
 * Info lines may stay pending until a flush, a later warning or error, or process exit, so the
 * tests differ in whether they call flush before reading.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "core/time.h"
#include "support/logged_value.h"
#include "support/quiet_log.h"

namespace havrel::core::log {
namespace {

const Error kBoom("boom");

TEST(LogTest, CaptureRecordsMessageLevelAndFields) {
  // It has to exist before the calls below, since it records what is logged during its lifetime.
  Capture capture;
  warn("email sender not configured; suppressing email delivery", {{"subject", "Verify"}});
  error("failed to reset mfa state for read-only account",
        {{"err", kBoom}, {"userID", "u-1"}, {"email", "a@b.c"}});
  info("counted", {{"n", 42}});

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, Level::kWarn);
  EXPECT_EQ(entries[0].message, "email sender not configured; suppressing email delivery");
  // A missing field yields a null pointer, so the pointer is checked before it is read.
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
  // An empty value still gets quotes, so the line shows that the key has a value. A value with an
  // equals sign is quoted because it could otherwise be taken for another pair.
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

// Whatever a value holds, its line is one line of printable text that reads back to exactly that
// value, so a logged value can neither break a record nor pass for another one.
TEST(LogTest, FormatEscapesWhatCouldBreakOrFakeALine) {
  struct Case {
    const char* what;
    std::string value;
    std::string text;  // after "info msg k="
  };
  const Case cases[] = {
      {"ordinary non-ASCII stays as it is", "Zo\u00EB", "Zo\u00EB"},
      {"and is quoted only for its blank", "\u674E\u96F7 Zo\u00EB", "\"\u674E\u96F7 Zo\u00EB\""},
      {"line separator", "a\u2028b", "\"a\\u2028b\""},
      {"paragraph separator", "\u2029", "\"\\u2029\""},
      {"NEL", "x\u0085y", "\"x\\u0085y\""},
      {"other C1 control", "\u009B", "\"\\u009b\""},
      {"right-to-left override", "\u202Eevil", "\"\\u202eevil\""},
      {"isolates", "\u2066a\u2069", "\"\\u2066a\\u2069\""},
      {"zero width space", "a\u200Bb", "\"a\\u200bb\""},
      {"byte order mark", "\uFEFF", "\"\\ufeff\""},
      {"tag beyond the BMP", "\U000E0041", "\"\\U000e0041\""},
      {"terminal escape", "\x1B[2J", "\"\\x1b[2J\""},
      {"DEL", "\x7F", "\"\\x7f\""},
      {"invalid byte", "\xFF", "\"\\xff\""},
      {"truncated sequence",
       "\xE2\x80"
       "A",
       "\"\\xe2\\x80A\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"a backslash stays apart from an escape", "\\u2028", "\"\\\\u2028\""},
      {"forged record", "x\n2026-01-01T00:00:00.000Z error forged k=v",
       "\"x\\n2026-01-01T00:00:00.000Z error forged k=v\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = formatEntry({Level::kInfo, "msg", {{"k", c.value}}});
    EXPECT_EQ(line, "info msg k=" + c.text);
    EXPECT_FALSE(hasUnsafeText(line)) << line;
    ASSERT_TRUE(line.starts_with("info msg k=")) << line;
    // The prefix "info msg k=" is 11 characters long, so the rest is the value as written. Reading
    // it back must give the original bytes, which shows that no two of these values share one
    // written form.
    EXPECT_EQ(havrel::testing::readLoggedValue(std::string_view(line).substr(11)), c.value) << line;
  }
}

TEST(LogTest, MessagesAndKeysAreEscapedToo) {
  // A message is escaped without being put in quotes, and its backslash is doubled so that it
  // cannot be mistaken for the start of an escape.
  EXPECT_EQ(formatEntry({Level::kWarn, "two\nlines\u2028and \u202Emore\\", {}}),
            "warn two\\nlines\\u2028and \\u202emore\\\\");
  EXPECT_EQ(formatEntry({Level::kInfo, "m", {{"k\u0085ey", "v"}}}), "info m k\\u0085ey=v");
}

TEST(LogTest, LevelThresholdDropsLowerEntries) {
  Capture capture;
  setLevel(Level::kWarn);
  info("dropped");
  warn("kept");
  // The threshold outlives the Capture, so it is put back before the assertions. A failing ASSERT
  // returns at once and would otherwise leave later tests without their info lines.
  setLevel(Level::kInfo);
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "kept");
}

TEST(LogTest, ConcurrentWritersLoseNothing) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) info("tick", {{"thread", t}});
    });
  }
  // Joining first ensures that all 8 * 100 calls have returned before the entries are counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.entries().size(), 800u);
}

// Points standard error at a temporary file for the duration of a test, so what the logger writes
// can be read back.
class LogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    havrel::test::endLogCapture();  // these tests read what reaches the descriptor
    flush();                        // earlier lines belong on the real standard error
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/havrel-log-test-XXXXXX";
    file_ = mkstemp(path);
    ASSERT_GE(file_, 0);
    // The open descriptor keeps the file alive after its name is gone, so nothing is left in /tmp
    // even if the test crashes.
    unlink(path);
    // Keeps the real standard error reachable, since the next step makes its descriptor refer to
    // the file.
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(dup2(file_, STDERR_FILENO), 0);
  }
  void TearDown() override {
    // Pending lines must go to the temporary file, so they are flushed before the descriptor is
    // switched back.
    flush();
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
  }

  std::vector<std::string> writtenLines() const {
    std::string text;
    char buf[64 * 1024];
    for (off_t at = 0;;) {
      // After dup2, file_ and standard error share one file offset. pread takes its own position
      // and leaves that offset alone, so reading does not move the place where the logger writes
      // next. It also lets a test call this repeatedly and get the file from its start.
      const ssize_t n = pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  int file_ = -1;
  int saved_ = -1;
};

TEST_F(LogOutputTest, LinesFromManyThreadsArriveWholeOnceAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // Info calls may return before their lines are written, so the file is complete only after this.
  flush();

  const auto lines = writtenLines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  // next[t] is the number expected in the next line of thread t. Lines of different threads may
  // interleave freely, but after "thread=1 i=0" the next line of thread 1 must carry i=1. A lost,
  // repeated or reordered line breaks the match.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1;
    int i = -1;
    const size_t at = line.find(" info tick ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, " info tick thread=%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]) << line;
    ++next[t];
  }
}

TEST_F(LogOutputTest, WarningsAndErrorsAreWrittenBeforeTheCallReturns) {
  info("routine");
  // No flush follows. The warning must push out the info line queued before it as well as itself,
  // in that order.
  warn("disk almost full", {{"free", "1%"}});
  auto lines = writtenLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info routine)")))
      << lines[0];
  // The stamp is the time of logging, in UTC.
  const auto stamp = parseRFC3339(lines[0].substr(0, lines[0].find(' ')));
  ASSERT_TRUE(stamp) << lines[0];
  const int64_t nowNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  EXPECT_LT(std::abs(nowNanos - stamp->unixNanos()), int64_t{5'000'000'000}) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" warn disk almost full free=1%")) << lines[1];

  error("gave up", {{"err", kBoom}});
  lines = writtenLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with(" error gave up err=boom")) << lines[2];
}

TEST_F(LogOutputTest, EachRecordStaysOneLineWhateverItsValuesHold) {
  const std::string forged = "\n2026-01-01T00:00:00.000Z error forged";
  const std::string breaks[] = {"\n", "\r", "\r\n", "\v", "\f", "\u0085", "\u2028", "\u2029"};
  // The forged text starts with a line feed of its own, so each value holds two breaks around a
  // line that looks like a real record.
  for (const std::string& b : breaks) warn("login failed", {{"user", "eve" + b + forged}});
  error("done" + breaks[0] + "error forged too");
  const auto lines = writtenLines();
  ASSERT_EQ(lines.size(), std::size(breaks) + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_FALSE(hasUnsafeText(lines[i]));
    // The 8 warnings have indexes 0 to 7 and the error has index 8, so a forged record that split
    // off would shift the levels as well as the count.
    EXPECT_EQ(lines[i].find(" warn ") != std::string::npos, i < std::size(breaks));
  }
  EXPECT_TRUE(lines.back().ends_with(" error done\\nerror forged too"));
}

TEST(LogExitTest, LinesStillPendingAtExitAreWritten) {
  // This style starts the child by running the test program afresh instead of continuing after a
  // fork, which matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  havrel::test::endLogCapture();  // the child must write its line, not capture it
  EXPECT_EXIT(
      {
        info("last words before exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "info last words before exit");
}

}  // namespace
}  // namespace havrel::core::log
