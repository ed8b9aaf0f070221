// The smtp:// and smtps:// mail sender of havrel-server, against the test's own SMTP server on
// 127.0.0.1.
#include "app/mail_smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "server/mail_file.h"
#include "server/smtp_sink.h"
#include "support/address_cases.h"

namespace havrel::app {
namespace {

using namespace std::chrono_literals;
using server::testing::decodeBase64Text;
using server::testing::decodeQuotedPrintable;
using server::testing::kDate;
using server::testing::SMTPSink;
using server::testing::splitHead;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kFrom = "noreply@mail.example.com";

// The value of header `name` in a header block, continuation lines unfolded; nothing when absent.
std::optional<std::string> header(const std::string& head, const std::string& name) {
  std::optional<std::string> value;
  size_t start = 0;
  for (size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = head.substr(start, end - start);
    if (value && (line.starts_with(' ') || line.starts_with('\t'))) {
      *value += line;
    } else if (value) {
      break;
    } else if (line.starts_with(name + ": ")) {
      value = line.substr(name.size() + 2);
    }
  }
  return value;
}

int countLines(const std::string& head, const std::string& prefix) {
  int n = 0;
  size_t start = 0;
  for (size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
    if (head.compare(start, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

// The text of a header made of RFC 2047 "B" words, or the value itself when it has none.
std::string decodeWords(const std::string& value) {
  const std::regex word(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)");
  std::string out;
  bool any = false;
  for (auto it = std::sregex_iterator(value.begin(), value.end(), word);
       it != std::sregex_iterator(); ++it) {
    out += decodeBase64Text((*it)[1].str());
    any = true;
  }
  return any ? out : value;
}

// The parts of a multipart body, each with its own head.
std::vector<std::string> mimeParts(const std::string& body, const std::string& boundary) {
  std::vector<std::string> parts;
  const std::string open = "--" + boundary + "\r\n";
  size_t at = body.find(open);
  while (at != std::string::npos) {
    const size_t next = body.find("\r\n--" + boundary, at + open.size());
    if (next == std::string::npos) break;
    parts.push_back(body.substr(at + open.size(), next + 2 - (at + open.size())));
    at = body.find(open, next + 2);
  }
  return parts;
}

core::Context within(std::chrono::milliseconds limit) {
  return core::Context::background().withTimeout(limit, core::systemClock());
}

bool isTimeout(const core::Error& err) {
  return core::Is(err, core::ErrDeadlineExceeded) || core::Is(err, core::ErrCanceled);
}

// A port of 127.0.0.1 where nothing listens: bound once, then closed.
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class SMTPEmailSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sink_.running()); }

  // A local relay without TLS, as --smtp-starttls off sets it up.
  SMTPSettings relay() const {
    return {.url = sink_.url(), .from = kFrom, .requireStartTLS = false};
  }
  std::shared_ptr<SMTPEmailSender> make(
      SMTPSettings settings, std::shared_ptr<const core::Clock> clock = core::systemClock()) const {
    auto sender = SMTPEmailSender::create(std::move(settings), std::move(clock));
    EXPECT_TRUE(sender) << sender.error().message();
    return sender ? *sender : nullptr;
  }

  SMTPSink sink_;
};

TEST_F(SMTPEmailSenderTest, MessageArrivesWithItsEnvelopeHeadersAndBothBodies) {
  const auto clock = std::make_shared<core::ManualClock>(kDate);
  const auto sender = make(relay(), clock);
  ASSERT_TRUE(sender);
  // A line of a lone dot would end the message early unless it is stuffed on the way.
  const std::string plain = "Your code: 123456\n.\n..two dots\nGrüße\n";
  const std::string html = "<p>Your code: <strong>123456</strong></p>";
  const std::string subject = "Ваш код — Grüße";
  const api::EmailMessage message{{"alice@example.com", "bob@example.org"}, subject, plain, html};
  ASSERT_TRUE(sender->Send(within(5s), message));

  const auto messages = sink_.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& got = messages[0];
  EXPECT_EQ(got.from, kFrom);
  EXPECT_THAT(got.to, ::testing::ElementsAre("alice@example.com", "bob@example.org"));
  EXPECT_FALSE(got.helo.empty());

  const auto [head, body] = splitHead(got.data);
  EXPECT_EQ(header(head, "From"), std::string("Havrel <") + kFrom + ">");
  EXPECT_EQ(countLines(head, "From:"), 1) << head;
  EXPECT_EQ(header(head, "To"), "alice@example.com, bob@example.org");
  EXPECT_EQ(header(head, "Date"), "Tue, 01 Dec 2026 12:00:00 +0000");
  const auto encodedSubject = header(head, "Subject");
  ASSERT_TRUE(encodedSubject) << head;
  EXPECT_TRUE(encodedSubject->starts_with("=?UTF-8?B?")) << *encodedSubject;
  EXPECT_EQ(decodeWords(*encodedSubject), subject);
  const auto id = header(head, "Message-ID");
  ASSERT_TRUE(id) << head;
  EXPECT_TRUE(std::regex_match(*id, std::regex(R"(<[0-9a-f]{32}@mail\.example\.com>)"))) << *id;
  EXPECT_EQ(header(head, "MIME-Version"), "1.0");

  std::smatch m;
  const std::string contentType = header(head, "Content-Type").value_or("");
  ASSERT_TRUE(std::regex_match(contentType, m,
                               std::regex(R"re(multipart/alternative; boundary="([^"]+)")re")))
      << contentType;
  const auto parts = mimeParts(body, m[1].str());
  ASSERT_EQ(parts.size(), 2u) << body;
  // The line break that closes each part's text comes back with it.
  const std::pair<std::string, std::string> want[] = {{"text/plain", plain + "\n"},
                                                      {"text/html", html + "\n"}};
  for (size_t i = 0; i < 2; ++i) {
    const auto [partHead, partBody] = splitHead(parts[i]);
    EXPECT_EQ(header(partHead, "Content-Type"), want[i].first + "; charset=utf-8");
    EXPECT_EQ(decodeQuotedPrintable(partBody), want[i].second);
  }
}

TEST_F(SMTPEmailSenderTest, EachMessageHasItsOwnIDAndConcurrentSendsAllArrive) {
  const auto sender = make(relay());
  ASSERT_TRUE(sender);
  constexpr int kSenders = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      const api::EmailMessage message{
          {"user" + std::to_string(i) + "@example.com"}, "code", "code " + std::to_string(i), ""};
      if (!sender->Send(within(10s), message)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const auto messages = sink_.messages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kSenders));
  std::set<std::string> recipients, ids;
  for (const auto& message : messages) {
    ASSERT_EQ(message.to.size(), 1u);
    recipients.insert(message.to[0]);
    const auto [head, body] = splitHead(message.data);
    ids.insert(header(head, "Message-ID").value_or(""));
    // Each text went with its own envelope.
    EXPECT_EQ(decodeQuotedPrintable(body),
              "code " + message.to[0].substr(4, message.to[0].find('@') - 4) + "\n");
  }
  EXPECT_EQ(recipients.size(), static_cast<size_t>(kSenders));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kSenders));
}

TEST_F(SMTPEmailSenderTest, HeaderInjectionNeverReachesTheServer) {
  const auto sender = make(relay());
  ASSERT_TRUE(sender);
  // A recipient with a line break is refused before any connection is made.
  const auto refused =
      sender->Send(within(5s), {{"victim@example.com\r\nBcc: all@example.com"}, "s", "body", ""});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(isTimeout(refused.error()));
  EXPECT_EQ(sink_.connections(), 0);

  // A subject with one is encoded, so it stays inside the Subject header.
  const std::string subject = "Hello\r\nBcc: all@example.com";
  ASSERT_TRUE(sender->Send(within(5s), {{"victim@example.com"}, subject, "body", ""}));
  const auto messages = sink_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0].to, ::testing::ElementsAre("victim@example.com"));
  const auto head = splitHead(messages[0].data).first;
  EXPECT_EQ(countLines(head, "Bcc"), 0) << head;
  EXPECT_EQ(decodeWords(header(head, "Subject").value_or("")), subject);
}

// The SMTP sender takes exactly the recipients the API takes: a refused one costs no connection,
// an accepted one is delivered with that very address in the envelope.
TEST_F(SMTPEmailSenderTest, RecipientsFollowTheRuleTheAPIApplies) {
  const auto sender = make(relay());
  ASSERT_TRUE(sender);
  std::vector<std::string> delivered;
  for (const auto& c : havrel::testing::addressCases()) {
    SCOPED_TRACE(c.address.substr(0, 80));
    const int before = sink_.connections();
    const auto sent = sender->Send(within(5s), {{c.address}, "s", "body", ""});
    if (c.problem == nullptr) {
      EXPECT_TRUE(sent) << sent.error().message();
      delivered.push_back(c.address);
      continue;
    }
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), ::testing::HasSubstr(c.problem));
    EXPECT_EQ(sink_.connections(), before);
  }
  std::vector<std::string> received;
  for (const auto& message : sink_.messages()) {
    ASSERT_EQ(message.to.size(), 1u);
    received.push_back(message.to[0]);
  }
  EXPECT_EQ(received, delivered);
}

