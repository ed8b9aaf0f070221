// havrel-server and what it leaves on disk: the files it creates are its owner's alone under a
// umask that would let others read them, and with a secret key the TOTP secrets in the database
// are sealed (those written in the clear before included) and open with that key only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/secret_key_file.h"
#include "server/http_client.h"
#include "server/server_process.h"
#include "store/sealed_secrets.h"
#include "store/sqlite_store.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::ServerProcess;
namespace fs = std::filesystem;

// Both keys are 64 hexadecimal digits, the length a key file must hold, so in the tests below a
// refusal of kKeyB can only be about which key it is, not about its form.
constexpr const char* kKeyA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kKeyB = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";
// A secret no other byte sequence of the database could hold by chance.
constexpr const char* kStoredSecret = "KRUGS4ZANFZSAYJAONSWG4TFOQQHI33U";

// A file that cannot be opened yields an empty string, not an error, so a search that finds
// nothing proves something only if the file is known to exist.
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected one
// of those fails the comparison too. If stat fails, the zeroed struct gives mode 0, which no
// caller expects.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path << ": " << std::strerror(errno);
  return info.st_mode & 07777;
}

// Gives each test a folder of its own. The umask belongs to the whole process and is inherited by
// the servers it spawns, which is how it reaches them; TearDown must put it back for later tests.
class SecretsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What a shell usually has: new files readable by everyone.
    previousMask_ = ::umask(022);
    // mkdtemp replaces the X's in place, so it needs a writable string. root_ is set only once the
    // folder exists: TearDown also runs after a failed SetUp and then finds it empty.
    std::string pattern = (fs::temp_directory_path() / "havrel-secrets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    db_ = root_ / "havrel.db";
  }
  void TearDown() override {
    ::umask(previousMask_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The mode is set with chmod because the umask would strip bits at creation. The temporary
  // stream closes at the end of its statement, so the content is on file before the chmod and
  // before a server reads it.
  fs::path writeFile(const std::string& name, const std::string& content, mode_t mode) {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // The database and the files SQLite keeps beside it, as a copy of the folder would hold them.
  std::string databaseBytes() const {
    // Recent writes may be only in the write-ahead log while the main file still has older pages,
    // so a search for a leaked secret has to cover them all.
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (fs::exists(db_.string() + suffix)) all += bytesOf(db_.string() + suffix);
    }
    return all;
  }

  // A user whose TOTP secret is kStoredSecret, written by a store without a key.
  void seedClearSecret() {
    // A failed ASSERT here leaves only this helper, not the test; the caller's search for the
    // seeded secret then stops the test.
    auto st = store::OpenSQLiteStore(db_.string());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store::User u{.Name = "sealed", .Email = "sealed@example.com", .EmailVerified = true};
    u.MFATOTPSecret = kStoredSecret;
    u.MFAEnabled = true;
    ASSERT_TRUE((*st)->CreateUser(core::Context::background(), u).has_value());
    // Nothing here sets the ID beforehand, so it is read only after CreateUser has succeeded.
    userID_ = u.ID;
  }

  std::vector<std::string> serverArgs(const std::vector<std::string>& more) const {
    // Port 0 lets the system pick a free port, which ServerProcess::port() reads from the log.
    // Naming --store keeps ServerProcess::start from choosing a database in its own scratch
    // folder.
    std::vector<std::string> args{"--listen=127.0.0.1:0", "--store", "sqlite:" + db_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  fs::path root_;
  fs::path db_;
  std::string userID_;
  mode_t previousMask_ = 022;
};

TEST_F(SecretsProcessTest, FilesTheServerCreatesAreTheOwnersOnly) {
  // Neither folder exists yet, so the server has to create both levels, and the mode of each is
  // checked.
  const fs::path mail = root_ / "mail" / "outbox";
  ServerProcess process;
  ASSERT_TRUE(process.start(serverArgs({"--mail", "dir:" + mail.string()}), {}));
  const auto port = process.port();
  ASSERT_TRUE(port) << process.output();
  CurlClient client;
  const auto sent =
      client.post("http://127.0.0.1:" + std::to_string(*port) + "/api/auth/register/send",
                  R"({"email":"someone@example.com"})", {"Content-Type: application/json"});
  ASSERT_EQ(sent.status, 200) << sent.body;

  struct Case {
    fs::path path;
    mode_t mode;
  };
  // Checked while the server runs, since SQLite normally deletes the -wal and -shm files when the
  // last connection closes.
  std::vector<Case> cases{{db_, 0600},
                          {db_.string() + "-wal", 0600},
                          {db_.string() + "-shm", 0600},
                          {root_ / "mail", 0700},
                          {mail, 0700}};
  for (const auto& entry : fs::directory_iterator(mail)) cases.push_back({entry.path(), 0600});
  // Five fixed paths plus one mail file; without this an empty outbox would pass unnoticed.
  ASSERT_EQ(cases.size(), 6u) << "one message was written";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(modeOf(c.path), c.mode);
  }
  process.signal(SIGTERM);
  EXPECT_EQ(process.waitExit(10s), 0) << process.output();
}

TEST_F(SecretsProcessTest, AKeySealsTheSecretsAndOnlyThatKeyOpensThem) {
  seedClearSecret();
  // Shows that this search does find the secret when it is there, which gives the later searches
  // that find nothing their meaning.
  ASSERT_NE(databaseBytes().find(kStoredSecret), std::string::npos) << "the seed is in the clear";
  const fs::path keyA = writeFile("key-a", std::string(kKeyA) + "\n", 0600);

  {
    ServerProcess process;
    ASSERT_TRUE(process.start(serverArgs({"--secret-key-file", keyA.string()}), {}));
    ASSERT_TRUE(process.port()) << process.output();
    // port() has returned, so the server is already listening: sealing must be finished by then,
    // with no clear copy left in the log or in freed pages.
    EXPECT_EQ(databaseBytes().find(kStoredSecret), std::string::npos)
        << "a copy taken while the server runs";
    process.signal(SIGTERM);
    EXPECT_EQ(process.waitExit(10s), 0);
    // Read after waitExit, which joins the reader thread, so the output is complete and the
    // absence of the key covers all of it.
    const std::string out = process.output();
    EXPECT_NE(out.find("sealed the TOTP secrets kept in the clear"), std::string::npos) << out;
    EXPECT_EQ(out.find(kKeyA), std::string::npos) << "the key reached the log";
  }
  EXPECT_EQ(databaseBytes().find(kStoredSecret), std::string::npos);

  // The key the server was given opens the secret again.
  {
    auto box = app::readSecretKeyFile(keyA.string());
    ASSERT_TRUE(box.has_value()) << box.error().message();
    auto st = store::OpenSQLiteStore(db_.string(), {.secrets = *box});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto u = (*st)->GetUserByID(core::Context::background(), userID_);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->MFATOTPSecret, kStoredSecret);
  }

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  // Each case spoils one thing. The shared file holds the right key and fails on mode 0640 alone;
  // substr(1) leaves 63 digits of the 64.
  const Case cases[] = {
      {"another key",
       {"--secret-key-file", writeFile("key-b", kKeyB, 0600).string()},
       "the secret key does not open the store's TOTP secrets"},
      {"no key", {}, "the store's TOTP secrets are encrypted and no secret key was given"},
      {"a key others may read",
       {"--secret-key-file", writeFile("key-shared", kKeyA, 0640).string()},
       "may be read or written by others than its owner"},
      {"a key one digit short",
       {"--secret-key-file", writeFile("key-short", std::string(kKeyA).substr(1), 0600).string()},
       "must hold 64 hexadecimal characters"},
      {"raw bytes instead of hexadecimal",
       {"--secret-key-file", writeFile("key-raw", std::string(32, 'k'), 0600).string()},
       "must hold 64 hexadecimal characters"},
      {"no key file", {"--secret-key-file", (root_ / "missing").string()}, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess process;
    ASSERT_TRUE(process.start(serverArgs(c.args), {}));
    // A server that wrongly started would still be running after ten seconds, and waitExit would
    // return nothing, which is not 2.
    EXPECT_EQ(process.waitExit(10s), 2);
    const std::string out = process.output();
    EXPECT_NE(out.find("havrel-server: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    // Searches for the last 63 digits, so it catches both the full key and the shortened one.
    EXPECT_EQ(out.find(std::string(kKeyA).substr(1)), std::string::npos) << "the key was logged";
  }
  // The refused starts must not have written the secret back in the clear.
  EXPECT_EQ(databaseBytes().find(kStoredSecret), std::string::npos);
}

}  // namespace
}  // namespace havrel::server
