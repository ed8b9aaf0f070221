/*
 * Exercises the admin settings and user metrics endpoints with real sign-ins against routers built
 * in process. The settings scenarios share one setup, which migrates a database, installs it
 * through service::SetDB, seeds three accounts and returns a bearer token for each. The metrics
 * scenarios replace the metrics source with a stub, seed one account of the role under test and
 * sign it in. The installed database is not tied to a router, so a clean-up takes it out again
 * before the next scenario.
 */
#include "acceptance/scenarios.h"
#include "crypto/bcrypt.h"
#include "service/admin_settings.h"
#include "service/metrics.h"
#include "store/memory_store.h"

namespace havrel::acceptance {
namespace {

// The shared in-memory database lives while one connection to it is open.
constexpr const char* kSettingsDatabase = "file::memory:?cache=shared";

// Holds pointers to string literals, which lets the accounts below be compile-time constants.
struct seededAccount {
  const char* name;
  const char* role;
  int64_t level;
  const char* email;
  const char* password;
};

constexpr seededAccount kAdmin{"admin", "admin", 0, "admin@example.com", "Adm1nPassw0rd"};
constexpr seededAccount kOperator{"operator", "operator", 10, "operator@example.com",
                                  "0peratorPassw0rd"};
constexpr seededAccount kUser{"user", "user", 20, "user@example.com", "Us3rPassw0rd"};

// The tokens come from sign-ins on this very router and its store, so they belong with it and are
// of no use on the router of another setup.
struct adminSettingsTestEnv {
  std::unique_ptr<web::Router> router;
  std::string adminToken;
  std::string operatorToken;
  std::string userToken;
};

struct loginReply {
  std::string token;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("token", &loginReply::token)};
  }
};

// Serves for the replies to a write and a read, and for the 409 reply, which also carries the
// current version.
struct settingsReply {
  uint64_t version = 0;
  service::PermissionMatrix matrix;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("version", &settingsReply::version),
                      web::member("matrix", &settingsReply::matrix)};
  }
};

// A missing module or role reads as false. With {"registration": {"admin": true}}, admin gives
// true and operator gives false, so a false result does not tell a stored false from an absent
// entry.
bool cell(const service::PermissionMatrix& matrix, const std::string& module,
          const std::string& role) {
  const auto row = matrix.find(module);
  if (row == matrix.end()) return false;
  const auto it = row->second.find(role);
  return it != row->second.end() && it->second;
}

// Signs in over the login endpoint rather than making a token directly, so the returned token is
// one that the router itself issued. A refused login stops the scenario with the account's address
// in the message.
std::string signIn(Scenario& t, const web::Router& router, const seededAccount& account) {
  const nlohmann::json body{{"email", account.email}, {"password", account.password}};
  const auto rec = post(router, "/api/auth/login", body.dump());
  if (rec.status != 200) {
    t.fatalf("login failed for %s: %d %s", account.email, rec.status, rec.body);
  }
  loginReply reply;
  if (auto ok = web::bindJSON(rec.body, reply); !ok) {
    t.fatalf("decode login response: %v", ok.error());
  }
  if (reply.token.empty()) t.fatalf("expected session token for %s", account.email);
  return reply.token;
}

