// havrel-server sending its verification mail over SMTP to the test's own server on 127.0.0.1:
// what arrives, a server that stalls (504 within the endpoint's deadline), a server that refuses
// (500, the pending code kept for the next send).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "server/http_client.h"
#include "server/mail_file.h"
#include "server/server_process.h"
#include "server/smtp_sink.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::decodeQuotedPrintable;
using testing::ServerProcess;
using testing::SMTPSink;
using testing::splitHead;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kSender = "noreply@havrel.test";
constexpr const char* kUser = "new.user@example.com";

// Each test gets its own sink, server and client. sink_ is declared before process_, so it is
// built first and destroyed last, and the server's mail target outlives the server.
class SMTPProcessTest : public ::testing::Test {
 protected:
  // A sink that could not bind or listen holds no listener. The fatal failure here keeps the test
  // body from running against a dead address.
  void SetUp() override { ASSERT_TRUE(sink_.running()); }
  // Starts the server on a free port, sending to the sink without TLS; `extra` flags follow.
  void start(const std::vector<std::string>& extra = {}) {
    // The sink bound its port in its constructor, so its URL is already known here. STARTTLS is
    // off because the sink speaks no TLS.
    std::vector<std::string> args = {"--listen",        "127.0.0.1:0", "--mail",      sink_.url(),
                                     "--smtp-starttls", "off",         "--mail-from", kSender};
    args.insert(args.end(), extra.begin(), extra.end());
    // A fatal assertion in a helper leaves just the helper, so callers have to check for one
    // themselves before they go on.
    ASSERT_TRUE(process_.start(args, {}));
    const auto port = process_.port();
    ASSERT_TRUE(port) << process_.output();
    port_ = *port;
  }
  void TearDown() override { process_.kill(); }

  // A transport error is recorded but does not end the test. A reply that is not JSON becomes a
  // discarded value instead of throwing, so status checks still run and print the body.
  std::pair<long, Json> post(std::string_view path, const Json& body) {
    const auto reply = client_.post("http://127.0.0.1:" + std::to_string(port_) + std::string(path),
                                    body.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }
  std::pair<long, Json> sendCode() { return post("/api/auth/register/send", {{"email", kUser}}); }

  // The six-digit code in the plain part of a verification message, checked on the way.
  static std::string codeOf(const SMTPSink::Message& message) {
    // The CRLFs around each expected header pin the whole line, so a longer subject or a header
    // whose name merely ends in "Subject" does not match.
    const auto [head, body] = splitHead(message.data);
    EXPECT_NE(head.find("\r\nSubject: Verify your email for Havrel\r\n"), std::string::npos)
        << head;
    EXPECT_NE(head.find(std::string("\r\nFrom: Havrel <") + kSender + ">\r\n"), std::string::npos)
        << head;
    std::smatch m;
    if (!std::regex_search(head, m, std::regex(R"re(boundary="([^"]+)")re"))) {
      ADD_FAILURE() << "no multipart boundary in\n" << head;
      // ADD_FAILURE does not stop the caller, so the empty string stands for "no code" and fails
      // the caller's own check on the code.
      return "";
    }
    const std::string open = "--" + m[1].str() + "\r\n";
    const size_t start = body.find(open);
    // If the opening delimiter is missing, start is npos and this sum wraps round to a small
    // offset; the test below rejects that case whatever was found.
    const size_t end = body.find("\r\n--" + m[1].str(), start + open.size());
    if (start == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "no parts in\n" << body;
      return "";
    }
    const auto [partHead, partBody] = splitHead(body.substr(start + open.size(), end - start));
    EXPECT_NE(partHead.find("text/plain"), std::string::npos) << partHead;
    const std::string plain = decodeQuotedPrintable(partBody);
    // The newline straight after the digits makes the match exact: ": 123456" at the end of a line
    // gives 123456, while a seventh digit gives no match. m is overwritten here, so the boundary
    // has to be used before this point.
    if (!std::regex_search(plain, m,
                           std::regex(R"(verification code to continue[^:]*: (\d{6})\n)"))) {
      ADD_FAILURE() << "no code in\n" << plain;
      return "";
    }
    return m[1].str();
  }

  SMTPSink sink_;
  ServerProcess process_;
  CurlClient client_;
  uint16_t port_ = 0;
};

TEST_F(SMTPProcessTest, VerificationMailArrivesAndItsCodeVerifies) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(process_.output().find("mail=" + sink_.url()), std::string::npos) << process_.output();
  const auto [status, body] = sendCode();
  ASSERT_EQ(status, 200) << body << process_.output();
  // The sink stores a message before it answers 250 and wakes this wait, so nothing depends on a
  // fixed sleep.
  ASSERT_TRUE(sink_.waitForMessages(1, 5s)) << process_.output();
  const auto messages = sink_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from, kSender);
  EXPECT_THAT(messages[0].to, ::testing::ElementsAre(kUser));
  const std::string code = codeOf(messages[0]);
  ASSERT_EQ(code.size(), 6u);
  // The code travels only in the mail, never in the log.
  EXPECT_EQ(process_.output().find(code), std::string::npos) << process_.output();

  // Feeding the code back shows that the mailed code is the one the server holds for this address.
  const auto [verified, reply] =
      post("/api/auth/register/verify", {{"email", kUser}, {"code", code}});
  EXPECT_EQ(verified, 200) << reply;
  EXPECT_EQ(reply.value("verified", false), true) << reply;
}

TEST_F(SMTPProcessTest, StallingServerGets504WithinTheSendDeadline) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A connection reads its mode once, when it begins, so the mode has to be set before the send
  // that opens it.
  sink_.setMode(SMTPSink::Mode::kStallAfterData);
  // From here on this local hides the fixture's start(), which has already been called.
  const auto start = SteadyClock::now();
  const auto [status, body] = sendCode();
  const auto took = SteadyClock::now() - start;
  EXPECT_EQ(status, 504) << body << process_.output();
  EXPECT_EQ(body.value("error", ""), "smtp_timeout") << body;
  // The endpoint's deadline is ten seconds; the reply comes with it, not long after.
  EXPECT_GE(took, 9s);
  // The window is 9 to 12 seconds: an immediate error fails the lower bound, and a late reply the
  // upper. The sink keeps a stalled connection for up to 30 seconds, so its own close does not end
  // the wait first.
  EXPECT_LT(took, 12s);
  // Shows that the session got as far as DATA, so the time was not lost at connecting or at the
  // envelope.
  EXPECT_TRUE(sink_.hasCommand("DATA"));
}

TEST_F(SMTPProcessTest, RefusedMailGets500AndTheNextSendMailsTheSameCode) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Refused once its text is in, so the test sees the code the failed send carried.
  sink_.setMode(SMTPSink::Mode::kRejectText);
  auto [status, body] = sendCode();
  EXPECT_EQ(status, 500) << body << process_.output();
  EXPECT_EQ(body.value("error", ""), "verification_failed") << body;
  // Exactly one refused message also means that the failed send was not retried with a second
  // copy.
  ASSERT_EQ(sink_.rejected().size(), 1u);
  const std::string code = codeOf(sink_.rejected()[0]);
  ASSERT_EQ(code.size(), 6u);

