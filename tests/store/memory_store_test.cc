// memoryStore: what only the in-memory store offers. Its share of the Store contract is tested by
// the store_contract_*_test.cc suites.
#include "store/memory_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store_contract_fixture.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

using Strings = std::vector<std::string>;
using MemoryStoreTest = StoreContractTest<MemoryStoreFactory>;

TEST_F(MemoryStoreTest, CountSuperAdmins) {
  EXPECT_EQ(store_->CountSuperAdmins(ctx_), 0);
  const struct {
    const char* name;
    const char* role;
    Strings permissions;
    Strings groups;
  } users[] = {
      {"root", "root", {"*"}, {"admin"}},
      {"admin", "Admin", {" *"}, {"Admin", "User"}},
      {"no wildcard", "admin", {"admin.users.read"}, {"Admin"}},
      {"no group", "admin", {"*"}, {"User"}},
      {"plain user", "user", {"*"}, {"Admin"}},
  };
  for (const auto& u : users) {
    User user;
    user.Name = u.name;
    user.Role = u.role;
    user.Permissions = u.permissions;
    user.Groups = u.groups;
    ASSERT_TRUE(store_->CreateUser(ctx_, user).has_value());
  }
  EXPECT_EQ(store_->CountSuperAdmins(ctx_), 2);

  const auto store = NewMemoryStore();
  auto* memory = dynamic_cast<memoryStore*>(store.get());
  ASSERT_NE(memory, nullptr);
  const auto count = memory->CountSuperAdmins(ctx_);
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(core::Is(count.error(), ErrSuperAdminCountingDisabled));
}

// The memory store removes an expired session only when told to, so one created already expired
// still counts among its user's sessions after others were created.
TEST_F(MemoryStoreTest, ExpiredSessionsStayUntilDeleted) {
  const core::Time expiry = kStart + core::Duration(1h);
  ASSERT_TRUE(store_->CreateSession(ctx_, "a-expired", "user-a", kStart - core::Duration(1s)));
  ASSERT_TRUE(store_->CreateSession(ctx_, "a1", "user-a", expiry));
  ASSERT_TRUE(store_->CreateSession(ctx_, "b1", "user-b", expiry));
  const auto expired = store_->GetSession(ctx_, "a-expired");
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(core::Is(expired.error(), ErrSessionNotFound));

  EXPECT_EQ(store_->DeleteSessionsByUser(ctx_, "user-a", ""), 2);
  EXPECT_EQ(store_->DeleteSessionsByUser(ctx_, "user-b", ""), 1);
}

}  // namespace
}  // namespace havrel::store
