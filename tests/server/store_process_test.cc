// havrel-server on a SQLite database file, over HTTP: what a reply acknowledged is still there
// after a clean stop and after the process is killed, and a copy of the file taken while the
// server runs gives away no session.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/http_client.h"
#include "server/server_process.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::ServerProcess;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Runs a server process on a SQLite file in a fresh temporary directory and talks to it over HTTP.
// A test calls start() first, since that stores the port url() builds on, then makes accounts with
// registerUser() and sessions with signIn(). The restart tests stop the process with a signal and
// call start() again on the same db_, so whatever the second process knows came from the file. The
// last test leaves the server running and searches the raw bytes of copied files for the tokens it
// was given.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "havrel-store-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable string. root_ is
    // set after it succeeds, and TearDown() leaves the disk alone while root_ is empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    db_ = root_ / "havrel.db";
  }

  void TearDown() override {
    // stop() resets server_, so this catches a test that ended with its server still up. The
    // process goes before the directory that holds its database.
    if (server_) stop(SIGKILL);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // A new server process on the test's database file.
  void start() {
    server_ = std::make_unique<ServerProcess>();
    // Port 0 lets the kernel pick a free port, which is read back below. With verification off,
    // registerUser() can register without a mailed code.
    ASSERT_TRUE(server_->start({"--listen=127.0.0.1:0", "--store", "sqlite:" + db_.string(),
                                "--email-verification", "off"},
                               {}));
    const auto port = server_->port();
    ASSERT_TRUE(port) << server_->output();
    port_ = *port;
  }

  // Stops the server with `sig` and returns its exit status.
  std::optional<int> stop(int sig) {
    server_->signal(sig);
    // A server that has not exited after 15 seconds is killed and the result stays empty, which
    // equals no expected status, so the caller's check fails.
    auto status = server_->waitExit(15s);
    if (!status) server_->kill();
    if (HasFailure()) std::fprintf(stderr, "server output:\n%s\n", server_->output().c_str());
    server_.reset();
    return status;
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::pair<long, Json> post(std::string_view path, const Json& body) {
    const auto reply = client_.post(url(path), body.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }

  std::pair<long, Json> get(std::string_view path, const std::string& token) {
    const auto reply = client_.get(url(path), {"Authorization: Bearer " + token});
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }

  // Registers `name` (an e-mail address at example.com) and returns the user's id.
  std::string registerUser(const std::string& name) {
    const auto [status, body] =
        post("/api/auth/register",
             {{"name", name}, {"email", name + "@example.com"}, {"password", "Passw0rd-" + name}});
    EXPECT_EQ(status, 201) << body.dump();
    return body.value("/user/id"_json_pointer, std::string());
  }

  // Signs `name` in and returns the session token.
  std::string signIn(const std::string& name) {
    const auto [status, body] = post("/api/auth/login", {{"identifier", name + "@example.com"},
                                                         {"password", "Passw0rd-" + name}});
    EXPECT_EQ(status, 200) << body.dump();
    return body.value("token", std::string());
  }

  fs::path root_;
  fs::path db_;
  std::unique_ptr<ServerProcess> server_;
  uint16_t port_ = 0;
  CurlClient client_;
};

TEST_F(StoreProcessTest, AccountSessionAndTrialOutliveARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = registerUser("ada");
  ASSERT_FALSE(id.empty());
  const std::string token = signIn("ada");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(stop(SIGTERM), 0);

  ASSERT_NO_FATAL_FAILURE(start());
  const auto [sessionStatus, session] = get("/api/auth/session", token);
  EXPECT_EQ(sessionStatus, 200) << session.dump();
  EXPECT_EQ(session.value("/user/id"_json_pointer, std::string()), id) << session.dump();
  const auto [listStatus, list] = get("/api/auth/subscriptions", token);
  ASSERT_EQ(listStatus, 200) << list.dump();
  // The quotes on both sides make this match the whole string, "trial-" and the id, and not a
  // longer one that contains it.
  EXPECT_NE(list.dump().find("\"trial-" + id + "\""), std::string::npos) << list.dump();
  // The password hash came back too.
  EXPECT_FALSE(signIn("ada").empty());
}

TEST_F(StoreProcessTest, NoAcknowledgedRegistrationIsLostWhenTheProcessIsKilled) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back("user" + std::to_string(i));
    ASSERT_FALSE(registerUser(names.back()).empty());
  }
  // Killed the moment the last reply arrived: nothing may be waiting in the process to be
  // written.
  EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);

  ASSERT_NO_FATAL_FAILURE(start());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(signIn(name).empty());
  }
}

TEST_F(StoreProcessTest, ACopyOfTheFileTakenWhileRunningHoldsNoSessionToken) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_FALSE(registerUser("ada").empty());
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) tokens.push_back(signIn("ada"));

  std::string copied;
  // In SQLite's WAL mode recent commits can sit in the "-wal" file until a checkpoint, so the main
  // file alone could lack the account. A file that does not exist is skipped.
  for (const char* suffix : {"", "-wal"}) {
    const fs::path from = db_.string() + suffix;
    if (!fs::exists(from)) continue;
    const fs::path to = root_ / (std::string("copy.db") + suffix);
    fs::copy_file(from, to);
    copied += fileBytes(to);
  }
  // Guards the search below: an empty or stale copy would hold no token either and pass for the
  // wrong reason.
  ASSERT_NE(copied.find("ada@example.com"), std::string::npos) << "the copy holds no account";
  for (const std::string& token : tokens) {
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(copied.find(token), std::string::npos) << "token in the clear: " << token;
    // The token must still be good, otherwise its absence from the copy would prove nothing.
    EXPECT_EQ(get("/api/auth/session", token).first, 200);
  }
}

}  // namespace
}  // namespace havrel::server