// What goes wrong with the server, or with the way to it, is a plain error naming the server and
// what failed, never a timeout, and no message reaches the sink.
TEST_F(SMTPEmailSenderTest, FailuresArePlainErrorsAndSendNoMessage) {
  struct Case {
    const char* name;
    std::function<void(SMTPSink&)> prepare;
    std::function<SMTPSettings(const SMTPSink&)> settings;
    std::string says;
    bool envelopeSent;  // else not even MAIL FROM went over the connection
  };
  const auto plainRelay = [](const SMTPSink& sink) {
    return SMTPSettings{.url = sink.url(), .from = kFrom, .requireStartTLS = false};
  };
  const Case cases[] = {
      {"recipient refused", [](SMTPSink& sink) { sink.refuseRecipient("nobody@example.com"); },
       plainRelay, "550", true},
      {"message refused after its text",
       [](SMTPSink& sink) { sink.setMode(SMTPSink::Mode::kRejectText); }, plainRelay, "554", true},
      {"connection refused", [](SMTPSink&) {},
       [](const SMTPSink&) {
         return SMTPSettings{.url = "smtp://127.0.0.1:" + std::to_string(closedPort()),
                             .from = kFrom,
                             .requireStartTLS = false};
       },
       "connect", false},
      {"STARTTLS required but not offered", [](SMTPSink&) {},
       [](const SMTPSink& sink) { return SMTPSettings{.url = sink.url(), .from = kFrom}; },
       "STARTTLS", false},
      {"STARTTLS offered but no TLS follows", [](SMTPSink& sink) { sink.offerStartTLS(); },
       [](const SMTPSink& sink) { return SMTPSettings{.url = sink.url(), .from = kFrom}; },
       "SSL connect error", false},
      {"smtps to a server without TLS", [](SMTPSink&) {},
       [](const SMTPSink& sink) {
         return SMTPSettings{.url = "smtps://127.0.0.1:" + std::to_string(sink.port()),
                             .from = kFrom};
       },
       "SSL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPSink sink;
    ASSERT_TRUE(sink.running());
    c.prepare(sink);
    const SMTPSettings settings = c.settings(sink);
    const auto sender = make(settings);
    ASSERT_TRUE(sender);
    const auto start = SteadyClock::now();
    const auto sent =
        sender->Send(within(5s), {{"nobody@example.com"}, "code", "Your code: 123456", ""});
    EXPECT_LT(SteadyClock::now() - start, 4s);
    ASSERT_FALSE(sent);
    const std::string text = sent.error().message();
    EXPECT_FALSE(isTimeout(sent.error())) << text;
    EXPECT_NE(text.find(settings.url), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_TRUE(sink.messages().empty());
    // Without the TLS the settings demand, neither the envelope nor a password goes out.
    if (!c.envelopeSent) {
      for (const char* command : {"MAIL", "RCPT", "AUTH", "DATA"}) {
        EXPECT_FALSE(sink.hasCommand(command)) << command;
      }
    }
  }
}

// A server that stops answering holds the send no longer than the caller's deadline, and the
// error is the deadline's, so the endpoint can answer 504.
TEST_F(SMTPEmailSenderTest, StalledServerEndsAtTheDeadline) {
  const struct {
    const char* name;
    SMTPSink::Mode mode;
  } cases[] = {
      {"silent from the start", SMTPSink::Mode::kSilent},
      {"silent after the message text", SMTPSink::Mode::kStallAfterData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPSink sink(c.mode);
    ASSERT_TRUE(sink.running());
    const auto sender = make({.url = sink.url(), .from = kFrom, .requireStartTLS = false});
    ASSERT_TRUE(sender);
    const auto start = SteadyClock::now();
    const auto sent = sender->Send(within(1s), {{"a@example.com"}, "s", "body", ""});
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(sent);
    EXPECT_TRUE(core::Is(sent.error(), core::ErrDeadlineExceeded)) << sent.error().message();
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(sink.connections(), 1);
    EXPECT_EQ(sink.hasCommand("DATA"), c.mode == SMTPSink::Mode::kStallAfterData);
  }
}

// The message is delivered once the server takes its text; a server that then never answers QUIT
// holds the caller only a moment, far less than its deadline.
TEST_F(SMTPEmailSenderTest, ServerSilentAtQuitHoldsTheCallerOnlyAMoment) {
  sink_.setMode(SMTPSink::Mode::kStallAtQuit);
  const auto sender = make(relay());
  ASSERT_TRUE(sender);
  const auto start = SteadyClock::now();
  const auto sent = sender->Send(within(5s), {{"a@example.com"}, "s", "body", ""});
  const auto took = SteadyClock::now() - start;
  EXPECT_TRUE(sent) << sent.error().message();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(sink_.messages().size(), 1u);
  EXPECT_TRUE(sink_.hasCommand("QUIT"));
}

TEST_F(SMTPEmailSenderTest, CancellationStopsTheTransfer) {
  sink_.setMode(SMTPSink::Mode::kSilent);
  const auto sender = make({.url = sink_.url(),
                            .from = kFrom,
                            .requireStartTLS = false,
                            .timeout = std::chrono::milliseconds(20'000)});
  ASSERT_TRUE(sender);
  auto [ctx, cancel] = core::Context::background().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = SteadyClock::now();
  const auto sent = sender->Send(ctx, {{"a@example.com"}, "s", "body", ""});
  const auto took = SteadyClock::now() - start;
  canceller.join();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(core::Is(sent.error(), core::ErrCanceled)) << sent.error().message();
  EXPECT_LT(took, 2500ms);

  // A context already done sends nothing at all.
  const int before = sink_.connections();
  const auto late = sender->Send(ctx, {{"a@example.com"}, "s", "body", ""});
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), core::ErrCanceled));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink_.connections(), before);
}

TEST_F(SMTPEmailSenderTest, SignsInWithThePasswordFileAndNeverShowsThePassword) {
  const std::string password = "Pw-9f3!kQz secret";
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     ("havrel-smtp-password-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << password << "\n";
  const auto read = readSMTPPasswordFile(file.string());
  std::filesystem::remove(file);
  ASSERT_TRUE(read) << read.error().message();

  sink_.requireAuth("mailer", password);
  const auto sender = make({.url = sink_.url(),
                            .from = kFrom,
                            .user = "mailer",
                            .password = *read,
                            .requireStartTLS = false});
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->Send(within(5s), {{"a@example.com"}, "s", "body", ""}));
  EXPECT_THAT(sink_.authentications(),
              ::testing::ElementsAre(std::string(1, '\0') + "mailer" + '\0' + password));
  EXPECT_EQ(sink_.messages().size(), 1u);

  // The server turns the same password down: the error says so without repeating it.
  SMTPSink strict;
  strict.requireAuth("mailer", "another password");
  const auto refused = make({.url = strict.url(),
                             .from = kFrom,
                             .user = "mailer",
                             .password = *read,
                             .requireStartTLS = false});
  ASSERT_TRUE(refused);
  const auto sent = refused->Send(within(5s), {{"a@example.com"}, "s", "body", ""});
  ASSERT_FALSE(sent);
  EXPECT_FALSE(isTimeout(sent.error()));
  EXPECT_EQ(sent.error().message().find("Pw-9f3"), std::string::npos) << sent.error().message();
  EXPECT_THAT(sent.error().message(), ::testing::HasSubstr(strict.url()));
  EXPECT_TRUE(strict.messages().empty());
}

TEST(SMTPPasswordFileTest, FinalLineBreakGoesAndNothingElse) {
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     ("havrel-smtp-pw-" + std::to_string(::getpid()));
  const struct {
    std::string content;
    std::optional<std::string> password;  // nothing: refused
  } cases[] = {
      {"s3cret\n", "s3cret"},       {"s3cret\r\n", "s3cret"},
      {"s3cret", "s3cret"},         {"s3cret\n\n", "s3cret\n"},
      {"  s3cret \n", "  s3cret "}, {"", std::nullopt},
      {"\n", std::nullopt},         {std::string("s3\0cret", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    const auto got = readSMTPPasswordFile(file.string());
    if (c.password) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.password);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr(file.string()));
      EXPECT_THAT(got.error().message(), ::testing::Not(::testing::HasSubstr("s3")));
    }
  }
  std::filesystem::remove(file);
  const auto missing = readSMTPPasswordFile(file.string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr(file.string()));
}

TEST(SMTPServerURLTest, OnlySchemeHostAndPort) {
  const struct {
    const char* url;
    bool ok;
    bool implicitTLS;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"smtp://mail.example.com:587", true, false, "mail.example.com", 587},
      {"smtps://mail.example.com:465", true, true, "mail.example.com", 465},
      {"smtp://127.0.0.1:2525", true, false, "127.0.0.1", 2525},
      {"smtp://[::1]:25", true, false, "[::1]", 25},
      {"smtp://localhost:1", true, false, "localhost", 1},
      {"smtp://mail.example.com", false},
      {"smtp://mail.example.com:", false},
      {"smtp://mail.example.com:0", false},
      {"smtp://mail.example.com:65536", false},
      {"smtp://mail.example.com:25/path", false},
      {"smtp://user:pass@mail.example.com:25", false},
      {"smtp://mail.example.com:25?x=1", false},
      {"smtp://:25", false},
      {"smtp://-mail.example.com:25", false},
      {"smtp://mail..example.com:25", false},
      {"smtp://[not-ipv6]:25", false},
      {"smtp://::1:25", false},
      {"http://mail.example.com:25", false},
      {"SMTP://mail.example.com:25", false},
      {"smtp://mail.example.com:+25", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = parseSMTPServerURL(c.url);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!c.ok) {
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr("smtp://HOST:PORT"));
      continue;
    }
    EXPECT_EQ(got->implicitTLS, c.implicitTLS);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(SMTPEmailSenderCreateTest, RefusesSettingsThatCannotWork) {
  const struct {
    const char* name;
    SMTPSettings settings;
    const char* says;
  } cases[] = {
      {"no port", {.url = "smtp://mail.example.com", .from = kFrom}, "no port"},
      {"no sender", {.url = "smtp://mail.example.com:25"}, "sender"},
      {"sender with a display name",
       {.url = "smtp://mail.example.com:25", .from = "Havrel <noreply@example.com>"},
       "sender"},
      {"sender with a line break",
       {.url = "smtp://mail.example.com:25", .from = "a@example.com\r\nBcc: b@example.com"},
       "sender"},
      {"password without user",
       {.url = "smtp://mail.example.com:25", .from = kFrom, .password = "pw"},
       "needs an SMTP user"},
      {"user without password",
       {.url = "smtp://mail.example.com:25", .from = kFrom, .user = "mailer"},
       "needs a password"},
      {"user with a line break",
       {.url = "smtp://mail.example.com:25", .from = kFrom, .user = "a\r\nb", .password = "pw"},
       "control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sender = SMTPEmailSender::create(c.settings);
    ASSERT_FALSE(sender);
    EXPECT_THAT(sender.error().message(), ::testing::HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace havrel::app
