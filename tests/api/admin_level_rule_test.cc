// Administrative actions on users reach only accounts strictly below their caller, never the root
// account, and each one lands whatever another write did to the user in the meantime.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "api_fixture.h"
#include "settings_database.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;

class AdminLevelRuleTest : public APITest {
 protected:
  // The address given to build and the one seeded must match, or the account would not count as
  // the protected root.
  void SetUp() override {
    APITest::SetUp();
    build({WithRootAccountEmail("root@example.com")});
    root = seedUser("root", "root@example.com", "root");
  }

  // Asks for a new session on each call, so no request depends on the session of an earlier one.
  web::Response as(const store::User& caller, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers{
        {"Authorization", "Bearer " + sessionFor(caller)}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return call(method, target, headers, body);
  }

  // Reads the store directly, not through the API. A missing user comes back as an empty User, so
  // a deletion shows up as a record that differs from the earlier copy.
  store::User stored(const std::string& id) {
    return st->GetUserByID(core::Context::background(), id).value_or(store::User{});
  }

  store::User root;
};

struct levelAction {
  const char* name;
  const char* method;
  const char* path;  // after /api/auth/admin/users/<id>
  const char* body;
};
constexpr levelAction kLevelActions[] = {
    {"pause", "POST", "/pause", ""},
    {"resume", "POST", "/resume", ""},
    {"delete", "DELETE", "", ""},
    {"renew", "POST", "/renew-uuid", R"({"expires_in_days": 3})"},
    {"role change", "POST", "/role", R"({"role": "readonly"})"},
    {"role reset", "DELETE", "/role", ""},
};

TEST_F(AdminLevelRuleTest, EveryActionReachesOnlyAccountsBelowItsCaller) {
  // Operators hold every permission here, so only the level rule stands between them and a target.
  SettingsDatabase settings;
  // By default the guard refuses an operator some of these keys with "forbidden", which would hide
  // the level rule. Five keys cover six actions, since changing and resetting a role share one.
  service::PermissionMatrix everything;
  for (const char* key :
       {"admin.users.pause.write", "admin.users.resume.write", "admin.users.delete.write",
        "admin.users.renew_uuid.write", "admin.users.role.write"}) {
    everything[key] = {{"operator", true}};
  }
  settings.save(everything);

  const store::User admin = seedUser("admin", "admin@example.com", "admin");
  const store::User op = seedUser("op", "op@example.com", "operator");
  const std::pair<const char*, const store::User*> callers[] = {
      {"root", &root}, {"admin", &admin}, {"operator", &op}};
  const std::pair<const char*, int> targets[] = {
      {"root", 3}, {"admin", 2}, {"operator", 1}, {"user", 0}};
  // Uses the same scale as the targets' ranks. An admin (2) may act on an operator (1) but not on
  // another admin, since 2 > 2 is false.
  const auto rankOf = [](std::string_view role) {
    return role == "root" ? 3 : role == "admin" ? 2 : role == "operator" ? 1 : 0;
  };
  // Counts the root cases too, so the seeded names have gaps: the first caller's targets are root,
  // t2, t3 and t4. Six actions, three callers and four targets make 72 cases.
  int n = 0;
  for (const levelAction& action : kLevelActions) {
    for (const auto& [callerRole, caller] : callers) {
      for (const auto& [targetRole, targetRank] : targets) {
        SCOPED_TRACE(std::string(action.name) + " by " + callerRole + " on " + targetRole);
        // A fresh target each time (the root account is the one there is), so no case sees what
        // another one did.
        const std::string id = std::to_string(++n);
        const store::User target = std::string_view(targetRole) == "root"
                                       ? root
                                       : seedUser("t" + id, "t" + id + "@example.com", targetRole);
        const store::User before = stored(target.ID);
        const auto res = as(*caller, action.method,
                            "/api/auth/admin/users/" + target.ID + action.path, action.body);
        // Root as the target is tested first because its answer does not depend on the caller:
        // even root acting on itself gets root_protected, not insufficient_level.
        if (std::string_view(targetRole) == "root") {
          EXPECT_EQ(res.status, 403) << res.body;
          EXPECT_EQ(json(res)["error"], "root_protected") << res.body;
        } else if (rankOf(callerRole) > targetRank) {
          EXPECT_EQ(res.status, 200) << res.body;
          EXPECT_NE(stored(target.ID), before);
        } else {
          EXPECT_EQ(res.status, 403) << res.body;
          EXPECT_EQ(json(res)["error"], "insufficient_level") << res.body;
        }
        // Comparing records, not just the status, catches a refusal sent after a write was already
        // made.
        if (res.status != 200) {
          EXPECT_EQ(stored(target.ID), before) << "a refused action changed the account";
        }
      }
    }
  }
}

TEST_F(AdminLevelRuleTest, NoCallerGrantsARoleAtItsOwnLevel) {
  SettingsDatabase settings;
  settings.save({{"admin.users.role.write", {{"operator", true}}}});
  const store::User op = seedUser("op", "op@example.com", "operator");
  const store::User admin = seedUser("admin", "admin@example.com", "admin");
  const store::User user = seedUser("plain", "plain@example.com");
  // The target is below the operator, so acting on it is allowed; what is refused is handing out
  // the caller's own level.
  const auto peer =
      as(op, "POST", "/api/auth/admin/users/" + user.ID + "/role", R"({"role": "operator"})");
  EXPECT_EQ(peer.status, 403) << peer.body;
  EXPECT_EQ(json(peer)["error"], "insufficient_level");
  EXPECT_EQ(stored(user.ID).Role, "user");
  // The same request from one level higher succeeds, which shows that the role itself can be
  // granted.
  const auto below =
      as(admin, "POST", "/api/auth/admin/users/" + user.ID + "/role", R"({"role": "operator"})");
  EXPECT_EQ(below.status, 200) << below.body;
  EXPECT_EQ(stored(user.ID).Role, "operator");
}

// Another request writes the user between an action's read and its write; both changes stay.
TEST_F(AdminLevelRuleTest, AnActionReappliesItselfOverAWriteThatCameInBetween) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    // Looks only for the action's own change; the interleaved write is checked separately for
    // every case.
    std::function<bool(const store::User&)> applied;
  };
  const Case cases[] = {
      {"pause", "POST", "/pause", "", [](const store::User& u) { return !u.Active; }},
      {"renew", "POST", "/renew-uuid", "{}",
       [](const store::User& u) { return u.ProxyUUID != "11111111-2222-4333-8444-555555555555"; }},
      {"role change", "POST", "/role", R"({"role": "operator"})",
       [](const store::User& u) { return u.Role == "operator"; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::User target{.Name = "racer" + std::to_string(++n),
                       .Email = "racer" + std::to_string(n) + "@example.com",
                       .Role = "user",
                       .ProxyUUID = "11111111-2222-4333-8444-555555555555"};
    // Each round frees the UUID again before the next one creates its user.
    ASSERT_TRUE(st->CreateUser(core::Context::background(), target).has_value());
    // Counts the action's attempts to write. The hook's own write goes to st, beneath the failing
    // wrapper, so it does not run the hook again.
    std::atomic<int> interleaved{0};
    failing->before("UpdateUser", [&] {
      // Once, the user's own request (a password change) lands first.
      if (interleaved.fetch_add(1) == 0) {
        // Starts from a fresh read, so this write is accepted and the record the action read
        // earlier becomes the stale one.
        store::User now = stored(target.ID);
        now.PasswordHash = "$2y$04$interleaved";
        now.MFAEnabled = true;
        EXPECT_TRUE(st->UpdateUser(core::Context::background(), now).has_value());
      }
      // False lets the action's call go on to the store, so the refusal of the stale write comes
      // from the store and not from the hook.
      return false;
    });
    const auto res = as(root, c.method, "/api/auth/admin/users/" + target.ID + c.path, c.body);
    // The hook holds interleaved by reference, so it is removed before this round's variables go
    // away.
    failing->heal();
    EXPECT_EQ(res.status, 200) << res.body;
    const store::User after = stored(target.ID);
    EXPECT_TRUE(c.applied(after));
    EXPECT_EQ(after.PasswordHash, "$2y$04$interleaved");
    EXPECT_TRUE(after.MFAEnabled);
    EXPECT_EQ(interleaved.load(), 2) << "the action wrote once more after the refusal";
    ASSERT_TRUE(st->DeleteUser(core::Context::background(), target.ID).has_value());
  }
}

// Two creations with one chosen proxy UUID at the same moment: exactly one is made.
TEST_F(AdminLevelRuleTest, ParallelCreationsWithOneProxyUUIDMakeOneUser) {
  constexpr int kRounds = 20;
  const std::string token = sessionFor(root);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The round is padded with zeros to twelve digits, so round 7 ends in 000000000007. A new UUID
    // per round keeps users of earlier rounds from causing the conflict.
    const std::string uuid = fmt::format("00000000-0000-4000-8000-{:012}", round);
    // Start gate: each thread adds one when its body is ready and spins until both have, so the
    // two requests overlap as closely as possible.
    std::atomic<int> ready{0};
    // Each thread writes only its own slot and the slots are read after join, so they need no
    // lock.
    int status[2] = {};
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes i while the thread may already be
      // running.
      racers[i] = std::thread([&, i] {
        // The second racer puts the same UUID in braces, so the conflict must be found on the
        // UUID's value and not on its text. The addresses differ, which leaves the UUID as the
        // only clash.
        const std::string body = Json{
            {"email", fmt::format("race{}-{}@example.com", round, i)},
            {"uuid", i == 0 ? uuid : "{" + uuid + "}"},
            {"groups", {"VIP"}}}.dump();
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        status[i] =
            call("POST", "/api/auth/admin/users",
                 {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body)
                .status;
      });
    }
    for (std::thread& t : racers) t.join();
    // Each comparison adds 0 or 1, so together the two sums demand one 201 and one 409 in either
    // order; two failures would not pass.
    EXPECT_EQ((status[0] == 201) + (status[1] == 201), 1) << status[0] << " " << status[1];
    EXPECT_EQ((status[0] == 409) + (status[1] == 409), 1) << status[0] << " " << status[1];
  }
}

