/*
 * Runs the administrative user and blacklist routes from request to stored record: creating,
 * pausing, resuming, deleting, renewing the proxy UUID, changing roles and listing. Each test
 * sends requests as one of four seeded accounts, compares the JSON reply and then reads the store
 * to see what really changed. Store failures are switched on by operation name through the failing
 * wrapper and must be healed before the store is needed again. Several case tables run against the
 * same user, so a row can depend on the state left by the rows above it. The last test reads the
 * log to check what is recorded about each change.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "api/admin.h"
#include "api_fixture.h"
#include "core/log.h"
#include "core/uuid.h"
#include "service/admin_settings.h"
#include "settings_database.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The cast matters because toupper is undefined for a negative char other than EOF.
std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// A well-formed UUID for requests that need one. Proxy UUIDs must be unique, so a test can create
// only one user with it.
constexpr const char* kChosenUUID = "6f1c2a4e-8b3d-4c5e-9f70-112233445566";

// Fixture with one account for each level, from root down to a plain user. Tests use the accounts
// both as callers and as targets.
class AdminUsersTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    build({WithRootAccountEmail("root@example.com")});
    // A second apart, so the listing's order by creation time is theirs.
    for (auto [user, name, role] : {std::tuple{&root, "root", "root"},
                                    {&admin, "admin", "admin"},
                                    {&op, "op", "operator"},
                                    {&alice, "alice", "user"}}) {
      *user = seedUser(name, std::string(name) + "@example.com", role);
      // The clock is also moved after the last user, so every test starts four seconds after the
      // fixture's starting time. The expected expiry in the renewal test depends on this.
      clock->advance(1s);
    }
  }

  // Each call gets its own session. Tests that switch on a store failure mostly use call() with a
  // session made beforehand, so that the failure meets only the request under test.
  web::Response as(const store::User& caller, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    Headers headers{{"Authorization", "Bearer " + sessionFor(caller)}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return call(method, target, headers, body);
  }

  // Reports a missing user as a test failure but still returns an empty User, so the caller can go
  // on. Not for checking that a user is gone.
  store::User stored(const std::string& id) {
    auto found = st->GetUserByID(core::Context::background(), id);
    EXPECT_TRUE(found.has_value()) << id;
    return found.value_or(store::User{});
  }

  // Copies made at seeding. They do not follow later writes, so only the ID should be relied on
  // after a change; current values come from stored().
  store::User root, admin, op, alice;
};

TEST_F(AdminUsersTest, RootCreatesUsersWithAChosenProxyUUID) {
  // Every field needs cleaning. Of the groups, " " is dropped, " VIP " is trimmed and then falls
  // away as a repeat of "VIP", and "vip" stays because case counts, which leaves VIP and vip.
  const std::string body = Json{{"email", " New.User@Example.COM "},
                                {"uuid", " urn:uuid:6F1C2A4E-8B3D-4C5E-9F70-112233445566 "},
                                {"groups", {" ", "VIP", " VIP ", "vip"}}}
                               .dump();
  const auto res = as(root, "POST", "/api/auth/admin/users", body);
  ASSERT_EQ(res.status, 201) << res.body;
  const Json reply = json(res);
  EXPECT_EQ(reply["message"], "user_created");
  const Json& user = reply["user"];
  EXPECT_EQ(user["email"], "new.user@example.com");
  // The request has no name, so the cleaned address serves as the name as well. This is why an
  // address can clash with another user's name.
  EXPECT_EQ(user["name"], "new.user@example.com");
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["emailVerified"], true);
  EXPECT_EQ(user["groups"], (Json{"VIP", "vip"}));
  // Kept as given (trimmed), not rewritten into the canonical form.
  EXPECT_EQ(user["proxyUuid"], "urn:uuid:6F1C2A4E-8B3D-4C5E-9F70-112233445566");

  // The random password is forgotten: no password signs in.
  const store::User created = stored(user["id"]);
  EXPECT_TRUE(created.Active);
  EXPECT_EQ(created.Level, store::LevelUser);
  // The prefix of a bcrypt hash: the account does have a password, only nobody is told it.
  EXPECT_TRUE(created.PasswordHash.starts_with("$2")) << created.PasswordHash;
  const auto login = call("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                          R"({"identifier":"new.user@example.com","password":"anything-at-all"})");
  EXPECT_EQ(login.status, 401);

  // The same address twice, or the same UUID in another form, is refused.
  auto again = as(root, "POST", "/api/auth/admin/users", body);
  EXPECT_EQ(again.status, 409);
  // The repeated body clashes in both address and UUID, and the reply names the UUID, so that
  // conflict is the one reported first.
  EXPECT_EQ(json(again), errorReply("uuid_exists", "proxy uuid is already in use"));
  // A new random UUID removes the first conflict and leaves only the address, which is written in
  // other capitals to show that case does not matter.
  again = as(root, "POST", "/api/auth/admin/users",
             Json{{"email", "NEW.user@example.com"},
                  {"uuid", core::Uuid::newV4()->toString()},
                  {"groups", {"VIP"}}}
                 .dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json(again), errorReply("email_exists", "user with this email already exists"));
}

TEST_F(AdminUsersTest, CreationRefusals) {
  store::User named = seedUser("taken@example.com", "different@example.com");
  ASSERT_TRUE(st->AddToBlacklist(core::Context::background(), "Blocked@Example.com").has_value());
  // Starts from a body that would be accepted and replaces only the given keys, so each row has a
  // single reason to be refused.
  const auto bodyWith = [](Json changes) {
    Json body{{"email", "fresh@example.com"}, {"uuid", kChosenUUID}, {"groups", {"VIP"}}};
    body.update(changes);
    return body.dump();
  };
  struct Case {
    const char* name;
    const store::User* caller;
    std::string body;
    int status;
    Json reply;
  };
  // The administrator passes the guard and is then refused by the route itself, since only root
  // may create such users. The malformed UUID has eleven digits in its last group instead of
  // twelve.
  const Case cases[] = {
      {"operator, stopped by the guard", &op, bodyWith(Json::object()), 403,
       errorReply("forbidden", "operator permission denied")},
      {"administrator but not root", &admin, bodyWith(Json::object()), 403,
       errorReply("root_only", "only root account can create custom uuid users")},
      {"empty body", &root, "", 400, errorReply("invalid_request", "invalid request payload")},
      {"groups not a list", &root, R"({"email":"a@b.c","uuid":"x","groups":"VIP"})", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"no at", &root, bodyWith({{"email", "fresh.example.com"}}), 400,
       errorReply("invalid_email", "email must be a valid address")},
      {"malformed uuid", &root, bodyWith({{"uuid", "6f1c2a4e-8b3d-4c5e-9f70-11223344556"}}), 400,
       errorReply("invalid_uuid", "uuid must be a valid UUID")},
      {"only blank groups", &root, bodyWith({{"groups", {" ", ""}}}), 400,
       errorReply("invalid_groups", "at least one group is required")},
      {"blacklisted in other case", &root, bodyWith({{"email", " BLOCKED@example.com"}}), 403,
       errorReply("email_blacklisted", "this email address is blocked")},
      {"another user's proxy UUID in capitals", &root,
       bodyWith({{"uuid", upper(stored(alice.ID).ProxyUUID)}}), 409,
       errorReply("uuid_exists", "proxy uuid is already in use")},
      {"address is another user's name", &root, bodyWith({{"email", "taken@example.com"}}), 409,
       errorReply("name_exists", "user with this name already exists")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = as(*c.caller, "POST", "/api/admin/users", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json(res), c.reply);
  }
  // Failures of the store itself, which must give 500 with their own codes and not look like one
  // of the refusals above.
  const struct {
    const char* operation;
    Json reply;
  } failures[] = {
      {"IsBlacklisted", errorReply("blacklist_check_failed", "failed to verify email status")},
      {"CreateUser", errorReply("user_creation_failed", "failed to create user")},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.operation);
    // Made before the failure is switched on, so only the request under test can run into it.
    const std::string session = sessionFor(root);
    failing->fail(f.operation);
    const auto res = call("POST", "/api/admin/users",
                          {{"Authorization", session}, {"Content-Type", "application/json"}},
                          bodyWith(Json::object()));
    failing->heal();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res), f.reply);
  }
  // This address was in the valid body of most rows and in both store failures, so its absence
  // shows that none of them created a user after all.
  EXPECT_FALSE(st->GetUserByEmail(core::Context::background(), "fresh@example.com").has_value());
}

TEST_F(AdminUsersTest, PauseResumeDeleteAndRootProtection) {
  struct Case {
    const char* name;
    const store::User* caller;
    std::string method;
    std::string path;  // after /api/admin
    int status;
    Json reply;
  };
  // The rows run in order on the same accounts: alice is paused, paused again, resumed and resumed
  // again. Repeating either action succeeds with the same message.
  const Case cases[] = {
      {"pause", &op, "POST", "/users/" + alice.ID + "/pause", 200, {{"message", "user paused"}}},
      {"pause again",
       &admin,
       "POST",
       "/users/" + alice.ID + "/pause",
       200,
       {{"message", "user paused"}}},
      {"resume", &op, "POST", "/users/" + alice.ID + "/resume", 200, {{"message", "user resumed"}}},
      {"resume an active user",
       &op,
       "POST",
       "/users/" + alice.ID + "/resume",
       200,
       {{"message", "user resumed"}}},
      {"unknown user", &admin, "POST", "/users/no-such-id/pause", 500,
       errorReply("user_lookup_failed", "failed to find user")},
      {"pause root", &root, "POST", "/users/" + root.ID + "/pause", 403,
       errorReply("root_protected", "root account cannot be paused")},
      {"resume root", &admin, "POST", "/users/" + root.ID + "/resume", 403,
       errorReply("root_protected", "root account is always active")},
      {"delete root", &root, "DELETE", "/users/" + root.ID, 403,
       errorReply("root_protected", "root account cannot be deleted")},
      {"operator may not delete by default", &op, "DELETE", "/users/" + alice.ID, 403,
       errorReply("forbidden", "operator permission denied")},
      {"plain user", &alice, "POST", "/users/" + op.ID + "/pause", 403,
       errorReply("forbidden", "insufficient permissions")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both prefixes lead to the same routes. Every row therefore runs twice on the same state,
    // which works because pausing and resuming can be repeated and the other rows change nothing.
    for (const char* prefix : {"/api/admin", "/api/auth/admin"}) {
      SCOPED_TRACE(prefix);
      const auto res = as(*c.caller, c.method, prefix + c.path);
      EXPECT_EQ(res.status, c.status) << res.body;
      EXPECT_EQ(json(res), c.reply);
    }
  }
  // The last successful rows resumed alice, and none of the requests aimed at root had an effect.
  EXPECT_TRUE(stored(alice.ID).Active);
  EXPECT_TRUE(stored(root.ID).Active);

  // A paused administrator is refused by the guard; resumed, admitted again.
  const std::string opSession = sessionFor(op);
  ASSERT_EQ(as(admin, "POST", "/api/admin/users/" + op.ID + "/pause").status, 200);
  // The session was opened before the pause. It is refused while the account is paused and works
  // again below, so pausing blocks a session without ending it.
  EXPECT_EQ(json(call("GET", "/api/auth/users", {{"Authorization", opSession}})),
            errorReply("account_suspended", "your account has been suspended"));
  ASSERT_EQ(as(admin, "POST", "/api/admin/users/" + op.ID + "/resume").status, 200);
  EXPECT_EQ(call("GET", "/api/auth/users", {{"Authorization", opSession}}).status, 200);

  // Deleting ends the user's sessions and MFA challenges at once.
  const std::string aliceSession = sessionFor(alice);
  // A sign-in waiting for its second factor must not outlive the account either, so a pending
  // challenge is opened next to the session.
  const std::string challenge = challengeFor(alice);
  auto res = as(admin, "DELETE", "/api/auth/admin/users/" + alice.ID);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json(res), (Json{{"message", "user deleted"}}));
  EXPECT_FALSE(st->GetUserByID(core::Context::background(), alice.ID).has_value());
  EXPECT_FALSE(h->lookupSession(aliceSession).has_value());
  EXPECT_FALSE(h->lookupMFAChallenge(challenge).has_value());
  // The second deletion no longer finds the user and gets the same status as an unknown id.
  EXPECT_EQ(as(admin, "DELETE", "/api/admin/users/" + alice.ID).status, 500);
}

TEST_F(AdminUsersTest, LifecycleStoreFailuresChangeNothing) {
  // Each row names the one store operation that its action needs for the write, so the look-ups
  // before it still work and the failure hits the last step.
  const struct {
    const char* name;
    std::string method;
    std::string path;
    const char* operation;
    Json reply;
  } cases[] = {
      {"pause", "POST", "/api/admin/users/" + alice.ID + "/pause", "UpdateUser",
       errorReply("update_failed", "failed to pause user")},
      {"resume", "POST", "/api/admin/users/" + alice.ID + "/resume", "UpdateUser",
       errorReply("update_failed", "failed to resume user")},
      {"delete", "DELETE", "/api/admin/users/" + alice.ID, "DeleteUser",
       errorReply("delete_failed", "failed to delete user")},
      {"renew", "POST", "/api/admin/users/" + alice.ID + "/renew-uuid", "UpdateUser",
       errorReply("update_failed", "failed to renew proxy UUID")},
  };
  // Taken once for all rows: since no row may change alice, the same copy has to match after each
  // of them.
  const store::User before = stored(alice.ID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = sessionFor(admin);
    failing->fail(c.operation);
    // The empty object is there for the renewal, which refuses a request without a body; the other
    // actions get it as well to keep one call for all rows.
    const auto res = call(c.method, c.path,
                          {{"Authorization", session}, {"Content-Type", "application/json"}}, "{}");
    failing->heal();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res), c.reply);
    EXPECT_EQ(stored(alice.ID), before);
  }
}

TEST_F(AdminUsersTest, RenewalReplacesTheUUIDAndSetsTheExpiry) {
  // A row with status 200 uses expiresAt and ignores error; any other status uses error and
  // ignores expiresAt.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::optional<std::string> expiresAt;  // the reply's expires_at; nullopt for null
    Json error;
  };
  // Thirty days end at 08:00:04 because the fixture moved the clock by four seconds, while a plain
  // date means midnight UTC. When both fields are given the date decides, even if it is malformed:
  // the valid number of days does not rescue "17/03/2024".
  const Case cases[] = {
      {"no expiry", "{}", 200, std::nullopt, nullptr},
      {"in days", R"({"expires_in_days":30})", 200, "2027-02-14T08:00:04Z", nullptr},
      {"a date wins over days", R"({"expires_in_days":30,"expires_at":"2027-03-01"})", 200,
       "2027-03-01T00:00:00Z", nullptr},
      {"a date in the past is taken as given", R"({"expires_at":"2020-01-01"})", 200,
       "2020-01-01T00:00:00Z", nullptr},
      {"zero days clears", R"({"expires_in_days":0})", 200, std::nullopt, nullptr},
      {"negative days clear", R"({"expires_in_days":-5})", 200, std::nullopt, nullptr},
      {"day-first date", R"({"expires_in_days":30,"expires_at":"17/03/2024"})", 400, std::nullopt,
       errorReply("invalid_date", "invalid date format, use YYYY-MM-DD")},
      {"impossible date", R"({"expires_at":"2027-02-30"})", 400, std::nullopt,
       errorReply("invalid_date", "invalid date format, use YYYY-MM-DD")},
      {"date beyond what a time holds", R"({"expires_at":"9999-12-31"})", 400, std::nullopt,
       errorReply("invalid_date", "invalid date format, use YYYY-MM-DD")},
      {"date with blanks", R"({"expires_at":" 2027-03-01"})", 400, std::nullopt,
       errorReply("invalid_date", "invalid date format, use YYYY-MM-DD")},
      {"no body", "", 400, std::nullopt, errorReply("invalid_request", "invalid request payload")},
      {"days as text", R"({"expires_in_days":"30"})", 400, std::nullopt,
       errorReply("invalid_request", "invalid request payload")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case from an expiry, so clearing shows.
    store::User u = stored(alice.ID);
    // One second after the Unix epoch, a value that no row expects, so an expiry left over from
    // here cannot pass for a new one.
    u.ProxyUUIDExpiresAt = core::Time::fromUnix(1);
    ASSERT_TRUE(st->UpdateUser(core::Context::background(), u).has_value());
    // Read again for each row because every successful renewal before it has changed the UUID.
    const std::string before = stored(alice.ID).ProxyUUID;

    const auto res = as(admin, "POST", "/api/admin/users/" + alice.ID + "/renew-uuid", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    const store::User after = stored(alice.ID);
    // A refused renewal must leave the old UUID working, so the stored value is compared as well
    // as the reply.
    if (c.status != 200) {
      EXPECT_EQ(json(res), c.error);
      EXPECT_EQ(after.ProxyUUID, before);
      continue;
    }
    const Json reply = json(res);
    EXPECT_EQ(reply["message"], "proxy UUID renewed");
    // The reply must show the UUID that was really stored, since this is where the administrator
    // learns the new one.
    EXPECT_EQ(reply["proxy_uuid"], after.ProxyUUID);
    EXPECT_NE(after.ProxyUUID, before);
    EXPECT_EQ(core::Uuid::parse(after.ProxyUUID)->version(), 4);
    // The reply and the store are checked separately. Without an expiry the reply holds an
    // explicit null and the stored value is empty, so the one set before the request is gone.
    if (c.expiresAt) {
      EXPECT_EQ(reply["expires_at"], *c.expiresAt);
      EXPECT_EQ(after.ProxyUUIDExpiresAt, core::parseRFC3339(*c.expiresAt).value());
    } else {
      EXPECT_TRUE(reply["expires_at"].is_null());
      EXPECT_FALSE(after.ProxyUUIDExpiresAt.has_value());
    }
  }
  // Root is refused even when it asks for its own renewal, just as it cannot pause or delete
  // itself.
  const auto res = as(root, "POST", "/api/auth/admin/users/" + root.ID + "/renew-uuid", "{}");
  EXPECT_EQ(json(res), errorReply("root_protected", "root account UUID cannot be renewed"));
  EXPECT_EQ(json(as(admin, "POST", "/api/admin/users/nobody/renew-uuid", "{}")),
            errorReply("user_lookup_failed", "failed to find user"));
}

TEST_F(AdminUsersTest, ListingIsEveryUserOldestFirst) {
  // The operator has no saved grant here, so this also shows that listing users is among the
  // things operators may do by default.
  auto res = as(op, "GET", "/api/auth/users");
  ASSERT_EQ(res.status, 200);
  const Json list = json(res);
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> ids;
  for (const Json& u : list) ids.push_back(u["id"]);
  // The fixture seeded the users in this order, one second apart, so creation time alone settles
  // the order.
  EXPECT_EQ(ids, (std::vector<std::string>{root.ID, admin.ID, op.ID, alice.ID}));

  EXPECT_EQ(json(as(alice, "GET", "/api/auth/users")),
            errorReply("forbidden", "insufficient permissions"));
  const std::string session = sessionFor(admin);
  failing->fail("ListUsers");
  res = call("GET", "/api/auth/users", {{"Authorization", session}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("list_users_failed", "failed to fetch users"));
}

TEST_F(AdminUsersTest, RoleChangesStopAtOperatorAndNeverTouchRoot) {
  // Has the root role but not the configured root address. Protection needs the address too, so an
  // administrator can still lower this account.
  const store::User fakeRoot = seedUser("pretender", "pretender@example.com", "root");
  struct Case {
    const char* name;
    const store::User* caller;
    std::string method;
    std::string userID;
    std::string body;
    int status;
    Json reply;
    const char* roleAfter;  // the target's stored role after the request, or nullptr
  };
  // Alice's role carries over from row to row: operator, then user, still user after the second
  // reset, then readonly. The later refusals expect to find readonly, so rows cannot be moved
  // freely. The row with a bad role and an unknown user gets 400 and not 404, because the role is
  // checked before the user is looked up.
  const Case cases[] = {
      {"set operator", &admin, "POST", alice.ID, R"({"role":" Operator "})", 200, nullptr,
       "operator"},
      {"reset", &admin, "DELETE", alice.ID, "", 200, nullptr, "user"},
      {"reset a user", &admin, "DELETE", alice.ID, "", 200, nullptr, "user"},
      {"readonly", &root, "POST", alice.ID, R"({"role":"READONLY"})", 200, nullptr, "readonly"},
      {"admin is not assignable", &admin, "POST", alice.ID, R"({"role":"admin"})", 400,
       errorReply("invalid_role", "specified role is not allowed"), "readonly"},
      {"bad role before the look-up", &admin, "POST", "nobody", R"({"role":"root"})", 400,
       errorReply("invalid_role", "specified role is not allowed"), nullptr},
      {"unknown user", &admin, "POST", "nobody", R"({"role":"user"})", 404,
       errorReply("user_not_found", "user not found"), nullptr},
      {"unknown user, reset", &admin, "DELETE", "nobody", "", 404,
       errorReply("user_not_found", "user not found"), nullptr},
      {"root, even by itself", &root, "POST", root.ID, R"({"role":"user"})", 403,
       errorReply("root_protected", "root account role cannot be modified"), "root"},
      {"root reset", &admin, "DELETE", root.ID, "", 403,
       errorReply("root_protected", "root account role cannot be modified"), "root"},
      {"root role at another address is not protected", &admin, "POST", fakeRoot.ID,
       R"({"role":"user"})", 200, nullptr, "user"},
      {"operator refused by default", &op, "POST", alice.ID, R"({"role":"user"})", 403,
       errorReply("forbidden", "operator permission denied"), "readonly"},
      {"no body", &admin, "POST", alice.ID, "", 400,
       errorReply("invalid_request", "invalid request payload"), "readonly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = as(*c.caller, c.method, "/api/auth/admin/users/" + c.userID + "/role", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    // Successful rows have no prepared reply, since it contains the whole user; the message, id
    // and role are compared one by one.
    if (c.status == 200) {
      const Json reply = json(res);
      EXPECT_EQ(reply["message"], c.method == "POST" ? "role updated" : "role reset");
      EXPECT_EQ(reply["user"]["id"], c.userID);
      EXPECT_EQ(reply["user"]["role"], c.roleAfter);
    } else {
      EXPECT_EQ(json(res), c.reply);
    }
    // Checked after refusals too, where roleAfter is the role the target had before. Rows without
    // a real target use nullptr.
    if (c.roleAfter != nullptr) {
      const store::User target = stored(c.userID);
      EXPECT_EQ(target.Role, c.roleAfter);
      // Role and Level are two fields for one rank, and a role change has to move both.
      if (target.Role == "operator") {
        EXPECT_EQ(target.Level, store::LevelOperator);
      }
    }
  }
  const std::string session = sessionFor(admin);
  for (const char* operation : {"GetUserByID", "UpdateUser"}) {
    SCOPED_TRACE(operation);
    // The guard reads the caller first; fail only the target's look-up or the write.
    int reads = 0;
    // True makes the call fail. For GetUserByID the first read, of the caller, gives 1 > 1 and
    // passes; the second, of the target, gives 2 > 1 and fails. UpdateUser fails at once because
    // the guard does not write.
    failing->before(operation, [&, operation] {
      return std::string_view(operation) == "UpdateUser" || ++reads > 1;
    });
    const auto res = call("POST", "/api/auth/admin/users/" + alice.ID + "/role",
                          {{"Authorization", session}, {"Content-Type", "application/json"}},
                          R"({"role":"user"})");
    failing->heal();
    EXPECT_EQ(res.status, 500);
    // The status and the code are the same for both failures; only the message tells whether
    // reading or writing went wrong.
    EXPECT_EQ(json(res), errorReply("update_failed", std::string_view(operation) == "UpdateUser"
                                                         ? "failed to update user"
                                                         : "failed to fetch user"));
  }
}

TEST_F(AdminUsersTest, BlacklistThroughTheStoreStopsRegistration) {
  // Replaces the API but keeps the store, so the four users remain. Without e-mail verification a
  // registration needs no code, and the blacklist is the only thing that can stop the one below.
  build({WithRootAccountEmail("root@example.com"), WithEmailVerification(false)});
  auto res = as(op, "POST", "/api/admin/blacklist", R"({"email":"  Spammer@Example.COM "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json(res), (Json{{"message", "email added to blacklist"}}));
  res = as(admin, "GET", "/api/auth/admin/blacklist");
  // Added by the operator and read by the administrator under the other prefix: trimmed and in
  // lower case, the form that later checks compare with.
  EXPECT_EQ(json(res), (Json{{"blacklist", {"spammer@example.com"}}}));

  // Registration and the code mail refuse the address in any case and with blanks.
  const std::string signUp =
      R"({"name":"Spam","email":" SPAMMER@example.com","password":"long-enough"})";
  res = call("POST", "/api/auth/register", {{"Content-Type", "application/json"}}, signUp);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(json(res), errorReply("email_blacklisted", "this email address is blocked"));
  // Sending the code is refused as well, so a blocked address does not even get mail.
  res = call("POST", "/api/auth/register/send", {{"Content-Type", "application/json"}},
             R"({"email":"spammer@EXAMPLE.com"})");
  EXPECT_EQ(json(res), errorReply("email_blacklisted", "this email address is blocked"));

  // Removal by the address in the path, decoded; removing an unlisted one succeeds too.
  res = as(admin, "DELETE", "/api/admin/blacklist/SPAMMER%40example.com");
  EXPECT_EQ(json(res), (Json{{"message", "email removed from blacklist"}}));
  EXPECT_EQ(as(admin, "DELETE", "/api/auth/admin/blacklist/never@example.com").status, 200);
  // An empty blacklist must come out as an empty array, not as null, so that clients can loop over
  // it without a special case.
  EXPECT_EQ(json(as(op, "GET", "/api/admin/blacklist")), (Json{{"blacklist", Json::array()}}));
  // The very same body that was refused above now goes through, which shows that the blacklist
  // entry was the only obstacle.
  res = call("POST", "/api/auth/register", {{"Content-Type", "application/json"}}, signUp);
  EXPECT_EQ(res.status, 201) << res.body;

  EXPECT_EQ(json(as(alice, "GET", "/api/admin/blacklist")),
            errorReply("forbidden", "insufficient permissions"));
  // One failure for each of the three blacklist operations, each with its own code, so a client
  // can tell which one went wrong.
  const struct {
    const char* operation;
    std::string method;
    std::string path;
    Json reply;
  } failures[] = {
      {"ListBlacklist", "GET", "/api/admin/blacklist",
       errorReply("list_failed", "failed to list blacklist")},
      {"AddToBlacklist", "POST", "/api/admin/blacklist",
       errorReply("add_failed", "failed to add to blacklist")},
      {"RemoveFromBlacklist", "DELETE", "/api/admin/blacklist/a@example.com",
       errorReply("remove_failed", "failed to remove from blacklist")},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.operation);
    const std::string session = sessionFor(admin);
    failing->fail(f.operation);
    // One body serves all rows although only the addition takes its address from there; the
    // removal has it in the path.
    res = call(f.method, f.path, {{"Authorization", session}, {"Content-Type", "application/json"}},
               R"({"email":"a@example.com"})");
    failing->heal();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res), f.reply);
  }
}

TEST_F(AdminUsersTest, OperatorGrantedOneKeyIsStillRefusedTheNext) {
  SettingsDatabase settings;
  // Saves a grant for deleting only; the role key stays at its default, which refuses operators.
  settings.save({{"admin.users.delete.write", {{"operator", true}}}});

  EXPECT_EQ(as(op, "DELETE", "/api/admin/users/" + alice.ID).status, 200);
  // The target is root, yet the answer is "forbidden" and not root_protected: the guard refuses
  // before the target is looked at.
  EXPECT_EQ(
      json(as(op, "POST", "/api/auth/admin/users/" + root.ID + "/role", R"({"role":"user"})")),
      errorReply("forbidden", "operator permission denied"));
}

TEST_F(AdminUsersTest, EveryChangeIsLoggedOnceWithoutSecrets) {
  // Must exist before the first request, because the test reads back only what was logged while it
  // was capturing.
  core::log::Capture capture;
  ASSERT_EQ(as(admin, "POST", "/api/admin/users/" + alice.ID + "/pause").status, 200);
  ASSERT_EQ(as(admin, "POST", "/api/admin/users/" + root.ID + "/pause").status, 403);
  ASSERT_EQ(as(op, "POST", "/api/admin/blacklist", R"({"email":"x@example.com"})").status, 200);
  ASSERT_EQ(as(alice, "POST", "/api/admin/blacklist", R"({"email":"y@example.com"})").status, 403);
  ASSERT_EQ(
      as(root, "POST", "/api/admin/users",
         Json{{"email", "made@example.com"}, {"uuid", kChosenUUID}, {"groups", {"VIP"}}}.dump())
          .status,
      201);

  struct Line {
    std::string actor, action, target, outcome;
  };
  std::vector<Line> lines;
  // Other parts of the server may log during the requests as well, so only the lines with this
  // message are counted.
  for (const auto& e : capture.entries()) {
    if (e.message != "admin action") continue;
    // A field that is missing comes back as a null pointer, so these four have to be present in
    // every such line.
    lines.push_back(
        {*e.field("actorID"), *e.field("action"), *e.field("target"), *e.field("outcome")});
    EXPECT_EQ(e.field("password"), nullptr);
  }
  // The new user's ID is known only after the request, and the log names the created account by ID
  // and not by address.
  const std::string made = st->GetUserByEmail(core::Context::background(), "made@example.com")->ID;
  // Five requests give four lines. Pausing root passes the guard and is refused later, so it is
  // logged with its error code as the outcome. A blacklist change has the address as its target,
  // and creating a user is logged under the role key.
  const std::vector<std::vector<std::string>> want = {
      {admin.ID, "admin.users.pause.write", alice.ID, "ok"},
      {admin.ID, "admin.users.pause.write", root.ID, "root_protected"},
      {op.ID, "admin.blacklist.write", "x@example.com", "ok"},
      {root.ID, "admin.users.role.write", made, "ok"},
  };
  ASSERT_EQ(lines.size(), want.size());  // the guard's refusal of alice is not a change
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // Compared position by position, so the lines must also come in the order of the requests.
    EXPECT_EQ((std::vector<std::string>{lines[i].actor, lines[i].action, lines[i].target,
                                        lines[i].outcome}),
              want[i]);
  }
}

}  // namespace
}  // namespace havrel::api
