// havrel-server's administrative start-up: the settings database and the first root account,
// checked on the spawned binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <tuple>

#include "server/http_client.h"
#include "server/mail_file.h"
#include "server/server_process.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::kRootEmail;
using testing::kRootPassword;
using testing::ServerProcess;
using Json = nlohmann::json;

// Runs the spawned server binary against files in a fresh temporary directory and judges it by its
// HTTP replies, output and exit status. The fixture prepares the password file and the database
// path and turns them into flags; a test passes those either to failedStart, which waits for a
// process to exit by itself, or to RunningServer, which owns a live process until it goes out of
// scope. A token from signIn is passed to the later calls. Two servers started one after the other
// in a test share the same database file, which is how persistence is checked.
class AdminProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "havrel-admin-XXXXXX").string();
    // mkdtemp replaces the six X's inside the buffer it is given, so the pattern has to be a
    // writable string and holds the real directory name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    passwordFile_ = (root_ / "root-password").string();
    // The blanks and the newline around the password are deliberate: tests sign in with the bare
    // password, so start-up has to trim what it reads. The temporary stream closes at the end of
    // the statement, so the content is written before a server is spawned.
    std::ofstream(passwordFile_) << "  " << kRootPassword << "\n";
    settingsDB_ = (root_ / "settings.db").string();
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(root_, ec);
  }

  // The standard flags of these tests, then `extra`.
  std::vector<std::string> flags(std::vector<std::string> extra = {}) const {
    const std::string store = "sqlite:" + settingsDB_;
    // Port 0 lets the system pick a free port, so tests running in parallel do not collide;
    // RunningServer asks the process for the port it got.
    std::vector<std::string> args = {"--listen",
                                     "127.0.0.1:0",
                                     "--store",
                                     store,
                                     "--root-email",
                                     kRootEmail,
                                     "--root-password-file",
                                     passwordFile_,
                                     "--email-verification",
                                     "off"};
    // The extra flags go last because some cases repeat a flag already in the list, such as
    // --store, and rely on the later value being the one used.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The exit status and output of a server that must not start.
  std::pair<std::optional<int>, std::string> failedStart(const std::vector<std::string>& args) {
    ServerProcess process;
    EXPECT_TRUE(process.start(args, {}));
    // The status is optional, and an empty one does not compare equal to 2, so a start without an
    // exit status fails the caller's check. The output is read after the wait, when the final
    // error message has been printed.
    const auto status = process.waitExit(20s);
    return {status, process.output()};
  }

  std::filesystem::path root_;
  std::string passwordFile_;
  // The path stays the same for the whole test, so a second server finds what the first one
  // stored.
  std::string settingsDB_;
};