adminSettingsTestEnv setupAdminSettingsTestRouter(Scenario& t) {
  web::setMode(web::Mode::kTest);
  auto db = service::Database::open(kSettingsDatabase);
  if (!db) t.fatalf("open db: %v", db.error());
  // The migration comes before SetDB, so the service is not given a database that has yet to be
  // prepared.
  if (auto migrated = service::migrateAdminSettings(core::Context::background(), **db); !migrated) {
    t.fatalf("auto migrate: %v", migrated.error());
  }
  service::SetDB(*db);
  // Dropping the last handle closes the last connection, which discards the shared database.
  t.cleanup([] { service::SetDB(nullptr); });

  // The same store is seeded here and handed to the routes below; that is how the sign-ins find
  // these accounts.
  const std::shared_ptr<store::Store> st = store::NewMemoryStore();
  for (const seededAccount* account : {&kAdmin, &kOperator, &kUser}) {
    auto hash = crypto::hashPassword(account->password, 10);
    if (!hash) t.fatalf("hash password: %v", hash.error());
    store::User user{.Name = account->name,
                     .Email = account->email,
                     .Level = account->level,
                     .Role = account->role,
                     .EmailVerified = true,
                     .PasswordHash = *hash};
    if (auto ok = st->CreateUser(core::Context::background(), user); !ok) {
      t.fatalf("create user: %v", ok.error());
    }
  }

  adminSettingsTestEnv env;
  env.router = std::make_unique<web::Router>();
  // Email verification is off for this router, and the seeded accounts are also marked as
  // verified, so the sign-ins need no mailed code.
  api::RegisterRoutes(*env.router, api::WithStore(st), api::WithEmailVerification(false));
  env.adminToken = signIn(t, *env.router, kAdmin);
  env.operatorToken = signIn(t, *env.router, kOperator);
  env.userToken = signIn(t, *env.router, kUser);
  return env;
}

// The body is never empty once dumped, so newRequest sets the JSON content type. The token decides
// which account the write is made as.
web::Response postSettings(const adminSettingsTestEnv& env, const std::string& token,
                           const nlohmann::json& body) {
  return serve(*env.router,
               withBearer(newRequest("POST", "/api/auth/admin/settings", body.dump()), token));
}

// Returns what it was made with; notes that it was called when it has a flag.
class stubMetricsProvider final : public service::UserMetricsProvider {
 public:
  // `called` may be null when the scenario has no interest in it. It is shared because the
  // provider is handed over to the router while the scenario still has to read the flag
  // afterwards.
  stubMetricsProvider(service::UserMetrics metrics, std::optional<core::Error> err,
                      std::shared_ptr<bool> called)
      : metrics_(std::move(metrics)), err_(std::move(err)), called_(std::move(called)) {}

  std::expected<service::UserMetrics, core::Error> Compute(const core::Context&) override {
    // Set before the error is looked at, so a call that returns an error still counts as a call.
    if (called_) *called_ = true;
    if (err_) return std::unexpected(*err_);
    return metrics_;
  }

 private:
  service::UserMetrics metrics_;
  std::optional<core::Error> err_;
  std::shared_ptr<bool> called_;
};

constexpr const char* kMetricsPassword = "Passw0rd";

// Renders the points for failure messages; ordered_json keeps members in the order they were added
// instead of sorting them by name.
nlohmann::ordered_json pointsJSON(const std::vector<service::MetricsPoint>& points) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : points) list.push_back(web::toJSON(p));
  return list;
}

struct metricsEnv {
  std::unique_ptr<web::Router> router;
  std::shared_ptr<store::Store> store;
  std::string hash;
};

// Registers the routes before any account exists. The returned store handle is the one given to
// the router, so a user that the scenario creates later can still sign in. `hash` matches
// kMetricsPassword and goes into that user's record.
metricsEnv startMetricsScenario(Scenario& t, std::shared_ptr<service::UserMetricsProvider> stub) {
  web::setMode(web::Mode::kTest);
  metricsEnv env{std::make_unique<web::Router>(), store::NewMemoryStore(), ""};
  api::RegisterRoutes(*env.router, api::WithStore(env.store), api::WithEmailVerification(false),
                      api::WithUserMetricsProvider(std::move(stub)));
  auto hash = crypto::hashPassword(kMetricsPassword, 10);
  if (!hash) t.fatalf("failed to hash password: %v", hash.error());
  env.hash = std::move(*hash);
  return env;
}

}  // namespace

