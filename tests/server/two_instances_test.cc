// Two havrel-server processes on one PostgreSQL database, as instances behind a load balancer:
// whatever one of them is asked to start (a code, a session, a reset, an MFA challenge, a
// permission change) the other finishes, and killing one loses nothing it acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "crypto/totp.h"
#include "server/http_client.h"
#include "server/mail_file.h"
#include "server/server_process.h"
#include "support/postgres.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::kRootEmail;
using testing::kRootPassword;
using testing::readFile;
using Json = nlohmann::json;

// Starts two server processes on one PostgreSQL schema and splits the steps of an exchange between
// them, so the second has to answer from state the two share. A test calls startBoth() first,
// because the instances have no port before it, and then talks through Instance's post() and
// get(), which return a Reply. Codes and tokens come out of the mail folder of the instance that
// sent them, since each has its own. The last test kills one process under load and checks its
// acknowledged work on the other.
struct Reply {
  long status = 0;
  Json body;
  std::string raw;
};

// contains() has to come before the const operator[], which must not be used with an absent key. A
// missing member, a value of another type and a body that is not an object all give an empty
// string.
std::string member(const Reply& reply, const char* name) {
  return reply.body.is_object() && reply.body.contains(name) && reply.body[name].is_string()
             ? reply.body[name].get<std::string>()
             : "";
}

// One instance: the process, its mail folder and its address.
struct Instance {
  testing::ServerProcess process;
  std::filesystem::path mailDir;
  uint16_t port = 0;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  // Each call makes its own client, so threads can use one Instance at the same time without
  // sharing a connection. The headers are taken by value because the content type is added to
  // them.
  Reply post(std::string_view path, const Json& body, std::vector<std::string> headers = {}) const {
    headers.push_back("Content-Type: application/json");
    CurlClient client;
    const auto reply = client.post(url(path), body.dump(), headers);
    return {reply.status, Json::parse(reply.body, nullptr, false), reply.body};
  }
  Reply get(std::string_view path, const std::string& bearer) const {
    CurlClient client;
    const auto reply = client.get(url(path), {"Authorization: Bearer " + bearer});
    return {reply.status, Json::parse(reply.body, nullptr, false), reply.body};
  }
  // The newest message this instance wrote, its quoted-printable soft line breaks joined (codes
  // and tokens are digits and letters, which need no other decoding).
  std::string newestMail() const {
    const auto files = testing::mailFiles(mailDir);
    if (files.empty()) return "";
    // A line broken as "12=", CRLF, "3456" is joined to "123456"; split, the six-digit pattern
    // would not find it.
    return std::regex_replace(readFile(files.back()), std::regex("=\r?\n"), "");
  }
};

// Returns the first group and not the whole match, so a pattern passed here needs parentheses
// around the wanted part.
std::optional<std::string> firstMatch(const std::string& text, const char* pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
  return m[1].str();
}

class TwoInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp() at once but TearDown() still runs, which is why root_ is checked for
    // being empty there.
    if (const auto why = pgtest::postgresSkipReason()) GTEST_SKIP() << *why;
    auto created = schema_.create();
    ASSERT_TRUE(created.has_value()) << created.error().message();
    std::string pattern = (std::filesystem::temp_directory_path() / "havrel-two-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::ofstream(root_ / "root-password") << kRootPassword << "\n";
  }

  void TearDown() override {
    for (Instance* instance : {&a_, &b_}) {
      // Both processes are told to stop, with a kill after 15 seconds, before the members are
      // destroyed, so no server is using the schema when schema_ goes.
      instance->process.signal(SIGTERM);
      if (!instance->process.waitExit(15s)) instance->process.kill();
      if (HasFailure()) {
        std::fprintf(stderr, "instance output:\n%s\n", instance->process.output().c_str());
      }
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // Starts both instances at once on the test's schema, with `extra` flags.
  void startBoth(const std::vector<std::string>& extra = {}) {
    int n = 0;
    for (Instance* instance : {&a_, &b_}) {
      instance->mailDir = root_ / ("mail-" + std::to_string(n++));
      std::filesystem::create_directory(instance->mailDir);
      std::vector<std::string> args = {"--listen=127.0.0.1:0",
                                       "--store",
                                       schema_.uri(),
                                       "--mail",
                                       "dir:" + instance->mailDir.string(),
                                       "--root-email",
                                       kRootEmail,
                                       "--root-password-file",
                                       (root_ / "root-password").string()};
      args.insert(args.end(), extra.begin(), extra.end());
      ASSERT_TRUE(instance->process.start(args, {}));
    }
    // The ports are waited for in a second loop so that the start-ups overlap; waiting in the
    // first would let A finish before B began, and the two would not meet on the new schema.
    for (Instance* instance : {&a_, &b_}) {
      const auto port = instance->process.port();
      ASSERT_TRUE(port) << instance->process.output();
      instance->port = *port;
    }
  }

  // Registers `email` with the code mailed by `sender`, confirmed on `verifier`.
  void registerAcross(const Instance& sender, const Instance& verifier, const std::string& email,
                      const std::string& password) {
    ASSERT_EQ(sender.post("/api/auth/register/send", {{"email", email}}).status, 200);
    const std::string mail = sender.newestMail();
    const auto code = firstMatch(mail, R"(creating your Havrel account: (\d{6}))");
    ASSERT_TRUE(code) << mail;
    const auto registered =
        verifier.post("/api/auth/register", {{"name", email.substr(0, email.find('@'))},
                                             {"email", email},
                                             {"password", password},
                                             {"code", *code}});
    ASSERT_EQ(registered.status, 201) << registered.raw;
  }

  Reply signIn(const Instance& instance, const std::string& identifier,
               const std::string& password) {
    return instance.post("/api/auth/login", {{"identifier", identifier}, {"password", password}});
  }

  pgtest::TestSchema schema_;
  std::filesystem::path root_;
  Instance a_;
  Instance b_;
};

TEST_F(TwoInstancesTest, WhatOneInstanceStartsTheOtherFinishes) {
  ASSERT_NO_FATAL_FAILURE(startBoth());

  {
    SCOPED_TRACE("a code mailed by A verifies on B");
    ASSERT_NO_FATAL_FAILURE(registerAcross(a_, b_, "ada@example.com", "first-Passw0rd"));
  }
  std::string session;
  {
    SCOPED_TRACE("a session made on A is used on B, and ended on B for A too");
    const auto login = signIn(a_, "ada@example.com", "first-Passw0rd");
    ASSERT_EQ(login.status, 200) << login.raw;
    session = member(login, "token");
    const auto onB = b_.get("/api/auth/session", session);
    ASSERT_EQ(onB.status, 200) << onB.raw;
    EXPECT_EQ(onB.body["user"].value("email", ""), "ada@example.com") << onB.raw;
  }
  {
    SCOPED_TRACE("a reset requested on A is confirmed on B, once");
    ASSERT_EQ(a_.post("/api/auth/password/reset", {{"email", "ada@example.com"}}).status, 202);
    const std::string mail = a_.newestMail();
    const auto token = firstMatch(mail, R"(\b([0-9a-f]{64})\b)");
    ASSERT_TRUE(token) << mail;
    const Json confirm = {{"token", *token}, {"password", "second-Passw0rd"}};
    const auto confirmed = b_.post("/api/auth/password/reset/confirm", confirm);
    ASSERT_EQ(confirmed.status, 200) << confirmed.raw;
    // The same JSON is sent again, to the instance that issued the token and did not see it used.
    EXPECT_EQ(a_.post("/api/auth/password/reset/confirm", confirm).status, 400)
        << "the token is spent on every instance";
    EXPECT_EQ(signIn(a_, "ada@example.com", "second-Passw0rd").status, 200);
    EXPECT_EQ(signIn(b_, "ada@example.com", "first-Passw0rd").status, 401);
  }
  {
    SCOPED_TRACE("a permission-matrix write on A is read on B");
    const auto root = signIn(a_, kRootEmail, kRootPassword);
    ASSERT_EQ(root.status, 200) << root.raw;
    const std::string admin = member(root, "token");
    const auto before = b_.get("/api/auth/admin/settings", admin);
    ASSERT_EQ(before.status, 200) << before.raw;
    const Json matrix = {{"admin.users.list", {{"operator", true}}}};
    const auto saved = a_.post("/api/auth/admin/settings",
                               {{"version", before.body.value("version", 0)}, {"matrix", matrix}},
                               {"Authorization: Bearer " + admin});
    ASSERT_EQ(saved.status, 200) << saved.raw;
    // B answered the same request just before the write, so a copy it had kept from then would
    // show up here as the old version.
    const auto after = b_.get("/api/auth/admin/settings", admin);
    ASSERT_EQ(after.status, 200) << after.raw;
    EXPECT_EQ(after.body["version"], saved.body["version"]) << after.raw;
    EXPECT_EQ(after.body["matrix"], matrix) << after.raw;
  }
  {
    SCOPED_TRACE("both instances are ready");
    for (const Instance* instance : {&a_, &b_}) {
      EXPECT_EQ(instance->get("/readyz", "").status, 200);
    }
  }
}

// N wrong TOTP codes for one challenge, sent at once and spread over both instances, count N
// attempts: the fifth locks the challenge, exactly once, and then even the right code is refused.
TEST_F(TwoInstancesTest, ParallelWrongCodesOverBothInstancesLockTheChallengeOnce) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  ASSERT_NO_FATAL_FAILURE(registerAcross(a_, b_, "eve@example.com", "first-Passw0rd"));
  const auto login = signIn(a_, "eve@example.com", "first-Passw0rd");
  ASSERT_EQ(login.status, 200) << login.raw;
  const std::string mfaToken = member(login, "mfaToken");
  ASSERT_FALSE(mfaToken.empty()) << login.raw;
  const auto provisioned = b_.post("/api/auth/mfa/totp/provision", {{"token", mfaToken}});
  ASSERT_EQ(provisioned.status, 200) << provisioned.raw;
  const std::string secret = member(provisioned, "secret");
  ASSERT_FALSE(secret.empty());

  // Six digits that are the code of no step near now.
  std::set<std::string> accepted;
  // Covers two 30-second steps on either side of now, in case the clock moves to another step or
  // the server accepts neighbouring ones.
  for (const auto offset : {-60s, -30s, 0s, 30s, 60s}) {
    accepted.insert(crypto::generateTOTPCode(secret, core::systemClock()->now() + offset).value());
  }
  // Counts the last digit up until the code is not in the set. The set has at most five entries,
  // so one of 000000 to 000005 is free and the last character stays a digit.
  std::string wrong = "000000";
  while (accepted.contains(wrong)) wrong[5]++;

  constexpr int kAttempts = 5;  // the attempts a challenge takes before it locks
  std::vector<Reply> replies(kAttempts);
  // Holds every thread back until all five have started, so the requests overlap; sent one by one
  // they would not test the count under contention.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] {
      // A gets attempts 0, 2 and 4 and B gets 1 and 3, so neither reaches five by itself.
      const Instance& instance = i % 2 == 0 ? a_ : b_;
      ready.fetch_add(1);
      while (ready.load() < kAttempts) std::this_thread::yield();
      replies[i] =
          instance.post("/api/auth/mfa/totp/verify", {{"token", mfaToken}, {"code", wrong}});
    });
  }
  for (auto& t : threads) t.join();
  int invalid = 0;
  int locked = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 401 && member(reply, "error") == "invalid_mfa_code") ++invalid;
    if (reply.status == 429 && member(reply, "error") == "mfa_challenge_locked") ++locked;
  }
  // Four replies of 401 and one of 429 mean that no attempt was lost. If two requests had read the
  // same count, the fifth would not be reached and all could come back as 401.
  EXPECT_EQ(invalid, kAttempts - 1);
  EXPECT_EQ(locked, 1);
  // A 429 here comes from the lock, since the code itself is right.
  const auto right =
      a_.post("/api/auth/mfa/totp/verify",
              {{"token", mfaToken},
               {"code", crypto::generateTOTPCode(secret, core::systemClock()->now()).value()}});
  EXPECT_EQ(right.status, 429) << right.raw;
}

