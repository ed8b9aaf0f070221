// The `dir:PATH` mail sender of havrel-server.
#include "app/mail_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "server/mail_file.h"
#include "support/address_cases.h"
#include "support/base64.h"

namespace havrel::app {
namespace {

using server::testing::decodeQuotedPrintable;
using server::testing::kDate;
using server::testing::splitHead;

// Splits at CRLF and drops the line ends. Text after the last CRLF is reported as a failure rather
// than returned: "a\r\nb" leaves start at 3 with a size of 4. A lone LF stays inside its line.
std::vector<std::string> crlfLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
    lines.emplace_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with CRLF";
  return lines;
}

TEST(FormatMessageTest, PlainMessageIsExact) {
  api::EmailMessage message{{"a@example.com", "b@example.com"}, "Your code", "Code: 123456\n", ""};
  // With an empty HTML body there is a single part, so the boundary must not show up in the text.
  // The angle brackets around the id are added by formatMessage().
  const auto text = formatMessage(message, kDate, "id-1@localhost", "unused");
  ASSERT_TRUE(text) << text.error().message();
  // The LF in the body becomes CRLF and one more CRLF follows the body, which is why the text ends
  // in an empty line.
  EXPECT_EQ(*text,
            "Date: Tue, 01 Dec 2026 12:00:00 +0000\r\n"
            "From: Havrel <no-reply@localhost>\r\n"
            "To: a@example.com, b@example.com\r\n"
            "Subject: Your code\r\n"
            "Message-ID: <id-1@localhost>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Code: 123456\r\n"
            "\r\n");
}

TEST(FormatMessageTest, BodiesSurviveQuotedPrintableWithShortLines) {
  // Mixes the cases quoted-printable has to handle: non-ASCII bytes, a literal "=", a run of 300
  // characters that needs soft line breaks, and a space and a tab at the end of a line.
  const std::string body =
      "Grüße, 100% = sure\n" + std::string(300, 'x') + "\ntrailing space \nlast\ttab\t";
  const auto text = formatMessage({{"a@example.com"}, "s", body, ""}, kDate, "i@l", "b");
  ASSERT_TRUE(text);
  // Quoted-printable allows 76 characters per line, not counting the CRLF. The short header lines
  // of this message fit the same limit.
  for (const auto& line : crlfLines(*text)) EXPECT_LE(line.size(), 76u) << line;
  // The added "\n" is the line end that formatMessage() puts after the body.
  EXPECT_EQ(decodeQuotedPrintable(splitHead(*text).second), body + "\n");
}

TEST(FormatMessageTest, BothBodiesMakeTwoAlternativeParts) {
  const api::EmailMessage message{{"a@example.com"}, "s", "plain text", "<p>html</p>"};
  const auto text = formatMessage(message, kDate, "i@l", "BOUNDARY");
  ASSERT_TRUE(text);
  const auto [head, body] = splitHead(*text);
  EXPECT_NE(head.find("Content-Type: multipart/alternative; boundary=\"BOUNDARY\"\r\n"),
            std::string::npos);
  std::vector<std::string> parts;
  // The delimiter line "--BOUNDARY\r\n" is 2 + 8 + 2 = 12 bytes, so a part starts at `at + 12`.
  size_t at = body.find("--BOUNDARY\r\n");
  while (at != std::string::npos) {
    // Without a CRLF at its end this pattern finds the next delimiter as well as the closing
    // "--BOUNDARY--". The search for `at` below needs the CRLF right after the name, so it misses
    // the closing one and ends the loop.
    const size_t next = body.find("\r\n--BOUNDARY", at + 12);
    ASSERT_NE(next, std::string::npos);
    // `next + 2` keeps the CRLF before the delimiter in the part, which is where the "\n" at the
    // end of the wanted bodies comes from.
    parts.push_back(body.substr(at + 12, next + 2 - (at + 12)));
    at = body.find("--BOUNDARY\r\n", next + 2);
  }
  EXPECT_TRUE(body.ends_with("--BOUNDARY--\r\n"));
  ASSERT_EQ(parts.size(), 2u);
  // The order matters: multipart/alternative lists its parts from the least to the most preferred,
  // so HTML comes last.
  const std::pair<std::string, std::string> want[] = {{"text/plain", "plain text\n"},
                                                      {"text/html", "<p>html</p>\n"}};
  for (size_t i = 0; i < 2; ++i) {
    const auto [partHead, partBody] = splitHead(parts[i]);
    EXPECT_NE(partHead.find("Content-Type: " + want[i].first + "; charset=utf-8"),
              std::string::npos);
    EXPECT_EQ(decodeQuotedPrintable(partBody), want[i].second);
  }
}

TEST(FormatMessageTest, SubjectCannotAddHeaderLines) {
  // The first subject tries to start a header line of its own; the second is non-ASCII and too
  // long for one encoded word.
  const std::string subjects[] = {
      "Hi\r\nBcc: evil@example.com",
      "Ваш код подтверждения для входа в личный кабинет сервиса — длинная тема",
  };
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(subject);
    const auto text = formatMessage({{"a@example.com"}, subject, "b", ""}, kDate, "i@l", "x");
    ASSERT_TRUE(text);
    const auto lines = crlfLines(splitHead(*text).first);
    std::string decoded;
    bool inSubject = false;
    for (const auto& line : lines) {
      EXPECT_FALSE(line.starts_with("Bcc")) << line;
      // A folded field goes on in lines that start with a space, so inSubject stays set until a
      // line starts another field.
      if (line.starts_with("Subject: ")) {
        inSubject = true;
      } else if (!line.starts_with(" ")) {
        inSubject = false;
      }
      if (!inSubject) continue;
      const std::string word = line.substr(line.find("=?"));
      // 75 characters is the limit for one encoded word, its "=?" and "?=" included.
      EXPECT_LE(word.size(), 75u);
      ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
      // "=?UTF-8?B?" takes 10 characters and the closing "?=" 2 more, so the Base64 text is the
      // word without those 12.
      const std::string chunk = ::havrel::testing::decodeBase64(word.substr(10, word.size() - 12))
                                    .value_or("(not base64)");
      // Each encoded word holds whole characters: it starts on a UTF-8 lead byte.
      EXPECT_NE(static_cast<unsigned char>(chunk[0]) & 0xC0, 0x80);
      decoded += chunk;
    }
    // The joined chunks give back the exact subject, so the CRLF of the first one travels as
    // encoded data and not as a line end.
    EXPECT_EQ(decoded, subject);
  }
}

