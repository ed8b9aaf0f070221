/*
 * Checks who gets through the guard in front of the administrative routes, and with which reply
 * the others are turned away. The guard is tested alone: small routes carry the permission key in
 * their path, call requireAdminPermission and answer with the caller's id if it admits them. One
 * table varies role, address, name, permission matrix and HTTP method, and another varies where
 * the session token comes from and what state it is in. The last test changes the matrix between
 * requests on one API. Store, API and settings database are shared state, so a case that needs
 * other settings has to replace them before it seeds its caller.
 */
#include "api/admin.h"

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "service/admin_settings.h"
#include "service/metrics.h"
#include "settings_database.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixture that starts with a root address configured but no users. Each test seeds the callers it
// needs through seed() and sends requests through guarded(), or through call() when the token is
// not to travel in a bearer header.
class AdminGuardTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    rebuild("root@example.com");
  }

  // The API with `rootEmail` configured, and routes that run only the guard for the permission
  // key in their path.
  void rebuild(const std::string& rootEmail) {
    build({WithRootAccountEmail(rootEmail), WithDemoAccountEmail("showcase@example.com")});
    // The capture copies h as it is after build, so the routes use the handler of the API they
    // belong to. When the guard refuses, it has already written the reply and returns nothing, so
    // there is no else branch.
    const auto guarded = [h = h](web::Context& c) {
      if (auto user = h->requireAdminPermission(c, c.param("key"))) {
        c.json(200, Json{{"id", user->ID}});
      }
    };
    // HEAD has its own route because the guard treats it differently from GET for read-only
    // accounts.
    for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) {
      router->handle(method, "/guarded/:key", guarded);
    }
  }

  // An inactive user takes a second write after seeding, and the returned copy has Active cleared
  // as well.
  store::User seed(std::string name, std::string email, std::string role, bool active = true) {
    store::User u = seedUser(std::move(name), std::move(email), std::move(role));
    if (!active) {
      u.Active = false;
      EXPECT_TRUE(st->UpdateUser(core::Context::background(), u).has_value());
    }
    return u;
  }

  web::Response guarded(const std::string& method, const std::string& key,
                        const std::string& token) {
    return call(method, "/guarded/" + key, {{"Authorization", "Bearer " + token}});
  }
};

