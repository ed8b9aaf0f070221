/*
 * Sends requests through a real router to the agent status, config sync and public overview
 * endpoints and checks their status codes and JSON replies. The fixture seeds four users, then
 * builds a handler around a reader whose snapshots a test can fill. Tests that need other options
 * call build again, which replaces the handler and router but keeps the store, the users and the
 * clock. Refusals are written as tables of rows that run in a loop against one handler.
 */
#include "api/agents.h"

#include <gtest/gtest.h>

#include "agent/status.h"
#include "api_fixture.h"
#include "settings_database.h"
#include "support/scoped_env.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;

// Stands in for the agent registry. The handler shares this object, so a test can change the
// snapshots between requests without rebuilding.
class FixedReader final : public agent::StatusReader {
 public:
  std::vector<agent::StatusSnapshot> Statuses() override { return snapshots; }
  std::vector<agent::StatusSnapshot> snapshots;
};

class AgentsTest : public APITest {
 protected:
  // The base SetUp has to run first because it sets the web test mode. Users are seeded straight
  // into the store, so they survive the second build here and later ones. The two users without a
  // role argument get "user".
  void SetUp() override {
    APITest::SetUp();
    root = seedUser("root", "root@example.com", "root");
    op = seedUser("op", "op@example.com", "operator");
    alice = seedUser("alice", "alice@example.com");
    demo = seedUser("demo", "demo@example.com");
    reader = std::make_shared<FixedReader>();
    build({WithRootAccountEmail("root@example.com"), WithAgentStatusReader(reader)});
  }
  web::Response get(const std::string& target, const std::string& token) {
    return call("GET", target, {{"Authorization", "Bearer " + token}});
  }

  store::User root, op, alice, demo;
  std::shared_ptr<FixedReader> reader;
};

// Building with no options drops the reader from SetUp. The requests carry no token, so getting
// 503 and not 401 shows that the missing registry is noticed before the session is checked.
TEST_F(AgentsTest, StatusWithoutARegistryAnswers503BeforeAuthentication) {
  build({});
  for (const char* target : {"/api/admin/agents/status"}) {
    EXPECT_EQ(call("GET", target).status, 503);
    EXPECT_EQ(json(call("GET", target)),
              errorReply("agent_status_unavailable", "agent registry is not configured"));
  }
  // Only the /api/admin set has the route.
  EXPECT_EQ(call("GET", "/api/auth/admin/agents/status").status, 404);
}