TEST(FormatMessageTest, RecipientsMustBeBareAddresses) {
  struct Case {
    std::vector<std::string> to;
    bool ok;
  };
  // The To field joins recipients with ", ", so an entry that holds a comma itself would turn into
  // two recipients. Spaces, line breaks and the "Name <...>" form are refused as well, and so is
  // an empty list.
  const Case cases[] = {
      {{"a@example.com"}, true},
      {{}, false},
      {{""}, false},
      {{"a@example.com\r\nBcc: evil@example.com"}, false},
      {{"a b@example.com"}, false},
      {{"a@example.com, evil@example.com"}, false},
      {{"Name <a@example.com>"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to.empty() ? "(none)" : c.to[0]);
    const auto text = formatMessage({c.to, "s", "b", ""}, kDate, "i@l", "x");
    EXPECT_EQ(text.has_value(), c.ok);
  }
}

// The rule the API applies to the addresses it takes, so the mail refuses none of them.
TEST(FormatMessageTest, RecipientsArePlainAddressesOnly) {
  for (const auto& c : havrel::testing::addressCases()) {
    SCOPED_TRACE(c.address.substr(0, 80));
    // A null `problem` marks a valid address. isPlainAddress(), checkPlainAddress() and
    // formatMessage() must agree on each case, and the last two must also give the problem in
    // their message.
    EXPECT_EQ(isPlainAddress(c.address), c.problem == nullptr);
    const auto checked = checkPlainAddress(c.address);
    // Second in the list, so a good first recipient cannot hide a bad one.
    const auto text =
        formatMessage({{"first@example.com", c.address}, "s", "b", ""}, kDate, "i@l", "x");
    if (c.problem == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_NE(text->find(c.address), std::string::npos);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().message(), ::testing::HasSubstr(c.problem));
    ASSERT_FALSE(text);
    const std::string& message = text.error().message();
    // Recipients are counted from 1 in the error, so the bad second entry is "recipient 2".
    EXPECT_THAT(message, ::testing::StartsWith("recipient 2: invalid address \""));
    EXPECT_THAT(message, ::testing::HasSubstr(c.problem));
    // The address is quoted in the error short and printable, whatever it holds.
    EXPECT_LT(message.size(), 250u) << message;
    EXPECT_TRUE(std::all_of(message.begin(), message.end(), [](unsigned char b) {
      return b >= 0x20 && b < 0x7F;
    })) << message;
  }
}

TEST(FormatMessageTest, NoLineIsLongerThan998Bytes) {
  std::vector<std::string> to;
  for (int i = 0; i < 300; ++i) to.push_back(fmt::format("recipient-{}@example.com", i));
  // Addresses of the longest kind, also next to each other.
  const std::string longest = std::string(64, 'l') + "@" + std::string(63, 'd') + "." +
                              std::string(63, 'd') + "." + std::string(61, 'd');
  // Puts three copies side by side from index 7 on. Each is 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254
  // bytes, so a line holds three of them with separators but not a fourth.
  to.insert(to.begin() + 7, 3, longest);
  to.push_back(longest);
  const std::string subjects[] = {
      std::string(900, 's'),   // the longest subject that goes as it is
      std::string(5000, 's'),  // printable, but encoded so that it can be folded
      "Ваш код " + std::string(3000, 'x'),
  };
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(subject.substr(0, 20));
    // Both values sit at their limit: "Message-ID: <" and ">" add 14 bytes to the 984 of the id
    // for a line of 998, and 70 characters is the longest boundary MIME allows.
    const auto text = formatMessage({to, subject, "plain", "<p>html</p>"}, kDate,
                                    std::string(984, 'i'), std::string(70, 'b'));
    ASSERT_TRUE(text) << text.error().message();
    for (const auto& line : crlfLines(*text)) EXPECT_LE(line.size(), 998u) << line.substr(0, 80);

    // Unfolded, the To field lists every recipient in order.
    std::string field;
    bool inTo = false;
    for (const auto& line : crlfLines(splitHead(*text).first)) {
      if (line.starts_with("To: ")) {
        inTo = true;
      } else if (!line.starts_with(" ")) {
        inTo = false;
      }
      // A continuation line keeps its leading space, so joining the lines restores the ", "
      // between recipients wherever the field was folded.
      if (inTo) field += line;
    }
    std::string want = "To: ";
    for (size_t i = 0; i < to.size(); ++i) want += (i > 0 ? ", " : "") + to[i];
    EXPECT_EQ(field, want);
  }

  // The other header lines that hold caller input refuse what would not fit or would break them.
  const api::EmailMessage twoParts{{"a@example.com"}, "s", "plain", "<p>html</p>"};
  // Each pair spoils either the id or the boundary and leaves the other valid, so a refusal points
  // at one value.
  const std::pair<std::string, std::string> refused[] = {
      {std::string(985, 'i'), "b"},  // "Message-ID: <" and ">" make 999 bytes
      {"", "b"},
      {"a b@l", "b"},
      {"a>\r\nBcc: evil@example.com", "b"},
      {"i@l", std::string(71, 'b')},
      {"i@l", ""},
      {"i@l", "b\"\r\nBcc: evil@example.com"},
  };
  for (const auto& [id, boundary] : refused) {
    SCOPED_TRACE(id.substr(0, 40) + " / " + boundary.substr(0, 40));
    EXPECT_FALSE(formatMessage(twoParts, kDate, id, boundary));
  }
}

class DirEmailSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. SetUp() removes the
    // parent folder and does not create dir_, so open() has to make the folders itself.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("havrel-mail-test-" + std::to_string(::getpid())) / "out";
    std::filesystem::remove_all(dir_.parent_path());
  }
  void TearDown() override { std::filesystem::remove_all(dir_.parent_path()); }

  // Lists all entries, whatever their names, so a leftover temporary file shows up in the tests
  // too. Sorting is needed because directory_iterator gives no fixed order.
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(DirEmailSenderTest, EachMessageIsOneOwnerOnlyFileAndItsBodyStaysOutOfTheLog) {
  auto sender = DirEmailSender::open(dir_);
  ASSERT_TRUE(sender) << sender.error().message();
  core::log::Capture log;
  const api::EmailMessage message{{"a@example.com"}, "Verify", "Your code is 481516\n", ""};
  ASSERT_TRUE((*sender)->Send(core::Context::background(), message));

  const auto written = files();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].extension(), ".eml");
  struct stat st {};
  ASSERT_EQ(::stat(written[0].c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets just the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Binary mode leaves the CRLF line ends as they are on disk, and the checks below search for
  // them.
  std::ifstream in(written[0], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\r\nTo: a@example.com\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSubject: Verify\r\n"), std::string::npos) << text;
  EXPECT_EQ(decodeQuotedPrintable(splitHead(text).second), message.PlainBody + "\n");

  for (const auto& entry : log.entries()) {
    // Searches the formatted entry, so the code is found wherever it appears in the log line.
    EXPECT_EQ(core::log::formatEntry(entry).find("481516"), std::string::npos);
  }
}

TEST_F(DirEmailSenderTest, ConcurrentSendsWriteSeparateFiles) {
  auto sender = DirEmailSender::open(dir_);
  ASSERT_TRUE(sender);
  // 8 threads with 10 messages each use the bodies t * 10 + i, which run from 0 to 79 without a
  // repeat.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  // The threads only count failures; the check follows after join(), when no thread writes any
  // more.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const api::EmailMessage m{{"a@example.com"}, "n", std::to_string(t * kEach + i), ""};
        if (!(*sender)->Send(core::Context::background(), m)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Two sends that picked the same file name would overwrite one body, and the set would then hold
  // fewer than 80.
  std::set<std::string> bodies;
  for (const auto& path : files()) {
    EXPECT_EQ(path.extension(), ".eml") << path;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    bodies.insert(decodeQuotedPrintable(splitHead(text.str()).second));
  }
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(DirEmailSenderTest, RefusedMessagesLeaveNoFile) {
  auto sender = DirEmailSender::open(dir_);
  ASSERT_TRUE(sender);
  // The context is cancelled before Send() and the message itself is valid, so the cancellation
  // alone explains the refusal. The next call turns this around, with a live context and a bad
  // address.
  auto [cancelled, cancel] = core::Context::background().withCancel();
  cancel();
  const auto afterCancel = (*sender)->Send(cancelled, {{"a@example.com"}, "s", "b", ""});
  ASSERT_FALSE(afterCancel);
  EXPECT_TRUE(core::Is(afterCancel.error(), core::ErrCanceled));
  EXPECT_FALSE((*sender)->Send(core::Context::background(), {{"bad address"}, "s", "b", ""}));
  // files() does not filter names, so a partly written file would fail this as well.
  EXPECT_TRUE(files().empty());
}

TEST_F(DirEmailSenderTest, OpenFailsWhenThePathCannotBeAFolder) {
  std::filesystem::create_directories(dir_.parent_path());
  const auto file = dir_.parent_path() / "plain-file";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before open() sees it.
  std::ofstream(file) << "x";
  EXPECT_FALSE(DirEmailSender::open(file));
  // A regular file in the middle of the path must make open() fail too, not just one at its end.
  EXPECT_FALSE(DirEmailSender::open(file / "below"));
  // dir_ does not exist yet in this test, so open() has to create three levels: out, new and
  // nested.
  EXPECT_TRUE(DirEmailSender::open(dir_ / "new" / "nested"));
}

}  // namespace
}  // namespace havrel::app
