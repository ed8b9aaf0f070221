/*
 * Runs requests through a router to check how AuthMiddleware and RequireActiveUser work in
 * sequence: the first finds and verifies the access token and records its identity in the context,
 * the second looks that user up and refuses a deleted or paused one. A second route puts
 * InternalAuthMiddleware in front instead. The handlers answer with the user ID from the context,
 * so a reply shows whether a request got through and as whom. The store and the token service
 * share one manual clock.
 */
#include <gtest/gtest.h>

#include "auth/context.h"
#include "auth/token_constants.h"
#include "auth/token_service.h"
#include "core/log.h"
#include "crypto/jwt.h"
#include "store/memory_store.h"
#include "support/failing_store.h"
#include "support/scoped_env.h"
#include "web/router.h"

namespace havrel::auth {
namespace {

using Json = nlohmann::json;

class AuthMiddlewareTest : public ::testing::Test {
 protected:
  // In both groups the middleware that records an identity has to come before RequireActiveUser,
  // which needs a user to check. The gone account is created and then deleted, so a well-formed
  // token can still be made from its saved copy.
  void SetUp() override {
    active = createUser("active", true);
    paused = createUser("paused", false);
    gone = createUser("gone", true);
    ASSERT_TRUE(st->DeleteUser(core::Context::background(), gone.ID).has_value());
    web::RouterGroup protectedGroup = router.group("/p");
    protectedGroup.use(tokens.AuthMiddleware());
    protectedGroup.use(RequireActiveUser(failing));
    protectedGroup.get("/probe", [this](web::Context& c) {
      seen = c.ctx();
      c.json(200, Json{{"user", GetUserID(c.ctx())}});
    });
    web::RouterGroup internal = router.group("/i");
    internal.use(InternalAuthMiddleware());
    internal.use(RequireActiveUser(failing));
    internal.get("/probe", [](web::Context& c) {
      c.json(200, Json{{"user", GetUserID(c.ctx())}});
    });
  }

  // Uses EXPECT rather than ASSERT because the fatal checks only work in functions returning void.
  // Callers rely on the returned copy for the ID, which goes into the tokens and the expected
  // replies.
  store::User createUser(std::string name, bool activeFlag) {
    store::User u{.Name = name, .Email = name + "@example.com", .Role = "user"};
    EXPECT_TRUE(st->CreateUser(core::Context::background(), u).has_value());
    u.Active = activeFlag;
    EXPECT_TRUE(st->UpdateUser(core::Context::background(), u).has_value());
    return u;
  }
  // The roles are fixed here and differ from the stored role, user, so a test can tell that the
  // recorded roles come from the token.
  std::string accessFor(const store::User& u) {
    return tokens.GenerateTokenPair(u.ID, u.Email, {"user", "operator"})->AccessToken;
  }
  web::Response get(const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers) {
    web::Request req{.method = "GET", .target = target};
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return router.serve(req);
  }

