// A person's way through the account API of a spawned havrel-server, over HTTP on 127.0.0.1:
// sign-up with a mailed code, TOTP enrolment read from the key URI as an authenticator app would,
// sign-out, sign-in with the second factor, and a password reset by mail. The server writes its
// mail into a temporary folder, where the test reads the codes and tokens.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "crypto/totp.h"
#include "server/http_client.h"
#include "server/mail_file.h"
#include "server/server_process.h"
#include "web/url.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::RawClient;
using testing::readFile;
using Json = nlohmann::json;

struct MailMessage {
  std::string headers;
  std::string plainBody;  // decoded
};

// The header block and the decoded text/plain part of a message as the dir: sender writes it:
// either a single part or a multipart/alternative message.
std::optional<MailMessage> parseMail(const std::string& text) {
  const auto [headers, body] = testing::splitHead(text);
  std::smatch m;
  std::vector<std::string> parts;
  if (std::regex_search(headers, m,
                        std::regex(R"re(multipart/alternative; boundary="([^"]+)")re"))) {
    const std::string delimiter = "--" + m[1].str() + "\r\n";
    for (size_t at = body.find(delimiter); at != std::string::npos;) {
      const size_t start = at + delimiter.size();
      const size_t next = body.find("--" + m[1].str(), start);
      if (next == std::string::npos) return std::nullopt;
      parts.push_back(body.substr(start, next - start));
      at = body.find(delimiter, next);
    }
  } else {
    parts.push_back(text);
  }
  for (const std::string& part : parts) {
    const auto [partHead, partBody] = testing::splitHead(part);
    if (partHead.find("Content-Type: text/plain") == std::string::npos) continue;
    if (partHead.find("Content-Transfer-Encoding: quoted-printable") == std::string::npos) {
      return MailMessage{headers, partBody};
    }
    return MailMessage{headers, testing::decodeQuotedPrintable(partBody)};
  }
  return std::nullopt;
}

// The one distinct match of `pattern` in `text`; nothing when there is none or several differ.
std::optional<std::string> onlyMatch(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

// A percent-encoded part of the URI; undecodable text is kept as it is, to show in a failure.
std::string decoded(std::string_view text) {
  return web::percentDecode(text, false).value_or(std::string(text));
}

struct KeyURI {
  std::string type;                                        // "totp"
  std::string label;                                       // decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order

  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [key, value] : query) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Splits an otpauth:// URI the way an authenticator app reads it.
std::optional<KeyURI> parseKeyURI(std::string_view uri) {
  constexpr std::string_view kScheme = "otpauth://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  const size_t slash = uri.find('/');
  const size_t question = uri.find('?');
  if (slash == std::string_view::npos || question == std::string_view::npos || question < slash) {
    return std::nullopt;
  }
  KeyURI key{.type = std::string(uri.substr(0, slash)),
             .label = decoded(uri.substr(slash + 1, question - slash - 1))};
  std::string_view query = uri.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    key.query.emplace_back(decoded(pair.substr(0, eq)), decoded(pair.substr(eq + 1)));
    query.remove_prefix(std::min(amp + 1, query.size()));
  }
  return key;
}

struct ApiReply {
  long status = 0;
  Json body;  // discarded when the reply is empty or not JSON
  std::string raw;
};

std::string errorCode(const ApiReply& reply) {
  return reply.body.is_object() && reply.body.contains("error") && reply.body["error"].is_string()
             ? reply.body["error"].get<std::string>()
             : "";
}

std::string stringMember(const Json& object, const std::string& name) {
  return object.is_object() && object.contains(name) && object[name].is_string()
             ? object[name].get<std::string>()
             : "";
}

class AccountFlowTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kEmail = "ada@example.com";
  static constexpr std::string_view kName = "ada";
  static constexpr std::string_view kPassword = "first-Passw0rd";
  static constexpr std::string_view kNewPassword = "second-Passw0rd";

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "havrel-flow-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    mailDir_ = root_ / "mail";
    std::filesystem::create_directory(mailDir_);
    ASSERT_TRUE(server_.start({"--listen=127.0.0.1:0", "--mail", "dir:" + mailDir_.string()}, {}));
    const auto port = server_.port();
    ASSERT_TRUE(port) << server_.output();
    port_ = *port;
  }

  void TearDown() override {
    server_.signal(SIGTERM);
    if (!server_.waitExit(15s)) server_.kill();
    if (HasFailure()) std::fprintf(stderr, "server output:\n%s\n", server_.output().c_str());
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  ApiReply post(std::string_view path, const Json& body) {
    const auto reply = client_.post(url(path), body.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    return {reply.status, Json::parse(reply.body, nullptr, false), reply.body};
  }

  ApiReply getSession(std::string_view token) {
    const auto reply =
        client_.get(url("/api/auth/session"), {"Authorization: Bearer " + std::string(token)});
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    return {reply.status, Json::parse(reply.body, nullptr, false), reply.body};
  }

  // curl's handle here speaks GET and POST; the sign-out goes over a plain socket.
  int deleteSession(std::string_view token) {
    RawClient raw(port_);
    EXPECT_TRUE(raw.connected());
    EXPECT_TRUE(
        raw.send("DELETE /api/auth/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Authorization: Bearer " +
                 std::string(token) + "\r\nContent-Length: 0\r\n\r\n"));
    const auto reply = raw.readResponse();
    EXPECT_TRUE(reply);
    return reply ? reply->status : 0;
  }

  std::vector<std::filesystem::path> mailFiles() const { return testing::mailFiles(mailDir_); }

  // The newest message, which must be addressed to kEmail under `subject`.
  void newestMail(std::string_view subject, MailMessage& out) {
    const auto files = mailFiles();
    ASSERT_FALSE(files.empty());
    const auto message = parseMail(readFile(files.back()));
    ASSERT_TRUE(message) << readFile(files.back());
    EXPECT_NE(message->headers.find("\r\nTo: " + std::string(kEmail) + "\r\n"), std::string::npos)
        << message->headers;
    EXPECT_NE(message->headers.find("\r\nSubject: " + std::string(subject) + "\r\n"),
              std::string::npos)
        << message->headers;
    out = *message;
  }

  // Sign-up with the mailed code, then a password sign-in; keeps the session and the MFA token.
  void registerAndSignIn(std::string& sessionToken, std::string& mfaToken) {
    const Json email = std::string(kEmail);
    ASSERT_EQ(post("/api/auth/register/send", {{"email", email}}).status, 200);
    ASSERT_EQ(mailFiles().size(), 1u);
    MailMessage mail;
    ASSERT_NO_FATAL_FAILURE(newestMail("Verify your email for Havrel", mail));
    const auto code = onlyMatch(mail.plainBody, std::regex(R"((?:^|\D)(\d{6})(?:\D|$))"));
    ASSERT_TRUE(code) << mail.plainBody;

    const auto verified = post("/api/auth/register/verify", {{"email", email}, {"code", *code}});
    ASSERT_EQ(verified.status, 200) << verified.raw;
    const auto registered = post("/api/auth/register", {{"name", std::string(kName)},
                                                        {"email", email},
                                                        {"password", std::string(kPassword)},
                                                        {"code", *code}});
    ASSERT_EQ(registered.status, 201) << registered.raw;

    const auto login =
        post("/api/auth/login", {{"identifier", email}, {"password", std::string(kPassword)}});
    ASSERT_EQ(login.status, 200) << login.raw;
    sessionToken = stringMember(login.body, "token");
    mfaToken = stringMember(login.body, "mfaToken");
    ASSERT_FALSE(sessionToken.empty()) << login.raw;
    ASSERT_FALSE(mfaToken.empty()) << login.raw;
  }

  // Provisioning, then confirmation with a code computed from the secret in the key URI. Keeps
  // that secret and the session the confirmation opens.
  void enrolTotp(const std::string& mfaToken, std::string& secret, std::string& sessionToken) {
    const auto provisioned = post("/api/auth/mfa/totp/provision", {{"token", mfaToken}});
    ASSERT_EQ(provisioned.status, 200) << provisioned.raw;
    const std::string uri = stringMember(provisioned.body, "otpauth_url");
    const auto key = parseKeyURI(uri);
    ASSERT_TRUE(key) << uri;
    EXPECT_EQ(key->type, "totp");
    // An app that honours these would compute other codes if they differed from the defaults.
    EXPECT_EQ(key->param("algorithm"), "SHA1") << uri;
    EXPECT_EQ(key->param("digits"), "6") << uri;
    EXPECT_EQ(key->param("period"), "30") << uri;
    EXPECT_EQ(key->param("issuer"), stringMember(provisioned.body, "issuer")) << uri;
    EXPECT_TRUE(key->label.starts_with(stringMember(provisioned.body, "issuer") + ":")) << uri;
    ASSERT_TRUE(key->param("secret")) << uri;
    secret = *key->param("secret");
    EXPECT_EQ(secret, stringMember(provisioned.body, "secret"));

    const auto verifyWith = [&](const std::string& code) {
      return post("/api/auth/mfa/totp/verify", {{"token", mfaToken}, {"code", code}});
    };
    const auto wrong = verifyWith(wrongCode(secret));
    EXPECT_EQ(wrong.status, 401) << wrong.raw;
    EXPECT_EQ(errorCode(wrong), "invalid_mfa_code");

    const auto verified = verifyWith(freshCode(secret));
    ASSERT_EQ(verified.status, 200) << verified.raw;
    ASSERT_TRUE(verified.body.contains("user")) << verified.raw;
    EXPECT_EQ(verified.body["user"].value("mfaEnabled", false), true) << verified.raw;
    sessionToken = stringMember(verified.body, "token");
    EXPECT_FALSE(sessionToken.empty()) << verified.raw;
  }

  // The code of the step holding the current time; the server also takes the step next to it,
  // so a step that ends before the request arrives does no harm.
  static std::string currentCode(const std::string& secret) {
    const auto code = crypto::generateTOTPCode(secret, core::systemClock()->now());
    EXPECT_TRUE(code) << code.error().message();
    return code ? *code : "";
  }

  // A code of a later step than every code used before: the server takes each code once. When the
  // window (this step and the next) holds no such step any more, waits for the next step.
  std::string freshCode(const std::string& secret) {
    for (;;) {
      const int64_t now = core::systemClock()->now().unixSeconds();
      const int64_t current = now / crypto::kTOTPPeriodSeconds;
      const int64_t step = std::max(current, lastStep_ + 1);
      if (step <= current + 1) {
        lastStep_ = step;
        const auto code = crypto::generateTOTPCode(
            secret, core::Time::fromUnix(step * crypto::kTOTPPeriodSeconds));
        EXPECT_TRUE(code) << code.error().message();
        return code ? *code : "";
      }
      std::this_thread::sleep_for(
          std::chrono::seconds((current + 1) * crypto::kTOTPPeriodSeconds - now) + 100ms);
    }
  }

  // Six digits that are the code of none of the steps around now.
  static std::string wrongCode(const std::string& secret) {
    const core::Time now = core::systemClock()->now();
    std::set<std::string> accepted;
    for (const auto offset : {-60s, -30s, 0s, 30s, 60s}) {
      const auto code = crypto::generateTOTPCode(secret, now + offset);
      EXPECT_TRUE(code);
      if (code) accepted.insert(*code);
    }
    for (int n = 123456;; n = (n + 1) % 1'000'000) {
      char text[8];
      std::snprintf(text, sizeof text, "%06d", n);
      if (!accepted.contains(text)) return text;
    }
  }

  ApiReply signIn(std::string_view password, std::optional<std::string> totpCode) {
    Json body{{"identifier", std::string(kEmail)}, {"password", std::string(password)}};
    if (totpCode) body["totpCode"] = *totpCode;
    return post("/api/auth/login", body);
  }

  testing::ServerProcess server_;
  CurlClient client_;
  std::filesystem::path root_;
  std::filesystem::path mailDir_;
  uint16_t port_ = 0;
  int64_t lastStep_ = -1;  // the step of the last code freshCode gave
};

TEST_F(AccountFlowTest, TotpEnrolmentThenSignOutAndSignInWithCode) {
  std::string firstSession, mfaToken, secret, enrolSession;
  ASSERT_NO_FATAL_FAILURE(registerAndSignIn(firstSession, mfaToken));
  ASSERT_NO_FATAL_FAILURE(enrolTotp(mfaToken, secret, enrolSession));

  {
    SCOPED_TRACE("sign-out");
    const auto before = getSession(firstSession);
    ASSERT_EQ(before.status, 200) << before.raw;
    EXPECT_EQ(before.body["user"].value("mfaEnabled", false), true) << before.raw;
    EXPECT_EQ(deleteSession(firstSession), 204);
    EXPECT_EQ(getSession(firstSession).status, 401);
    EXPECT_EQ(getSession(enrolSession).status, 200) << "only the session signed out ends";
  }

  {
    SCOPED_TRACE("sign-in with the second factor");
    struct Case {
      const char* name;
      std::optional<std::string> code;
      long status;
      std::string error;
    };
    const Case cases[] = {
        {"no code", std::nullopt, 400, "mfa_code_required"},
        {"wrong code", wrongCode(secret), 401, "invalid_mfa_code"},
        {"current code", freshCode(secret), 200, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto reply = signIn(kPassword, c.code);
      EXPECT_EQ(reply.status, c.status) << reply.raw;
      EXPECT_EQ(errorCode(reply), c.error) << reply.raw;
      if (c.status != 200) {
        EXPECT_FALSE(reply.body.contains("token")) << reply.raw;
        continue;
      }
      const std::string token = stringMember(reply.body, "token");
      ASSERT_FALSE(token.empty()) << reply.raw;
      EXPECT_EQ(getSession(token).status, 200);
    }
  }
}

TEST_F(AccountFlowTest, PasswordResetByMailAsksForTheCodeAndEndsEarlierSessions) {
  std::string firstSession, mfaToken, secret, enrolSession;
  ASSERT_NO_FATAL_FAILURE(registerAndSignIn(firstSession, mfaToken));
  ASSERT_NO_FATAL_FAILURE(enrolTotp(mfaToken, secret, enrolSession));
  const auto signedIn = signIn(kPassword, freshCode(secret));
  ASSERT_EQ(signedIn.status, 200) << signedIn.raw;
  const std::string codeSession = stringMember(signedIn.body, "token");
  ASSERT_EQ(getSession(codeSession).status, 200);

  const auto requested = post("/api/auth/password/reset", {{"email", std::string(kEmail)}});
  ASSERT_EQ(requested.status, 202) << requested.raw;
  ASSERT_EQ(mailFiles().size(), 2u);
  MailMessage mail;
  ASSERT_NO_FATAL_FAILURE(newestMail("Reset your Havrel password", mail));
  const auto resetToken =
      onlyMatch(mail.plainBody, std::regex(R"((?:^|[^0-9a-f])([0-9a-f]{64})(?:[^0-9a-f]|$))"));
  ASSERT_TRUE(resetToken) << mail.plainBody;

  const auto confirmed = post("/api/auth/password/reset/confirm",
                              {{"token", *resetToken}, {"password", std::string(kNewPassword)}});
  // With TOTP on, the reset ends as a sign-in with the new password does: it asks for the code,
  // and a right one on the MFA token of the reply opens the session.
  ASSERT_EQ(confirmed.status, 400) << confirmed.raw;
  EXPECT_EQ(errorCode(confirmed), "mfa_code_required") << confirmed.raw;
  EXPECT_FALSE(confirmed.body.contains("token")) << confirmed.raw;
  const std::string resetMfaToken = stringMember(confirmed.body, "mfaToken");
  ASSERT_FALSE(resetMfaToken.empty()) << confirmed.raw;
  const auto verified =
      post("/api/auth/mfa/totp/verify", {{"token", resetMfaToken}, {"code", freshCode(secret)}});
  ASSERT_EQ(verified.status, 200) << verified.raw;
  const std::string resetSession = stringMember(verified.body, "token");
  ASSERT_FALSE(resetSession.empty()) << verified.raw;

  struct SignInCase {
    const char* name;
    std::string_view password;
    bool withCode;
    long status;
    std::string error;
  };
  const SignInCase signIns[] = {
      {"old password", kPassword, true, 401, "invalid_credentials"},
      {"new password without code", kNewPassword, false, 400, "mfa_code_required"},
      {"new password and code", kNewPassword, true, 200, ""},
  };
  for (const SignInCase& c : signIns) {
    SCOPED_TRACE(c.name);
    const auto reply =
        // A wrong password is refused before the code is looked at, so it spends none.
        signIn(c.password, !c.withCode       ? std::nullopt
                           : c.status == 200 ? std::optional(freshCode(secret))
                                             : std::optional(currentCode(secret)));
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(errorCode(reply), c.error) << reply.raw;
    if (c.status == 200) {
      EXPECT_EQ(getSession(stringMember(reply.body, "token")).status, 200);
    }
  }

  // The sessions from before the reset are over; the one its code opened answers.
  for (const std::string& token : {firstSession, enrolSession, codeSession}) {
    EXPECT_EQ(getSession(token).status, 401);
  }
  EXPECT_EQ(getSession(resetSession).status, 200);

  const auto again = post("/api/auth/password/reset/confirm",
                          {{"token", *resetToken}, {"password", "third-Passw0rd"}});
  EXPECT_EQ(again.status, 400) << again.raw;
  EXPECT_EQ(errorCode(again), "invalid_token") << again.raw;
  EXPECT_EQ(signIn("third-Passw0rd", currentCode(secret)).status, 401);
}

}  // namespace
}  // namespace havrel::server