TEST_F(AdminGuardTest, AdmitsAndRefusesByRoleRootAddressMatrixAndReadOnly) {
  // Says what the settings hold for the tested key. kNoDatabase and kNoRow both leave the default
  // in force, but by different ways: no settings at all, or a stored matrix that lacks the key.
  enum class Cell { kNoDatabase, kNoRow, kAllow, kDeny };
  struct Case {
    const char* name;
    const char* role;
    const char* email;
    const char* userName;
    const char* rootEmail;  // configured
    Cell cell;              // the "operator" cell of the key's row
    const char* key;
    const char* method;
    int status;
    const char* error;    // nullptr when admitted
    const char* message;  // nullptr when admitted
  };
  // The rows also fix the order of the checks. A readonly caller gets read_only_account for a POST
  // but "insufficient permissions" for a GET, so the read-only test comes before the role test. It
  // even stops the rightful root when that account is named "demo".
  const Case cases[] = {
      // root: admitted only with the configured address, whatever the case and blanks.
      {"root", "root", "root@example.com", "r", "root@example.com", Cell::kNoRow,
       "admin.users.delete.write", "POST", 200, nullptr, nullptr},
      {"root in capitals, address in other case", "  ROOT ", "Root@Example.COM", "r",
       " root@example.com ", Cell::kDeny, "admin.users.delete.write", "DELETE", 200, nullptr,
       nullptr},
      {"root role, other address", "root", "other@example.com", "r", "root@example.com",
       Cell::kNoRow, "admin.settings.read", "GET", 403, "root_email_enforced",
       "root role is restricted to root@example.com"},
      {"root role, no root address configured", "root", "other@example.com", "r", "", Cell::kNoRow,
       "admin.settings.read", "GET", 403, "root_email_enforced", "root role is restricted to "},
      // admin: admitted for every key and method, whatever the matrix.
      {"admin", "admin", "a@example.com", "a", "root@example.com", Cell::kDeny,
       "admin.settings.write", "POST", 200, nullptr, nullptr},
      {"admin, unknown key", "Admin", "a@example.com", "a", "", Cell::kNoDatabase, "made.up",
       "DELETE", 200, nullptr, nullptr},
      // operator: the matrix cell over the default.
      {"operator, default allows", "operator", "o@example.com", "o", "root@example.com",
       Cell::kNoDatabase, "admin.users.pause.write", "POST", 200, nullptr, nullptr},
      {"operator, default denies", "operator", "o@example.com", "o", "root@example.com",
       Cell::kNoDatabase, "admin.users.delete.write", "DELETE", 403, "forbidden",
       "operator permission denied"},
      {"operator, no row keeps the default", "operator", "o@example.com", "o", "root@example.com",
       Cell::kNoRow, "admin.settings.write", "POST", 403, "forbidden",
       "operator permission denied"},
      {"operator, cell grants", " OPERATOR ", "o@example.com", "o", "root@example.com",
       Cell::kAllow, "admin.users.delete.write", "DELETE", 200, nullptr, nullptr},
      {"operator, cell refuses what the default allows", "operator", "o@example.com", "o",
       "root@example.com", Cell::kDeny, "admin.users.pause.write", "POST", 403, "forbidden",
       "operator permission denied"},
      {"operator, unknown key", "operator", "o@example.com", "o", "root@example.com", Cell::kNoRow,
       "made.up", "GET", 403, "forbidden", "operator permission denied"},
      {"operator, unknown key granted", "operator", "o@example.com", "o", "root@example.com",
       Cell::kAllow, "made.up", "GET", 200, nullptr, nullptr},
      // everybody else is refused whatever the matrix says.
      {"user", "user", "u@example.com", "u", "root@example.com", Cell::kAllow,
       "admin.settings.read", "GET", 403, "forbidden", "insufficient permissions"},
      {"readonly role reads", "readonly", "ro@example.com", "ro", "root@example.com", Cell::kAllow,
       "admin.settings.read", "GET", 403, "forbidden", "insufficient permissions"},
      {"readonly role writes", "readonly", "ro@example.com", "ro", "root@example.com", Cell::kAllow,
       "admin.settings.write", "POST", 403, "read_only_account", "demo account is read-only"},
      // read-only accounts: GET only, before any role test.
      {"demo-named admin reads", "admin", "d@example.com", "DeMo", "root@example.com", Cell::kNoRow,
       "admin.settings.read", "GET", 200, nullptr, nullptr},
      {"demo-named admin writes", "admin", "d@example.com", "DeMo", "root@example.com",
       Cell::kNoRow, "admin.settings.write", "POST", 403, "read_only_account",
       "demo account is read-only"},
      {"demo address, HEAD counts as a write", "operator", "showcase@example.com", "s",
       "root@example.com", Cell::kAllow, "admin.settings.read", "HEAD", 403, "read_only_account",
       "demo account is read-only"},
      {"demo-named root writes", "root", "root@example.com", "demo", "root@example.com",
       Cell::kNoRow, "admin.users.delete.write", "DELETE", 403, "read_only_account",
       "demo account is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st = store::newMemoryStore(false, clock);
    failing = std::make_shared<testing::FailingStore>(st);
    rebuild(c.rootEmail);
    // Lives for one round only, so a row with kNoDatabase does not meet the database of the row
    // before it.
    std::optional<SettingsDatabase> settings;
    if (c.cell != Cell::kNoDatabase) {
      settings.emplace();
      // The unrelated row keeps the matrix from being empty, so kNoRow really means a saved matrix
      // without this key. It also shows that a grant for one key does not spill over to another.
      service::PermissionMatrix matrix{{"unrelated", {{"operator", true}}}};
      if (c.cell != Cell::kNoRow) matrix[c.key] = {{"operator", c.cell == Cell::kAllow}};
      settings->save(matrix);
    }
    const store::User caller = seed(c.userName, c.email, c.role);
    const auto res = guarded(c.method, c.key, sessionFor(caller));
    EXPECT_EQ(res.status, c.status) << res.body;
    // On success the id proves that the guard handed over the caller of this session.
    if (c.error == nullptr) {
      EXPECT_EQ(json(res)["id"], caller.ID);
    } else {
      EXPECT_EQ(json(res), errorReply(c.error, c.message));
    }
  }
}

TEST_F(AdminGuardTest, SessionRefusalsComeBeforeRoles) {
  const store::User admin = seed("admin", "admin@example.com", "admin");
  const store::User paused = seed("paused", "paused@example.com", "admin", false);
  const std::string session = sessionFor(admin);
  // A second session of the same administrator, deleted from the store. The account stays good, so
  // a refusal can only be due to the session.
  const std::string ended = sessionFor(admin);
  ASSERT_TRUE(st->DeleteSession(core::Context::background(), ended).has_value());
  // Still valid here; it is kept aside until the clock is moved past its lifetime below.
  const std::string expired = sessionFor(admin);

  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
    Json reply;
  };
  // The two replies separate a request without any token from one whose token matches no live
  // session.
  const Json noToken = errorReply("session_token_required", "session token is required");
  const Json invalid = errorReply("invalid_session", "session not found or expired");
  // In the two "wins over" rows the preferred place holds the ended session and the lesser one a
  // good session, so falling back would give 200 instead of 401. The order is header, query,
  // cookie. A header without "Bearer " is taken whole as the token, which is why "bearer " in
  // lower case spoils a good one.
  const Case cases[] = {
      {"nothing", "/guarded/admin.settings.read", {}, 401, noToken},
      {"blank header",
       "/guarded/admin.settings.read",
       {{"Authorization", "Bearer   "}},
       401,
       noToken},
      {"ended session",
       "/guarded/admin.settings.read",
       {{"Authorization", "Bearer " + ended}},
       401,
       invalid},
      {"lower-case scheme is part of the token",
       "/guarded/admin.settings.read",
       {{"Authorization", "bearer " + session}},
       401,
       invalid},
      {"header wins over a good query",
       "/guarded/admin.settings.read?token=" + session,
       {{"Authorization", "Bearer " + ended}},
       401,
       invalid},
      {"query wins over a good cookie",
       "/guarded/admin.settings.read?token=" + ended,
       {{"Cookie", "hv_session=" + session}},
       401,
       invalid},
      {"query, trimmed",
       "/guarded/admin.settings.read?token=%20" + session + "%20",
       {},
       200,
       Json{{"id", admin.ID}}},
      {"cookie",
       "/guarded/admin.settings.read",
       {{"Cookie", "hv_session=" + session}},
       200,
       Json{{"id", admin.ID}}},
      {"paused administrator",
       "/guarded/admin.settings.read",
       {{"Authorization", sessionFor(paused)}},
       403,
       errorReply("account_suspended", "your account has been suspended")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = call("GET", c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json(res), c.reply);
  }

  // One nanosecond more than the lifetime puts the session past its end, whichever side the exact
  // limit falls on.
  clock->advance(defaultSessionTTL + std::chrono::nanoseconds(1));
  auto res = guarded("GET", "admin.settings.read", expired);
  EXPECT_EQ(json(res), invalid);

  // Moving the clock ended the older sessions too, so the store checks need a new one to get as
  // far as loading the user.
  const std::string fresh = sessionFor(admin);
  // A store that fails is answered with 503 and advice to try again; a user who is really gone
  // gets 500 below.
  failing->fail("GetUserByID");
  res = guarded("GET", "admin.settings.read", fresh);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json(res),
            errorReply("store_unavailable", "account store is unavailable, try again later"));
  failing->heal();
  // Deleting straight in the store leaves the session in place, which gives a live session without
  // its user.
  ASSERT_TRUE(st->DeleteUser(core::Context::background(), admin.ID).has_value());
  res = guarded("GET", "admin.settings.read", fresh);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("session_user_lookup_failed", "failed to load session user"));
}

TEST_F(AdminGuardTest, MatrixChangeAppliesToTheNextRequest) {
  SettingsDatabase settings;
  const store::User op = seed("op", "op@example.com", "operator");
  const std::string token = sessionFor(op);
  EXPECT_EQ(guarded("DELETE", "admin.users.delete.write", token).status, 403);
  // Neither the API nor the session is renewed after this save, so the 200 that follows shows that
  // the guard does not hold on to the old matrix.
  settings.save({{"admin.users.delete.write", {{"operator", true}}}});
  EXPECT_EQ(guarded("DELETE", "admin.users.delete.write", token).status, 200);
  // A database that cannot be read falls back to the defaults.
  service::SetDB(nullptr);
  // The saved grant no longer counts: deleting is denied to operators by default again, while
  // pausing, which the default allows, still works.
  EXPECT_EQ(guarded("DELETE", "admin.users.delete.write", token).status, 403);
  EXPECT_EQ(guarded("POST", "admin.users.pause.write", token).status, 200);
}

}  // namespace
}  // namespace havrel::api