// Writes the matrix as admin and reads it back as operator, which shows both that the write was
// kept and that an operator may read settings.
void TestAdminSettingsReadWrite(Scenario& t) {
  const adminSettingsTestEnv env = setupAdminSettingsTestRouter(t);

  // The write names version 0 as the one it is based on, which is what a newly migrated database
  // is expected to hold; success must move it to 1.
  auto rec = postSettings(
      env, env.adminToken,
      {{"version", 0}, {"matrix", {{"registration", {{"admin", true}, {"operator", false}}}}}});
  if (rec.status != 200) t.fatalf("expected status 200, got %d (%s)", rec.status, rec.body);
  settingsReply written;
  if (auto ok = web::bindJSON(rec.body, written); !ok)
    t.fatalf("unmarshal response: %v", ok.error());
  if (written.version != 1) t.fatalf("expected version 1, got %d", written.version);
  if (!cell(written.matrix, "registration", "admin")) t.fatalf("expected admin flag to be true");

  rec = serve(*env.router,
              withBearer(newRequest("GET", "/api/auth/admin/settings"), env.operatorToken));
  if (rec.status != 200) t.fatalf("expected status 200, got %d (%s)", rec.status, rec.body);
  settingsReply read;
  if (auto ok = web::bindJSON(rec.body, read); !ok)
    t.fatalf("unmarshal get response: %v", ok.error());
  // A read must not change the version, so it is compared with the one the write returned.
  if (read.version != written.version) {
    t.fatalf("expected version %d, got %d", written.version, read.version);
  }
  if (cell(read.matrix, "registration", "operator")) {
    t.fatalf("expected operator flag to remain false");
  }
}

// Separates the two refusals: a request without a token gets 401, while a signed-in standard user
// who tries to write gets 403.
void TestAdminSettingsUnauthorized(Scenario& t) {
  const adminSettingsTestEnv env = setupAdminSettingsTestRouter(t);

  auto rec = serve(*env.router, newRequest("GET", "/api/auth/admin/settings"));
  if (rec.status != 401) t.fatalf("expected status 401, got %d", rec.status);

  // The matrix is an explicit empty object, so the body keeps the same shape as a real write and
  // differs from one in the token used.
  rec = postSettings(env, env.userToken, {{"version", 0}, {"matrix", nlohmann::json::object()}});
  if (rec.status != 403) t.fatalf("expected status 403, got %d", rec.status);
}

// Sends the same body twice. The first write is based on version 0 and moves the settings to 1;
// the second still claims 0, so it is out of date and must get 409. The conflict reply has to name
// version 1, which tells a client what to base its next attempt on.
void TestAdminSettingsVersionConflict(Scenario& t) {
  const adminSettingsTestEnv env = setupAdminSettingsTestRouter(t);
  const nlohmann::json body{{"version", 0}, {"matrix", {{"registration", {{"admin", true}}}}}};

  auto rec = postSettings(env, env.adminToken, body);
  if (rec.status != 200) t.fatalf("expected status 200, got %d", rec.status);

  rec = postSettings(env, env.adminToken, body);
  if (rec.status != 409) t.fatalf("expected status 409, got %d", rec.status);
  settingsReply conflict;
  if (auto ok = web::bindJSON(rec.body, conflict); !ok) {
    t.fatalf("unmarshal conflict response: %v", ok.error());
  }
  if (conflict.version != 1) t.fatalf("expected current version 1, got %d", conflict.version);
}

