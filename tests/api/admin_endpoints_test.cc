/*
 * Tests the admin settings and user metrics endpoints through whole requests, from the credentials
 * to the status, the reply body and the audit log. The fixture seeds one user for each role, and
 * each test picks the caller whose session it sends. Settings tests depend on whether
 * installSettings has run and on the version counter, which goes up with each accepted write.
 * Metrics tests rebuild the API with a fixed provider and count how often it is asked.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "api/admin.h"
#include "api_fixture.h"
#include "core/log.h"
#include "service/admin_settings.h"
#include "service/metrics.h"
#include "settings_database.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;

// Holds the three callers and an optional settings database. The database is not installed by
// SetUp, so a test that wants working settings has to call installSettings first.
class AdminEndpointsTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    admin = seedUser("admin", "admin@example.com", "admin");
    op = seedUser("op", "op@example.com", "operator");
    user = seedUser("user", "user@example.com", "user");
  }
  // Installs a fresh in-memory settings database; without the table when `migrate` is false.
  void installSettings(bool migrate = true) {
    settings.reset();
    settings.emplace(migrate);
  }

  web::Response getSettings(const store::User& as) {
    return call("GET", "/api/auth/admin/settings", {{"Authorization", sessionFor(as)}});
  }
  web::Response postSettings(const store::User& as, const std::string& body) {
    return call("POST", "/api/auth/admin/settings",
                {{"Authorization", sessionFor(as)}, {"Content-Type", "application/json"}}, body);
  }

  store::User admin, op, user;
  // While this is empty, both settings requests answer 503, which SettingsDatabaseFailures relies
  // on.
  std::optional<SettingsDatabase> settings;
};

TEST_F(AdminEndpointsTest, SettingsRoundTripAndVersionConflict) {
  installSettings();
  // Capturing starts before the first request, so the log check at the end sees every write of
  // this test.
  core::log::Capture capture;
  auto res = getSettings(op);
  EXPECT_EQ(res.status, 200);
  // Before anything is saved, the version is 0 and the matrix is empty, so the first write has to
  // send version 0.
  EXPECT_EQ(json(res), (Json{{"version", 0}, {"matrix", Json::object()}}));

  // Module and role keys are trimmed and the roles put in lower case: " Admin " is saved as
  // "admin". A module without roles is accepted.
  res = postSettings(admin, R"({"version":0,"matrix":{" registration ":{" Admin ":true,)"
                            R"("OPERATOR":false},"empty":{}}})");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json saved{
      {"version", 1},
      {"matrix",
       {{"registration", {{"admin", true}, {"operator", false}}}, {"empty", Json::object()}}}};
  EXPECT_EQ(json(res), saved);
  // Reading back must give the same as the reply to the write, the empty module included.
  EXPECT_EQ(json(getSettings(admin)), saved);

  // A stale version answers the stored matrix and version, and writes nothing.
  res = postSettings(admin, R"({"version":0,"matrix":{"other":{"user":true}}})");
  EXPECT_EQ(res.status, 409);
  // The reply carries the current version, so a client can merge and send again with 1. Unlike the
  // two replies above, it does not list the module without roles.
  EXPECT_EQ(json(res),
            (Json{{"error", "admin settings version conflict"},
                  {"version", 1},
                  {"matrix", {{"registration", {{"admin", true}, {"operator", false}}}}}}));

  // A version without a matrix empties it.
  res = postSettings(admin, R"({"version":1})");
  EXPECT_EQ(res.status, 200);
  // The version goes from 1 to 2, which also shows that the refused write before it did not use up
  // a number.
  EXPECT_EQ(json(res), (Json{{"version", 2}, {"matrix", Json::object()}}));

  // Each write, kept or refused, is one "admin action" line; reads are none.
  std::vector<std::string> outcomes;
  for (const auto& e : capture.entries()) {
    // Other log messages may be captured as well, so only the audit lines are compared.
    if (e.message != "admin action") continue;
    EXPECT_EQ(*e.field("actorID"), admin.ID);
    EXPECT_EQ(*e.field("action"), "admin.settings.write");
    outcomes.push_back(*e.field("outcome"));
  }
  // Three writes give three lines in order: saved, refused as stale, saved.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "version_conflict", "ok"}));
}

TEST_F(AdminEndpointsTest, SettingsRefusals) {
  installSettings();
  struct Case {
    const char* name;
    std::string body;
    // Texts that come from the JSON decoder are not pinned down; the application's own messages
    // are compared in full.
    Json reply;  // {"error"} only; an empty string matches any decoder text
  };
  const Case cases[] = {
      {"empty body", "", ""},
      {"not json", "{", ""},
      {"negative version", R"({"version":-1,"matrix":{}})", ""},
      {"fractional version", R"({"version":1.5,"matrix":{}})", ""},
      {"cell not a boolean", R"({"version":0,"matrix":{"m":{"admin":"yes"}}})", ""},
      {"empty module key", R"({"version":0,"matrix":{"  ":{"admin":true}}})",
       "module key cannot be empty"},
      {"empty role", R"({"version":0,"matrix":{"m":{" ":true}}})", "role cannot be empty"},
      {"role outside the set", R"({"version":0,"matrix":{"m":{" Guest ":true}}})",
       "unsupported role:  Guest "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = postSettings(admin, c.body);
    EXPECT_EQ(res.status, 400) << res.body;
    const Json reply = json(res);
    ASSERT_TRUE(reply.is_object());
    // A settings error has the single member "error", while the guard's refusals further down
    // carry a message as well.
    EXPECT_EQ(reply.size(), 1u) << res.body;
    ASSERT_TRUE(reply.contains("error") && reply["error"].is_string());
    if (!c.reply.get<std::string>().empty()) {
      EXPECT_EQ(reply["error"], c.reply);
    }
  }
  // All the refused bodies, including those with the right version, must leave the version
  // untouched.
  EXPECT_EQ(json(getSettings(admin))["version"], 0);  // nothing was written

  // Guard refusals keep their own shape.
  auto res = call("GET", "/api/auth/admin/settings");
  EXPECT_EQ(res.status, 401);
  // An operator may read the settings but not write them, and is refused with a different message
  // from that for a plain user.
  res = postSettings(op, R"({"version":0,"matrix":{}})");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(json(res), errorReply("forbidden", "operator permission denied"));
  res = postSettings(user, R"({"version":0,"matrix":{}})");
  EXPECT_EQ(json(res), errorReply("forbidden", "insufficient permissions"));
}

TEST_F(AdminEndpointsTest, SettingsDatabaseFailures) {
  // No database at all.
  auto res = getSettings(admin);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json(res), (Json{{"error", "service db not initialized"}}));
  res = postSettings(admin, R"({"version":0,"matrix":{}})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json(res), (Json{{"error", "service db not initialized"}}));

  // A database without the table: the query fails.
  installSettings(false);
  res = getSettings(admin);
  EXPECT_EQ(res.status, 500);
  // The reply passes on the database's own error text, which names the missing table. Only that
  // name is checked, not the wording around it.
  EXPECT_NE(json(res).value("error", "").find("admin_settings"), std::string::npos) << res.body;
  res = postSettings(admin, R"({"version":0,"matrix":{}})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res).size(), 1u);
}

// Returns what it was made with, counting its calls.
class FixedProvider final : public service::UserMetricsProvider {
 public:
  explicit FixedProvider(std::expected<service::UserMetrics, core::Error> result)
      : result_(std::move(result)) {}
  std::expected<service::UserMetrics, core::Error> Compute(const core::Context&) override {
    ++calls;
    return result_;
  }
  std::atomic<int> calls{0};

 private:
  std::expected<service::UserMetrics, core::Error> result_;
};

TEST_F(AdminEndpointsTest, MetricsReplies) {
  const service::UserMetrics metrics{
      .overview = {.totalUsers = 4, .activeUsers = 3, .subscribedUsers = 2, .newUsersLast24h = 1},
      .series = {.daily = {{.period = "2027-01-15", .total = 4, .active = 3, .subscribed = 2}},
                 .weekly = {}}};
  // Adds context around a known error. The handler has to recognise the error inside it, or this
  // case would answer 500 in place of 503.
  const core::Error wrapped = core::wrap(service::ErrUserRepositoryNotConfigured, "reading users");
  struct Case {
    const char* name;
    // An empty outer optional means that no provider is set; an error in the inner value means
    // that there is one and it fails.
    std::optional<std::expected<service::UserMetrics, core::Error>> provider;
    const store::User* caller;
    int status;
    // An empty body here means that only the status is checked.
    std::string body;
    // Calls expected for one request. A caller refused for lack of permission must cost 0 calls,
    // and a failing provider is asked once, with no retry.
    int calls;
  };
  const Case cases[] = {
      {"no provider, no credentials", std::nullopt, nullptr, 503,
       R"({"error":"metrics_unavailable","message":"user metrics provider is not configured"})", 0},
      {"plain user", metrics, &user, 403,
       R"({"error":"forbidden","message":"insufficient permissions"})", 0},
      {"admin", metrics, &admin, 200,
       R"({"overview":{"totalUsers":4,"activeUsers":3,"subscribedUsers":2,"newUsersLast24h":1},)"
       R"("series":{"daily":[{"period":"2027-01-15","total":4,"active":3,"subscribed":2}],)"
       R"("weekly":[]}})",
       1},
      {"operator by default", metrics, &op, 200, "", 1},
      {"missing source", std::unexpected(service::ErrSubscriptionProviderNotConfigured), &admin,
       503,
       R"({"error":"metrics_unavailable","message":"user metrics dependency is not available"})",
       1},
      {"missing source, wrapped", std::unexpected(wrapped), &admin, 503,
       R"({"error":"metrics_unavailable","message":"user metrics dependency is not available"})",
       1},
      {"other failure", std::unexpected(core::Error("disk on fire")), &admin, 500,
       R"({"error":"metrics_unavailable","message":"failed to compute user metrics"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FixedProvider> provider;
    if (c.provider) provider = std::make_shared<FixedProvider>(*c.provider);
    // With no provider in the case, a null pointer is passed, and the API must treat it as not
    // configured.
    build({WithUserMetricsProvider(provider)});
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.caller != nullptr) headers.emplace_back("Authorization", sessionFor(*c.caller));
    // Both paths must give the same status and the same body for the same caller.
    for (const char* path : {"/api/auth/admin/users/metrics", "/api/admin/users/metrics"}) {
      SCOPED_TRACE(path);
      const auto res = call("GET", path, headers);
      EXPECT_EQ(res.status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(res.body, c.body);
      }
    }
    if (provider) {
      // Each case sends one request to each of the two paths, hence twice the calls for one
      // request.
      EXPECT_EQ(provider->calls, 2 * c.calls);
    }
  }
}

}  // namespace
}  // namespace havrel::api