TEST_F(AgentsTest, StatusEntriesLeaveOutWhatIsEmpty) {
  // The manual clock stands at 1,800,000,000, which prints as 08:00:00Z. The LastSync below is ten
  // seconds earlier plus half a second, hence 07:59:50.5Z.
  const core::Time at = clock->now();
  reader->snapshots = {
      {.Agent = {.ID = "hk-1.example.com", .Name = "Hong Kong", .Groups = {"asia", "premium"}},
       .Report = {.AgentID = "hidden-agent-id",
                  .Healthy = true,
                  .Message = "ok",
                  .Users = 12,
                  .SyncRevision = "rev-7",
                  .Xray = {.Running = true,
                           .Clients = 9,
                           .LastSync = core::Time::fromUnix(1'799'999'990, 500'000'000),
                           .ConfigHash = "hidden-hash"}},
       .UpdatedAt = at},
      {.Agent = {.ID = "bare.example.com"}, .Report = {}, .UpdatedAt = at},
  };
  const auto res = get("/api/admin/agents/status", sessionFor(op));
  ASSERT_EQ(res.status, 200) << res.body;
  // Compares the raw text, so key order and left-out keys count as well. Empty name, groups,
  // message, syncRevision and lastSync vanish from the second agent, while false and 0 stay. The
  // agent ID inside the report and the config hash must not appear at all.
  EXPECT_EQ(res.body,
            R"({"agents":[{"id":"hk-1.example.com","name":"Hong Kong","groups":["asia","premium"],)"
            R"("healthy":true,"message":"ok","users":12,"syncRevision":"rev-7",)"
            R"("updatedAt":"2027-01-15T08:00:00Z","xray":{"running":true,"clients":9,)"
            R"("lastSync":"2027-01-15T07:59:50.5Z"}},)"
            R"({"id":"bare.example.com","healthy":false,"users":0,)"
            R"("updatedAt":"2027-01-15T08:00:00Z","xray":{"running":false,"clients":0}}]})");

  // No agents must give an empty array, not null or a missing key.
  reader->snapshots.clear();
  EXPECT_EQ(get("/api/admin/agents/status", sessionFor(root)).body, R"({"agents":[]})");
}

TEST_F(AgentsTest, StatusRefusals) {
  SettingsDatabase settings;
  // Takes the status permission away from operators. Without this setting the same operator gets
  // 200 in the test above.
  settings.save({{"admin.agents.status.read", {{"operator", false}}}});
  // The session rows send the bare token without "Bearer ". Getting 403 instead of 401 shows that
  // the token was accepted and the role refused. The two 403 rows differ in message: one for a
  // plain user, one for an operator turned down by the matrix.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    Json reply;
  } cases[] = {
      {"no token", {}, 401, errorReply("session_token_required", "session token is required")},
      {"unknown token",
       {{"Authorization", "nope"}},
       401,
       errorReply("invalid_session", "session not found or expired")},
      {"a user",
       {{"Authorization", sessionFor(alice)}},
       403,
       errorReply("forbidden", "insufficient permissions")},
      {"an operator the matrix denies",
       {{"Authorization", sessionFor(op)}},
       403,
       errorReply("forbidden", "operator permission denied")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto res = call("GET", "/api/admin/agents/status", tc.headers);
    EXPECT_EQ(res.status, tc.status) << res.body;
    // A body that is not JSON parses to a discarded value, which fails this comparison instead of
    // throwing.
    EXPECT_EQ(json(res), tc.reply);
  }
}

TEST_F(AgentsTest, ConfigSync) {
  build({WithDemoAccountEmail("demo@example.com")});
  // Taken after build because sessions are created through the current handler.
  const std::string token = sessionFor(alice);
  // A session may arrive as a bare header, a Bearer header or a cookie, but not in the query. In
  // the last row the header belongs to alice and the cookie to demo, so 501 instead of the
  // read-only 403 proves which one was used.
  const struct {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // Name of the store method that fails during this row, or null for none.
    const char* failing;
    int status;
    Json reply;
  } cases[] = {
      {"no token",
       "/api/auth/config/sync",
       {},
       nullptr,
       401,
       errorReply("session_token_required", "session token is required")},
      {"the query parameter is not a carrier",
       "/api/auth/config/sync?token=" + token,
       {},
       nullptr,
       401,
       errorReply("session_token_required", "session token is required")},
      {"unknown token",
       "/api/auth/config/sync",
       {{"Authorization", "Bearer nope"}},
       nullptr,
       401,
       errorReply("invalid_session", "session token is invalid or expired")},
      {"user cannot be loaded",
       "/api/auth/config/sync",
       {{"Authorization", token}},
       "GetUserByID",
       503,
       errorReply("store_unavailable", "account store is unavailable, try again later")},
      {"read-only account",
       "/api/auth/config/sync",
       {{"Cookie", "hv_session=" + sessionFor(demo)}},
       nullptr,
       403,
       errorReply("read_only_account", "demo account is read-only")},
      {"everyone else",
       "/api/auth/config/sync",
       {{"Cookie", "hv_session=" + token}},
       nullptr,
       501,
       errorReply("desktop_sync_unavailable", "desktop configuration sync is not yet available")},
      {"the header wins over the cookie",
       "/api/auth/config/sync",
       {{"Authorization", "Bearer " + token}, {"Cookie", "hv_session=" + sessionFor(demo)}},
       nullptr,
       501,
       errorReply("desktop_sync_unavailable", "desktop configuration sync is not yet available")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the failure armed by an earlier row. Without it the GetUserByID error would carry
    // over into the rows after it.
    failing->heal();
    if (tc.failing) failing->fail(tc.failing);
    const auto res = call("POST", tc.target, tc.headers);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(json(res), tc.reply);
  }
}

TEST_F(AgentsTest, PublicOverviewBehindTheServiceToken) {
  testing::ScopedEnv env;
  env.unset("INTERNAL_SERVICE_TOKEN");
  const std::string target = "/api/internal/public-overview";
  // Service token refusals carry just "error", while the store failure has "message" too. The
  // configured token is compared untrimmed, so " s3cret " does not match "s3cret".
  const struct {
    const char* name;
    const char* configured;  // INTERNAL_SERVICE_TOKEN, null when unset
    std::vector<std::pair<std::string, std::string>> headers;
    const char* failing;
    int status;
    Json reply;
  } cases[] = {
      {"no header", "s3cret", {}, nullptr, 401, Json{{"error", "missing service token"}}},
      {"a session is no service token",
       "s3cret",
       {{"Authorization", "Bearer " + sessionFor(root)}},
       nullptr,
       401,
       Json{{"error", "missing service token"}}},
      {"not configured",
       nullptr,
       {{"X-Service-Token", "s3cret"}},
       nullptr,
       500,
       Json{{"error", "internal service token not configured"}}},
      {"wrong token",
       "s3cret",
       {{"X-Service-Token", "s3cres"}},
       nullptr,
       401,
       Json{{"error", "invalid service token"}}},
      {"a prefix of the token",
       "s3cret",
       {{"X-Service-Token", "s3c"}},
       nullptr,
       401,
       Json{{"error", "invalid service token"}}},
      {"surrounding blanks count",
       " s3cret ",
       {{"X-Service-Token", "s3cret"}},
       nullptr,
       401,
       Json{{"error", "invalid service token"}}},
      {"case counts",
       "s3cret",
       {{"X-Service-Token", "S3CRET"}},
       nullptr,
       401,
       Json{{"error", "invalid service token"}}},
      {"the store fails",
       "s3cret",
       {{"X-Service-Token", "s3cret"}},
       "ListUsers",
       500,
       errorReply("list_users_failed", "failed to fetch users")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    failing->heal();
    if (tc.failing) failing->fail(tc.failing);
    // The variable changes between rows while the handler stays the same, so these rows pass only
    // if the token is read at request time.
    if (tc.configured) {
      env.set("INTERNAL_SERVICE_TOKEN", tc.configured);
    } else {
      env.unset("INTERNAL_SERVICE_TOKEN");
    }
    const auto res = call("GET", target, tc.headers);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(json(res), tc.reply);
  }
  // The last row left ListUsers failing, which would turn the successful request below into a 500.
  failing->heal();
  env.set("INTERNAL_SERVICE_TOKEN", "s3cret");
  auto res = call("GET", target, {{"X-Service-Token", "s3cret"}});
  ASSERT_EQ(res.status, 200);
  // The four are the users seeded in SetUp.
  EXPECT_EQ(res.body, R"({"registeredUsers":4,"updatedAt":"2027-01-15T08:00:00Z"})");

  // A fresh store counts nobody.
  st = store::newMemoryStore(false, clock);
  // build wraps whatever this member holds, so the new store needs a new wrapper before the
  // rebuild. Otherwise the handler would go on counting the four old users.
  failing = std::make_shared<testing::FailingStore>(st);
  build({});
  res = call("GET", target, {{"X-Service-Token", "s3cret"}});
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(json(res), (Json{{"registeredUsers", 0}, {"updatedAt", "2027-01-15T08:00:00Z"}}));
}

}  // namespace
}  // namespace havrel::api