// Checks more than the status: the error code must be "forbidden", and the stub's flag must still
// be false, which shows that the role was refused before any metrics were computed.
void TestAdminUsersMetricsForbiddenForStandardUser(Scenario& t) {
  auto called = std::make_shared<bool>(false);
  metricsEnv env = startMetricsScenario(
      t, std::make_shared<stubMetricsProvider>(service::UserMetrics{}, std::nullopt, called));

  const std::string email = "standard@example.com";
  store::User user{.ID = "user-1",
                   .Name = "standard",
                   .Email = email,
                   .Role = "user",
                   .EmailVerified = true,
                   .PasswordHash = env.hash};
  if (auto ok = env.store->CreateUser(core::Context::background(), user); !ok) {
    t.fatalf("failed to seed user: %v", ok.error());
  }

  auto rec = post(*env.router, "/api/auth/login",
                  mustEncode(t, {{"identifier", email}, {"password", kMetricsPassword}},
                             "failed to marshal login payload: %v"));
  if (rec.status != 200) t.fatalf("expected login success, got %d: %s", rec.status, rec.body);
  const apiResponse login = decodeResponse(t, rec);
  if (login.Token.empty()) t.fatalf("expected session token from login response");

  rec = serve(*env.router,
              withBearer(newRequest("GET", "/api/auth/admin/users/metrics"), login.Token));
  if (rec.status != 403) t.fatalf("expected forbidden status, got %d: %s", rec.status, rec.body);
  const apiResponse refusal = decodeResponse(t, rec);
  if (refusal.Error != "forbidden")
    t.fatalf("expected forbidden error code, got %q", refusal.Error);
  // The flag is read after the reply has come back, as serve runs the request to its end in
  // process.
  if (*called) t.fatalf("metrics provider should not be invoked for unauthorized user");
}

void TestAdminUsersMetricsSuccess(Scenario& t) {
  // The stub gets its own copy, so these figures remain here for comparison with the decoded
  // reply. Total, active and subscribed differ in the overview and in the weekly point, so a
  // mix-up between those fields would show.
  const service::UserMetrics expected{
      .overview = {.totalUsers = 10, .activeUsers = 7, .subscribedUsers = 5, .newUsersLast24h = 3},
      .series = {.daily = {{.period = "2024-03-17", .total = 2, .active = 1, .subscribed = 1}},
                 .weekly = {{.period = "2024-W11", .total = 6, .active = 4, .subscribed = 3}}}};
  metricsEnv env = startMetricsScenario(
      t, std::make_shared<stubMetricsProvider>(expected, std::nullopt, nullptr));

  const std::string email = "administrator@example.com";
  store::User admin{.ID = "admin-1",
                    .Name = "administrator",
                    .Email = email,
                    .Role = "admin",
                    .EmailVerified = true,
                    .PasswordHash = env.hash};
  if (auto ok = env.store->CreateUser(core::Context::background(), admin); !ok) {
    t.fatalf("failed to seed admin user: %v", ok.error());
  }

  auto rec = post(*env.router, "/api/auth/login",
                  mustEncode(t, {{"identifier", email}, {"password", kMetricsPassword}},
                             "failed to marshal admin login payload: %v"));
  if (rec.status != 200) t.fatalf("expected admin login success, got %d: %s", rec.status, rec.body);
  const apiResponse login = decodeResponse(t, rec);
  if (login.Token.empty()) t.fatalf("expected session token from admin login response");

  rec = serve(*env.router,
              withBearer(newRequest("GET", "/api/auth/admin/users/metrics"), login.Token));
  if (rec.status != 200) t.fatalf("expected metrics success, got %d: %s", rec.status, rec.body);
  service::UserMetrics got;
  if (auto ok = web::bindJSON(rec.body, got); !ok) {
    t.fatalf("failed to decode metrics payload: %v", ok.error());
  }
  if (got.overview != expected.overview) {
    t.fatalf("unexpected overview: %+v", web::toJSON(got.overview));
  }
  // The lengths are checked first because the comparisons below index element 0, which must exist.
  if (got.series.daily.size() != 1 || got.series.weekly.size() != 1) {
    t.fatalf("unexpected series lengths: %+v", web::toJSON(got.series));
  }
  if (got.series.daily[0] != expected.series.daily[0]) {
    t.fatalf("unexpected daily series: %+v", pointsJSON(got.series.daily));
  }
  if (got.series.weekly[0] != expected.series.weekly[0]) {
    t.fatalf("unexpected weekly series: %+v", pointsJSON(got.series.weekly));
  }
}

}  // namespace havrel::acceptance
