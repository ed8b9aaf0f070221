/*
 * Drives the store's pure helpers, the ones that need no database: role and list normalisation,
 * role predicates, named errors, the JSON form of an agent and the key a proxy user is known by.
 * Tables of rows feed most of the tests; each loop builds a fresh value from the row, calls one
 * helper and compares the result. No state passes from one test to another, so they can run in any
 * order. The role tests belong together, because normalisation settles role and level as a pair
 * while the super administrator check reads the two separately.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time.h"

namespace havrel::store {
namespace {

using Strings = std::vector<std::string>;

// The role is trimmed and lower-cased first, and a known name then sets the level: " Admin " with
// level 5 becomes "admin" with LevelAdmin. An empty or unknown role is derived from the level
// instead, so "nobody" with LevelOperator becomes "operator". When neither is known, as with
// "superuser" and 7, both fall back to the plain user.
TEST(RoleTest, NormalizeUserRoleFieldsPicksRoleThenLevelThenDefault) {
  struct Case {
    const char* role;
    int64_t level;
    const char* wantRole;
    int64_t wantLevel;
  };
  // "root" and "admin" share LevelAdmin, so the level alone cannot tell them apart; an empty role
  // with LevelAdmin comes back as "root". "operators" checks that a name must match whole, not by
  // its beginning.
  const Case cases[] = {
      {" Admin ", 5, "admin", LevelAdmin},
      {"READONLY", LevelAdmin, "readonly", LevelUser},
      {"user", LevelAdmin, "user", LevelUser},  // a recognised role overrides the level
      {"Root", LevelUser, "root", LevelAdmin},
      {"\u00A0operator\t", LevelUser, "operator", LevelOperator},  // Unicode blanks
      {"", LevelOperator, "operator", LevelOperator},
      {"", LevelAdmin, "root", LevelAdmin},
      {"", LevelUser, "user", LevelUser},
      {"nobody", LevelOperator, "operator", LevelOperator},
      {"superuser", 7, "user", LevelUser},
      {"operators", -1, "user", LevelUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "role \"" << c.role << "\" level " << c.level);
    User user;
    user.Role = c.role;
    user.Level = c.level;
    normalizeUserRoleFields(user);
    EXPECT_EQ(user.Role, c.wantRole);
    EXPECT_EQ(user.Level, c.wantLevel);
  }
}

TEST(RoleTest, NormalizeStringSliceTrimsAndDropsEmptyAndRepeatedValues) {
  struct Case {
    Strings in;
    Strings want;
  };
  const Case cases[] = {
      {{" Admin", "Admin", "", "admin"}, {"Admin", "admin"}},
      {{"", "   "}, {}},
      {{}, {}},
      {{"b", "a", " b\u3000", "a"}, {"b", "a"}},
      {{"ReadOnly Role", " * "}, {"ReadOnly Role", "*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(normalizeStringSlice(c.in), c.want);
  }

  // normalizeUserRoleFields applies it to both lists.
  User user;
  user.Groups = {" User ", "User"};
  user.Permissions = {"", " *"};
  normalizeUserRoleFields(user);
  EXPECT_EQ(user.Groups, Strings{"User"});
  EXPECT_EQ(user.Permissions, Strings{"*"});
}

// Three conditions must hold at once: an admin role or level, the "*" permission and the Admin
// group. The users go in without normalizeUserRoleFields, so the check itself has to cope with
// padding and case. Normalising first would also spoil the "level 0 alone" row, since the role
// "user" would reset its level to LevelUser.
TEST(RoleTest, IsSuperAdminNeedsAdminRoleOrLevelWildcardAndAdminGroup) {
  struct Case {
    const char* name;
    const char* role;
    int64_t level;
    Strings permissions;
    Strings groups;
    bool want;
  };
  // Each refused row breaks the rule in its own way, so a dropped condition shows up by name. The
  // last group starts with a non-ASCII letter that resembles "A"; ignoring case must not go as far
  // as treating lookalikes as equal.
  const Case cases[] = {
      {"admin without Admin group", "admin", LevelAdmin, {"*"}, {"Operators"}, false},
      {"root with blank-padded lower-case group", "root", LevelAdmin, {"*"}, {" admin "}, true},
      {"padded wildcard and upper-case group", "Admin", LevelAdmin, {" * "}, {"ADMIN"}, true},
      {"level 0 alone counts as admin", "user", LevelAdmin, {"*"}, {"Admin"}, true},
      {"operator", "operator", LevelOperator, {"*"}, {"Admin"}, false},
      {"no wildcard", "admin", LevelAdmin, {"users.read"}, {"Admin"}, false},
      {"nothing", "admin", LevelAdmin, {}, {}, false},
      {"group is not a permission", "admin", LevelAdmin, {"Admin"}, {"*"}, false},
      {"Unicode group that only looks alike", "admin", LevelAdmin, {"*"}, {"Аdmin"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    user.Role = c.role;
    user.Level = c.level;
    user.Permissions = c.permissions;
    user.Groups = c.groups;
    EXPECT_EQ(isSuperAdmin(user), c.want);
  }
}

// Root counts as admin but admin does not count as root, and neither counts as operator. Longer
// words such as "administrator" match nothing.
TEST(RoleTest, RolePredicatesTrimAndIgnoreCase) {
  struct Case {
    const char* role;
    bool root;
    bool admin;
    bool op;
  };
  const Case cases[] = {
      {" ROOT ", true, true, false},      {"admin", false, true, false},
      {"\tAdmin", false, true, false},    {"Operator", false, false, true},
      {"operators", false, false, false}, {"administrator", false, false, false},
      {"user", false, false, false},      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(IsRootRole(c.role), c.root);
    EXPECT_EQ(IsAdminRole(c.role), c.admin);
    EXPECT_EQ(IsOperatorRole(c.role), c.op);
  }
}

// Callers tell errors apart by identity, not by wording: a new core::Error with the same text must
// not match the named one.
TEST(StoreErrorTest, NamedErrorsHaveTheirTextsAndDistinctIdentities) {
  struct Case {
    const core::Error* err;
    const char* text;
  };
  const Case cases[] = {
      {&ErrEmailExists, "email already exists"},
      {&ErrNameExists, "name already exists"},
      {&ErrInvalidName, "invalid user name"},
      {&ErrUserNotFound, "user not found"},
      {&ErrSuperAdminCountingDisabled, "super administrator counting is disabled"},
      {&ErrSubscriptionNotFound, "subscription not found"},
      {&ErrSessionNotFound, "session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err->message(), c.text);
    EXPECT_FALSE(core::Is(core::Error(c.text), *c.err));
    // Compares every pair, an error with itself included, so core::Is must hold on the diagonal
    // only. Two names sharing one identity would fail here even if their texts differed.
    for (const auto& other : cases) {
      EXPECT_EQ(core::Is(*c.err, *other.err), c.err == other.err) << other.text;
    }
  }
}

TEST(AgentJSONTest, KeepsFieldOrderAndLeavesOutAbsentValues) {
  Agent agent;
  agent.ID = "node-1";
  agent.Name = "Frankfurt";
  agent.Groups = {"User", "Admin"};
  agent.Healthy = true;
  // The second argument is in nanoseconds and prints without trailing zeros: 500'000'000 gives
  // ".5", 120'000 gives ".00012", and a whole second gets no fraction.
  agent.LastHeartbeat = core::Time::fromUnix(1'797'330'030, 500'000'000);
  agent.ClientsCount = 42;
  agent.SyncRevision = "rev-7";
  agent.CreatedAt = core::Time::fromUnix(1'797'330'000);
  agent.UpdatedAt = core::Time::fromUnix(1'797'330'030, 120'000);
  EXPECT_EQ(toJSON(agent).dump(),
            R"({"id":"node-1","name":"Frankfurt","groups":["User","Admin"],"healthy":true,)"
            R"("lastHeartbeat":"2026-12-15T10:20:30.5Z","clientsCount":42,"syncRevision":"rev-7",)"
            R"("createdAt":"2026-12-15T10:20:00Z","updatedAt":"2026-12-15T10:20:30.00012Z"})");

  // Empty does not mean the same for each field: cleared groups still print as [], while the
  // heartbeat and the sync revision lose their keys altogether.
  agent.Groups.clear();
  agent.LastHeartbeat.reset();
  agent.SyncRevision.clear();
  // This takes the library's implicit conversion instead of calling toJSON, and must give the same
  // text. The ordered type matters, because plain nlohmann::json would sort the keys.
  const nlohmann::ordered_json viaAdl = agent;
  EXPECT_EQ(viaAdl.dump(),
            R"({"id":"node-1","name":"Frankfurt","groups":[],"healthy":true,"clientsCount":42,)"
            R"("createdAt":"2026-12-15T10:20:00Z","updatedAt":"2026-12-15T10:20:30.00012Z"})");
}

// Hyphens, braces, the URN prefix, case and outer blanks must not change the key, or one user
// would be counted under several. Text that is no UUID is only trimmed and lower-cased, as
// "Node-Key" shows.
TEST(ProxyKeyTest, OneKeyForEveryFormOfTheUUIDTheNodesUse) {
  const struct {
    const char* id;
    const char* proxy;
    const char* key;
  } cases[] = {
      {"u1", "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"u1", "0F8FAD5BD9CB469FA16570867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"u1", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"u1", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"u1", " \t0f8fad5b-d9cb-469f-a165-70867728950e ", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"u1", "Node-Key", "node-key"},
      // Without a proxy UUID of its own (empty or blank) a user is known by its ID.
      {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", "", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", "   ", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {" Plain-ID ", " ", "plain-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " / " + c.proxy);
    EXPECT_EQ(proxyKey(User{.ID = c.id, .ProxyUUID = c.proxy}), c.key);
  }
}

}  // namespace
}  // namespace havrel::store