TEST_F(AdminLevelRuleTest, TheBlacklistTakesOnlyAddresses) {
  // The one good address has blanks and capitals, so its row also covers trimming and
  // lower-casing.
  const struct {
    const char* name;
    const char* body;
    int status;
  } cases[] = {
      {"empty body", "", 400},
      {"no e-mail", "{}", 400},
      {"blank e-mail", R"({"email": "   "})", 400},
      {"no at sign", R"({"email": "spammer.example.com"})", 400},
      {"comment in the local part", R"({"email": "a(b)@c.example"})", 400},
      {"no domain", R"({"email": "spammer@"})", 400},
      {"two at signs", R"({"email": "a@b@example.com"})", 400},
      {"an address", R"({"email": " Spammer@Example.COM "})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = as(root, "POST", "/api/auth/admin/blacklist", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      EXPECT_TRUE(json(res)["error"] == "invalid_email" || json(res)["error"] == "invalid_request")
          << res.body;
    }
  }
  // A single entry shows that none of the rows answered with 400 left anything behind.
  EXPECT_EQ(st->ListBlacklist(core::Context::background()).value(),
            std::vector<std::string>{"spammer@example.com"});

  // Removal refuses what is not an address, unless an older entry holds exactly that text.
  ASSERT_TRUE(st->AddToBlacklist(core::Context::background(), "legacy entry").has_value());
  EXPECT_EQ(as(root, "DELETE", "/api/auth/admin/blacklist/not-an-address").status, 400);
  // The path is decoded before the look-up: %20 gives the stored text "legacy entry", which is
  // removable although it is no address.
  EXPECT_EQ(as(root, "DELETE", "/api/auth/admin/blacklist/legacy%20entry").status, 200);
  EXPECT_EQ(as(root, "DELETE", "/api/auth/admin/blacklist/spammer%40example.com").status, 200);
  EXPECT_TRUE(st->ListBlacklist(core::Context::background()).value().empty());
}

}  // namespace
}  // namespace havrel::api