// A running server with a signed-in root account.
class RunningServer {
 public:
  // Fatal assertions return from the enclosing function and do not compile in a constructor, so
  // failures are recorded with EXPECT. Without a port, port_ becomes 0 and the requests that
  // follow fail too.
  explicit RunningServer(const std::vector<std::string>& args) {
    EXPECT_TRUE(process_.start(args, {}));
    const auto port = process_.port();
    EXPECT_TRUE(port) << process_.output();
    port_ = port.value_or(0);
  }
  // SIGTERM lets the server end by itself, and the kill comes only after 15 seconds. Waiting here
  // matters to tests that restart: the next server should not open the database while this one
  // still runs.
  ~RunningServer() {
    process_.signal(SIGTERM);
    if (!process_.waitExit(15s)) process_.kill();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string signIn(const std::string& email, const std::string& password) {
    const auto reply =
        client_.post(url("/api/auth/login"), Json{{"email", email}, {"password", password}}.dump(),
                     {"Content-Type: application/json"});
    EXPECT_EQ(reply.status, 200) << reply.body << process_.output();
    // Parsing with exceptions off gives a discarded value for a malformed body. That is not an
    // object, so the result is an empty token, which the callers check for.
    const Json body = Json::parse(reply.body, nullptr, false);
    return body.is_object() ? body.value("token", "") : "";
  }
  std::pair<long, Json> getSettings(const std::string& token) {
    const auto reply =
        client_.get(url("/api/auth/admin/settings"), {"Authorization: Bearer " + token});
    // A body that is not JSON becomes a discarded value instead of an exception, so the caller can
    // still compare the status.
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }
  std::pair<long, Json> postSettings(const std::string& token, const Json& body) {
    const auto reply =
        client_.post(url("/api/auth/admin/settings"), body.dump(),
                     {"Content-Type: application/json", "Authorization: Bearer " + token});
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }
  std::string output() { return process_.output(); }

  // A request with a JSON body (or none) and a bearer token (or none): status and parsed body.
  std::pair<long, Json> send(const std::string& method, std::string_view path,
                             const std::string& token, const Json& body = nullptr) {
    std::vector<std::string> headers;
    // An empty token means no Authorization header at all, which is how the tests make anonymous
    // calls such as registering or asking for a reset.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    std::string text;
    // A null body, the default, means no content; an empty object would be sent as {} with its
    // content type.
    if (!body.is_null()) {
      headers.push_back("Content-Type: application/json");
      text = body.dump();
    }
    // Any method other than GET or POST is sent as DELETE, so a new verb needs its own branch
    // here. Only the POST branch passes the body text on.
    const auto reply = method == "GET"    ? client_.get(url(path), headers)
                       : method == "POST" ? client_.post(url(path), text, headers)
                                          : client_.del(url(path), headers);
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }

 private:
  ServerProcess process_;
  uint16_t port_ = 0;
  CurlClient client_;
};

TEST_F(AdminProcessTest, MatrixOutlivesARestart) {
  const Json matrix = {{"admin.users.delete.write", {{"operator", true}}},
                       {"registration", {{"admin", true}, {"operator", false}}}};
  {
    // The braces around this part end the first server before the second is started on the same
    // database file.
    RunningServer server(flags());
    const std::string token = server.signIn(kRootEmail, kRootPassword);
    ASSERT_FALSE(token.empty());
    // The version sent is the one the writer believes is current. With nothing saved yet that is
    // 0, and the accepted write answers with 1. After the restart the stored version is still 1,
    // so a second write that sends 0 is stale and gets 409.
    const auto [status, body] = server.postSettings(token, {{"version", 0}, {"matrix", matrix}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body, (Json{{"version", 1}, {"matrix", matrix}}));
    // The root account's password stays out of the log.
    EXPECT_EQ(server.output().find(kRootPassword), std::string::npos);
  }
  RunningServer server(flags());
  const std::string token = server.signIn(kRootEmail, kRootPassword);
  const auto [status, body] = server.getSettings(token);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, (Json{{"version", 1}, {"matrix", matrix}}));
  // And the stored version still guards writes.
  EXPECT_EQ(server.postSettings(token, {{"version", 0}, {"matrix", Json::object()}}).first, 409);
}

// The reset token of the newest message in `mailDir`.
std::string newestResetToken(const std::filesystem::path& mailDir) {
  // Taking the last entry as the newest rests on mailFiles listing the messages oldest first.
  const auto files = testing::mailFiles(mailDir);
  if (files.empty()) return "";
  std::ifstream in(files.back(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Quoted-printable may break a long line; hexadecimal digits themselves stay as they are.
  const std::string joined = std::regex_replace(text, std::regex("=\r\n"), "");
  std::smatch m;
  // The match refers into the joined text, so that text must be a named string that outlives the
  // search. The first run of 64 lower-case hexadecimal digits is taken; without one the result is
  // empty and the caller's length check fails.
  return std::regex_search(joined, m, std::regex("[0-9a-f]{64}")) ? m.str() : "";
}

// The steps build on each other and cannot be reordered freely: the session opened after the reset
// is the one that is paused, resumed and finally ended, and the last checks need the user to be
// gone.
TEST_F(AdminProcessTest, RootRunsAUsersLifecycle) {
  const std::filesystem::path mailDir = root_ / "mail";
  // The mail goes to a directory instead of a mail server, so the test can read the reset token
  // from the message file.
  RunningServer server(flags({"--mail", "dir:" + mailDir.string()}));
  const std::string root = server.signIn(kRootEmail, kRootPassword);
  ASSERT_FALSE(root.empty());

  // A user that already holds a proxy UUID, made by root.
  const std::string chosen = "0f8e7d6c-5b4a-4392-8170-abcdefabcdef";
  // These bindings are not const because later steps assign new replies to them through std::tie.
  // The address is given in mixed case here and in lower case afterwards, so both spellings must
  // lead to the same account.
  auto [status, body] =
      server.send("POST", "/api/admin/users", root,
                  {{"email", "Client@Example.com"}, {"uuid", chosen}, {"groups", {"VIP"}}});
  ASSERT_EQ(status, 201) << body.dump();
  const std::string userID = body["user"]["id"];
  EXPECT_EQ(body["user"]["proxyUuid"], chosen);

  // It has no password until a reset sets one; then it signs in.
  ASSERT_EQ(
      server.send("POST", "/api/auth/password/reset", "", {{"email", "client@example.com"}}).first,
      202);
  // The message is looked for right after the 202, so it has to be on disk by the time that reply
  // arrives.
  const std::string resetToken = newestResetToken(mailDir);
  ASSERT_EQ(resetToken.size(), 64u);
  ASSERT_EQ(server
                .send("POST", "/api/auth/password/reset/confirm", "",
                      {{"token", resetToken}, {"password", "client-Passw0rd"}})
                .first,
            200);
  const std::string user = server.signIn("client@example.com", "client-Passw0rd");
  ASSERT_FALSE(user.empty());
  // As an operator it may list users, until it is paused.
  ASSERT_EQ(
      server.send("POST", "/api/auth/admin/users/" + userID + "/role", root, {{"role", "operator"}})
          .first,
      200);
  EXPECT_EQ(server.send("GET", "/api/auth/users", user).first, 200);

  EXPECT_EQ(server.send("POST", "/api/admin/users/" + userID + "/pause", root).second,
            (Json{{"message", "user paused"}}));
  // The token is the one issued before the pause. It is answered 403 with a reason, not 401, and
  // works again after the resume without a new sign-in, so pausing must leave the session in
  // place.
  std::tie(status, body) = server.send("GET", "/api/auth/users", user);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body.value("error", ""), "account_suspended");
  EXPECT_EQ(server.send("POST", "/api/admin/users/" + userID + "/resume", root).first, 200);
  EXPECT_EQ(server.send("GET", "/api/auth/users", user).first, 200);

  // An expiry given as a bare date is taken as midnight UTC: 2030-01-01 comes back as
  // 2030-01-01T00:00:00Z.
  std::tie(status, body) = server.send("POST", "/api/admin/users/" + userID + "/renew-uuid", root,
                                       {{"expires_at", "2030-01-01"}});
  ASSERT_EQ(status, 200) << body.dump();
  const std::string renewed = body["proxy_uuid"];
  EXPECT_NE(renewed, chosen);
  EXPECT_EQ(body["expires_at"], "2030-01-01T00:00:00Z");

  // A blocked address cannot register, in whatever case it is written.
  EXPECT_EQ(
      server.send("POST", "/api/admin/blacklist", root, {{"email", "Spam@Example.com"}}).first,
      200);
  std::tie(status, body) =
      server.send("POST", "/api/auth/register", "",
                  {{"name", "spam"}, {"email", "SPAM@example.com"}, {"password", "spam-Passw0rd"}});
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body.value("error", ""), "email_blacklisted");

  // Deleting the user ends its session; the listing no longer has it.
  EXPECT_EQ(server.send("DELETE", "/api/admin/users/" + userID, root).first, 200);
  // Here the answer is 401, unlike the 403 of a paused user, because the session itself no longer
  // exists.
  EXPECT_EQ(server.send("GET", "/api/auth/session", user).first, 401);
  // This reply is used again below. The client is deleted and the blocked registration made no
  // account, so root is the one user left and body[0] is root, the account the next deletion is
  // aimed at.
  std::tie(status, body) = server.send("GET", "/api/auth/users", root);
  ASSERT_EQ(status, 200);
  for (const Json& u : body) EXPECT_NE(u.value("id", ""), userID);
  // Root stays untouchable.
  EXPECT_EQ(server.send("DELETE", "/api/admin/users/" + body[0].value("id", ""), root).first, 403);

  const std::string log = server.output();
  // Finding an expected entry first shows that the log was captured, so the absence of the secrets
  // below means something.
  EXPECT_NE(log.find("admin action"), std::string::npos);
  for (const char* secret : {kRootPassword, "client-Passw0rd", resetToken.c_str()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AdminProcessTest, UnusableStartSettingsStopTheServerWithStatus2) {
  // A settings file whose table has other columns than the program writes.
  const std::string foreign = (root_ / "foreign.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  // The table has the expected name but not the expected columns, so the file opens as a valid
  // database and the start has to fail on the table's shape.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE admin_settings (id INTEGER PRIMARY KEY, name TEXT)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The connection is closed before any server is spawned, so the test itself holds nothing on the
  // file.
  sqlite3_close(db);
  // A plain file standing where a directory is needed makes the path impossible to open even for a
  // privileged user, which a permission-based case would not.
  const std::string aFile = (root_ / "plain-file").string();
  std::ofstream(aFile) << "x";
  const std::string shortPassword = (root_ / "short-password").string();
  // The file holds 10 bytes, which would pass a limit of 8 to 72, but only 7 remain after
  // trimming. The case therefore fails the start only if the length is checked on the trimmed
  // password.
  std::ofstream(shortPassword) << " 1234567 \n";

  const struct {
    const char* name;
    std::vector<std::string> extra;
    const char* says;
  } cases[] = {
      {"settings file inside a file",
       {"--store", "sqlite:" + aFile + "/settings.db"},
       "cannot open the store database"},
      {"settings table of another shape", {"--store", "sqlite:" + foreign}, "lacks column"},
      {"missing password file",
       {"--root-password-file", (root_ / "none").string()},
       "cannot read the root password file"},
      {"password too short", {"--root-password-file", shortPassword}, "8 to 72 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, out] = failedStart(flags(c.extra));
    // Each case must give the status, the program's prefix and its own reason, must not report
    // listening, and must not repeat the short password in the message.
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("havrel-server: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    EXPECT_EQ(out.find("1234567"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace havrel::server