  sink_.setMode(SMTPSink::Mode::kAccept);
  // The second failure comes earlier in the dialogue: RCPT gets 550, so no text is sent and the
  // code can be seen neither in messages() nor in a new rejected() entry.
  sink_.refuseRecipient(kUser);
  std::tie(status, body) = sendCode();
  EXPECT_EQ(status, 500) << body << process_.output();
  EXPECT_EQ(body.value("error", ""), "verification_failed") << body;
  EXPECT_TRUE(sink_.messages().empty());

  sink_.acceptAllRecipients();
  std::tie(status, body) = sendCode();
  ASSERT_EQ(status, 200) << body << process_.output();
  ASSERT_TRUE(sink_.waitForMessages(1, 5s));
  // The code from the first refused mail has survived two failed sends; a fresh one made on either
  // retry would differ.
  EXPECT_EQ(codeOf(sink_.messages()[0]), code);
}

TEST_F(SMTPProcessTest, SignsInWithThePasswordFileAndLogsNoSecret) {
  const std::string password = "smtp-Pa55word!9";
  std::string pattern =
      (std::filesystem::temp_directory_path() / "havrel-smtp-process-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string has to be writable and the path is taken from
  // it afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server starts. The sink expects the password without this newline, so the server has to drop
  // it.
  std::ofstream(dir / "password") << password << "\n";
  // From now on MAIL without a successful AUTH gets 530, so a 200 from the send proves the
  // sign-in.
  sink_.requireAuth("mailer", password);
  // Not wrapped in a fatal check, so that the directory is removed even if the start fails; the
  // failure is looked at after that.
  start({"--smtp-user", "mailer", "--smtp-password-file", (dir / "password").string()});
  // The file is gone before the first send, which can succeed only with a password read earlier.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(HasFatalFailure());

  const auto [status, body] = sendCode();
  ASSERT_EQ(status, 200) << body << process_.output();
  ASSERT_TRUE(sink_.waitForMessages(1, 5s));
  EXPECT_EQ(codeOf(sink_.messages()[0]).size(), 6u);
  // One sign-in is expected, with an empty authorisation identity: NUL, "mailer", NUL, password,
  // 23 bytes in all. The first NUL is built by count because a C string literal would end at it.
  EXPECT_THAT(sink_.authentications(),
              ::testing::ElementsAre(std::string(1, '\0') + "mailer" + '\0' + password));
  const std::string out = process_.output();
  EXPECT_NE(out.find("mail=" + sink_.url() + " "), std::string::npos) << out;
  // Sent in the clear, the password draws a warning at start, which does not repeat it.
  EXPECT_NE(out.find("unencrypted"), std::string::npos) << out;
  EXPECT_EQ(out.find(password), std::string::npos) << out;
}

}  // namespace
}  // namespace havrel::server