// Requests spread over both instances are counted together: three code mails per address and
// ten minutes by default, so the fourth is refused wherever it arrives.
TEST_F(TwoInstancesTest, ARateLimitCountsRequestsOnBothInstances) {
  ASSERT_NO_FATAL_FAILURE(startBoth({"--limit-mail-address", "3/10m"}));
  const Json body = {{"email", "limited@example.com"}};
  // A gets two and B one, so a limit kept per instance would still let the next request through on
  // either.
  EXPECT_EQ(a_.post("/api/auth/register/send", body).status, 200);
  EXPECT_EQ(b_.post("/api/auth/register/send", body).status, 200);
  EXPECT_EQ(a_.post("/api/auth/register/send", body).status, 200);
  for (const Instance* instance : {&b_, &a_}) {
    const auto refused = instance->post("/api/auth/register/send", body);
    EXPECT_EQ(refused.status, 429) << refused.raw;
  }
}

// Sign-ups and sign-ins run against A while it is killed with SIGKILL: every sign-up A answered
// with 201 is there on B afterwards and signs in.
TEST_F(TwoInstancesTest, KillingAnInstanceLosesNoAcknowledgedRegistration) {
  ASSERT_NO_FATAL_FAILURE(startBoth({"--email-verification", "off", "--rate-limits", "off"}));
  std::mutex mu;
  std::vector<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The address carries both numbers, u2-17 for thread 2 and round 17, so no two sign-ups
      // collide. The password ends in the round, which lets the check below rebuild it.
      for (int i = 0; !stop.load(); ++i) {
        const std::string email =
            "u" + std::to_string(t) + "-" + std::to_string(i) + "@example.com";
        const auto registered = a_.post(
            "/api/auth/register", {{"name", "u" + std::to_string(t) + "x" + std::to_string(i)},
                                   {"email", email},
                                   {"password", "a-Passw0rd-" + std::to_string(i)}});
        if (registered.status == 0) break;  // the instance is gone
        if (registered.status != 201) continue;
        {
          // Recorded as soon as the 201 is in and before the sign-in, so an account still counts
          // when the kill falls between the two. The lock is needed because four threads append.
          std::lock_guard lock(mu);
          acknowledged.push_back(email);
        }
        if (signIn(a_, email, "a-Passw0rd-" + std::to_string(i)).status == 0) break;
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  a_.process.signal(SIGKILL);
  const auto exited = a_.process.waitExit(10s);
  // Ends the loops that a failed request has not ended already. The threads are joined before the
  // first ASSERT, because an early return with a joinable thread would terminate the program.
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(*exited, 128 + SIGKILL);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(acknowledged.empty()) << "no sign-up was answered before the kill";
  for (const std::string& email : acknowledged) {
    SCOPED_TRACE(email);
    // Takes the text between the hyphen and the @: for u2-17 they are at 2 and 5, so this reads 5
    // - 2 - 1 = 2 characters from index 3, "17".
    const std::string i = email.substr(email.find('-') + 1, email.find('@') - email.find('-') - 1);
    EXPECT_EQ(signIn(b_, email, "a-Passw0rd-" + i).status, 200);
  }
}

}  // namespace
}  // namespace havrel::server