  // Members are initialised in the order of declaration: the clock must stay ahead of the store
  // and the token service that take it, and the store ahead of the wrapper around it.
  std::shared_ptr<core::ManualClock> clock =
      std::make_shared<core::ManualClock>(core::Time::fromUnix(kNow));
  std::shared_ptr<store::memoryStore> st = store::newMemoryStore(false, clock);
  std::shared_ptr<testing::FailingStore> failing = std::make_shared<testing::FailingStore>(st);
  TokenService tokens{"public",
                      "refresh-secret-0123456789abcdef012345678",
                      kAccessSecret,
                      std::chrono::minutes(15),
                      std::chrono::hours(720),
                      clock};
  web::Router router;
  core::Context seen = core::Context::background();
  store::User active, paused, gone;
};

TEST_F(AuthMiddlewareTest, Table) {
  const std::string good = accessFor(active);
  // Its exp equals the current second, which already counts as expired.
  const std::string expired =
      *crypto::signHS256(R"({"user_id":"x","exp":)" + std::to_string(kNow) + "}", kAccessSecret);
  const Json missing = {{"error", "missing authorization header"}};
  const Json invalidSignature = {
      {"error", "invalid or expired token"},
      {"detail", "failed to parse access token: token signature is invalid"}};
  // A header with the exact scheme Bearer decides alone, even when its token is empty or junk; the
  // other header values here are passed over in favour of the hv_session cookie. The
  // percent-decoded case writes the first dot of the token as %2E, which must be undone before the
  // token can verify.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    Json reply;  // null: the handler's reply for `active`
  } cases[] = {
      {"bearer header", {{"Authorization", "Bearer " + good}}, 200, nullptr},
      {"cookie, percent-decoded",
       {{"Cookie",
         "hv_session=" + good.substr(0, good.find('.')) + "%2E" + good.substr(good.find('.') + 1)}},
       200,
       nullptr},
      {"nothing", {}, 401, missing},
      {"lower-case scheme is no bearer header; no cookie",
       {{"Authorization", "bearer " + good}},
       401,
       missing},
      {"lower-case scheme falls back to the cookie",
       {{"Authorization", "bearer junk"}, {"Cookie", "hv_session=" + good}},
       200,
       nullptr},
      {"a bare token in the header is no bearer header", {{"Authorization", good}}, 401, missing},
      {"the header alone decides",
       {{"Authorization", "Bearer junk.junk.junk"}, {"Cookie", "hv_session=" + good}},
       401,
       Json{{"error", "invalid or expired token"},
            {"detail",
             "failed to parse access token: token is malformed: could not JSON "
             "decode header"}}},
      {"an empty bearer token ignores the cookie",
       {{"Authorization", "Bearer "}, {"Cookie", "hv_session=" + good}},
       401,
       missing},
      {"the same without the trailing space",
       {{"Authorization", "Bearer"}, {"Cookie", "hv_session=" + good}},
       401,
       missing},
      {"a token of another key",
       {{"Authorization", "Bearer " + *crypto::signHS256(R"({"user_id":"x"})", "other")}},
       401,
       invalidSignature},
      {"expired",
       {{"Authorization", "Bearer " + expired}},
       401,
       Json{
           {"error", "invalid or expired token"},
           {"detail", "failed to parse access token: token has invalid claims: token is expired"}}},
      {"deleted user",
       {{"Authorization", "Bearer " + accessFor(gone)}},
       401,
       Json{{"error", "user not found"}}},
      {"paused user",
       {{"Authorization", "Bearer " + accessFor(paused)}},
       403,
       Json{{"error", "account_suspended"}, {"message", "your account has been suspended"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto res = get("/p/probe", tc.headers);
    EXPECT_EQ(res.status, tc.status) << res.body;
    const Json want = tc.reply.is_null() ? Json{{"user", active.ID}} : tc.reply;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which fails
    // the comparison and lets the loop go on.
    EXPECT_EQ(Json::parse(res.body, nullptr, false), want);
  }
}

TEST_F(AuthMiddlewareTest, RecordsTheTokensIdentity) {
  ASSERT_EQ(get("/p/probe", {{"Authorization", "Bearer " + accessFor(active)}}).status, 200);
  EXPECT_EQ(GetUserID(seen), active.ID);
  EXPECT_EQ(*seen.valueAs<std::string>(kEmailKey), "active@example.com");
  EXPECT_EQ(*seen.valueAs<std::vector<std::string>>(kRolesKey),
            (std::vector<std::string>{"user", "operator"}));
  EXPECT_EQ(*seen.valueAs<bool>(kMFAVerifiedKey), true);

  // A store that cannot be read is no unknown user: the client is asked to come back, and the
  // cause is logged.
  failing->fail("GetUserByID");
  core::log::Capture logged;
  const auto res = get("/p/probe", {{"Authorization", "Bearer " + accessFor(active)}});
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(
      res.body,
      R"({"error":"store_unavailable","message":"account store is unavailable, try again later"})");
  EXPECT_EQ(res.headers.get("Retry-After").value_or(""), "5");
  const auto entries = logged.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, core::log::Level::kError);
  ASSERT_NE(entries[0].field("err"), nullptr);
  EXPECT_EQ(*entries[0].field("err"), "injected failure");
}

TEST_F(AuthMiddlewareTest, InternalCallsPassTheActiveUserCheckWithoutALookup) {
  testing::ScopedEnv env;
  env.set("INTERNAL_SERVICE_TOKEN", "svc");
  // Any call of GetUserByID would now fail, so a 200 shows that the system user passed without
  // one.
  failing->fail("GetUserByID");
  const auto res = get("/i/probe", {{"X-Service-Token", "svc"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"user":"system"})");
}

}  // namespace
}  // namespace havrel::auth
