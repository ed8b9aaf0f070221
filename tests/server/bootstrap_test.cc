// The first root account made at start.
#include "app/bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "crypto/bcrypt.h"
#include "store/memory_store.h"
#include "support/failing_store.h"

namespace havrel::app {
namespace {

// Calls ensureRootAccount directly on an in-memory store and then looks the account up to see what
// was made or changed. Password files are written to a temporary directory for each test. To stage
// a race between instances, a wrapping store runs a hook just before CreateUser, while the test
// keeps access to the store beneath it. A failed start is seen as a result without a value, whose
// message is checked as well.
constexpr const char* kPassword = "first-r00t-password";

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "havrel-boot-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string file(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path) << content;
    return path.string();
  }
  // A store error and a missing user both come back as nothing, so an empty result alone does not
  // tell them apart.
  std::optional<store::User> byEmail(const std::string& email) {
    auto u = st_->GetUserByEmail(ctx_, email);
    if (!u) return std::nullopt;
    return *u;
  }

  std::filesystem::path dir_;
  // Each test gets its own fixture object and so its own empty store; accounts do not carry over.
  std::shared_ptr<store::Store> st_ = store::NewMemoryStore();
  core::Context ctx_ = core::Context::background();
};

TEST_F(BootstrapTest, CreatesTheRootAccountOnceWithThePasswordOfTheFile) {
  const std::string passwordFile = file("password", "\n  " + std::string(kPassword) + "  \n");
  ASSERT_TRUE(ensureRootAccount(*st_, " Root@Example.com ", passwordFile).has_value());
  auto root = byEmail("root@example.com");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Name, "root");
  EXPECT_EQ(root->Role, "root");
  EXPECT_EQ(root->Level, store::LevelAdmin);
  EXPECT_TRUE(root->EmailVerified);
  EXPECT_TRUE(root->Active);
  EXPECT_TRUE(crypto::comparePassword(root->PasswordHash, kPassword));

  // A second start leaves the account as it is, password included.
  const std::string other = file("other", "another-password");
  // The second file holds a different password, so a start that applied it again would change the
  // stored hash and fail the comparison with the first look-up.
  ASSERT_TRUE(ensureRootAccount(*st_, "root@example.com", other).has_value());
  EXPECT_EQ(byEmail("root@example.com"), root);
}

TEST_F(BootstrapTest, WithoutAFileTheAccountHasNoUsablePassword) {
  ASSERT_TRUE(ensureRootAccount(*st_, "root@example.com", "").has_value());
  auto root = byEmail("root@example.com");
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->PasswordHash.empty());
  // An empty hash must match no password, not even the empty one; otherwise an account without a
  // password could be signed in to with a blank field.
  EXPECT_FALSE(crypto::comparePassword(root->PasswordHash, ""));
  // And a blank address makes nothing.
  ASSERT_TRUE(ensureRootAccount(*st_, "  ", "").has_value());
  // The count is still 1 from the account above: a blank address is a success that creates
  // nothing, not an error.
  EXPECT_EQ(st_->ListUsers(ctx_)->size(), 1u);
}

TEST_F(BootstrapTest, AnExistingAccountOnlyGetsItsRoleBack) {
  store::User existing{.Name = "boss", .Email = "root@example.com", .Role = "operator"};
  ASSERT_TRUE(st_->CreateUser(ctx_, existing).has_value());
  // The capture has to exist before the call to see its log entries. Giving the role back must
  // leave exactly one, at warning level.
  core::log::Capture capture;
  ASSERT_TRUE(ensureRootAccount(*st_, "root@example.com", file("p", kPassword)).has_value());
  auto root = byEmail("root@example.com");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Role, "root");
  EXPECT_EQ(root->Level, store::LevelAdmin);
  EXPECT_EQ(root->Name, "boss");
  // A valid password file was passed, yet the hash stays empty: for an account that already
  // exists, the file does not set a password.
  EXPECT_TRUE(root->PasswordHash.empty());
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, core::log::Level::kWarn);
}

// Instances sharing a store start together: another one creates the root account between this
// one's look-up and its create. The start goes on with the winner's account, untouched.
TEST_F(BootstrapTest, AnotherInstanceCreatingTheAccountMeanwhileIsNoFailure) {
  auto racing = std::make_shared<havrel::testing::FailingStore>(st_);
  store::User winner;
  // The hook inserts through st_ and not through the wrapper, so it does not trigger itself. The
  // later comparison of IDs relies on CreateUser filling in the ID of the winner it is given.
  racing->before("CreateUser", [&] {
    winner = store::User{.Name = "root", .Email = "root@example.com", .Role = "root"};
    EXPECT_TRUE(st_->CreateUser(ctx_, winner).has_value());
    return false;
  });
  ASSERT_TRUE(ensureRootAccount(*racing, "root@example.com", file("pw", kPassword)).has_value());
  const auto root = byEmail("root@example.com");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->ID, winner.ID);
  // If the listing fails, the fallback is an empty list of size 0, which fails the check without
  // reading a value that is not there.
  EXPECT_EQ(st_->ListUsers(ctx_).value_or(std::vector<store::User>{}).size(), 1u);

  // An account of that address that is not root is still a failed start.
  const auto inner = store::NewMemoryStore();
  auto other = std::make_shared<havrel::testing::FailingStore>(inner);
  other->before("CreateUser", [&] {
    // The same collision, but the account that got there first has the role user. Accepting it
    // would let the server start without a root account at that address.
    store::User taken{.Name = "someone", .Email = "boss@example.com", .Role = "user"};
    EXPECT_TRUE(inner->CreateUser(ctx_, taken).has_value());
    return false;
  });
  EXPECT_FALSE(ensureRootAccount(*other, "boss@example.com", "").has_value());
}

TEST_F(BootstrapTest, BadPasswordFilesStopTheStartWithoutShowingThePassword) {
  // The cases sit at the edges of the 8 to 72 byte range after trimming: " 1234567 " is 9 bytes in
  // the file but 7 trimmed, 73 is one too many, and the blank file trims to 0.
  const struct {
    const char* name;
    std::string path;
    const char* says;
  } cases[] = {
      {"missing", (dir_ / "none").string(), "cannot read the root password file"},
      {"seven bytes", file("short", " 1234567 "), "8 to 72 bytes"},
      {"73 bytes", file("long", std::string(73, 'p')), "8 to 72 bytes"},
      {"blank", file("blank", " \n "), "8 to 72 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ensureRootAccount(*st_, "root@example.com", c.path);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find(c.says), std::string::npos) << result.error().message();
    EXPECT_EQ(result.error().message().find("1234567"), std::string::npos);
    EXPECT_EQ(result.error().message().find("ppppppp"), std::string::npos);
  }
  // The cases share one store, so this also shows that no failed attempt created an account, which
  // would have changed the path taken by the cases after it.
  EXPECT_FALSE(byEmail("root@example.com").has_value());
}

}  // namespace
}  // namespace havrel::app
