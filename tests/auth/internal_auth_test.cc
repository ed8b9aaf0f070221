/*
 * Sends requests through a router whose /api/internal group is guarded by InternalAuthMiddleware,
 * and checks both sides of the guard: the identity an admitted handler finds in its context, and
 * the 401 that keeps a request from reaching it. GetUserID is also checked on contexts built by
 * hand.
 */
#include <gtest/gtest.h>

#include "auth/context.h"
#include "support/scoped_env.h"
#include "web/router.h"

namespace havrel::auth {
namespace {

TEST(InternalAuthMiddleware, AdmittedCallsCarryTheInternalIdentity) {
  testing::ScopedEnv env;
  env.set("INTERNAL_SERVICE_TOKEN", "token-1");
  web::Router router;
  web::RouterGroup internal = router.group("/api/internal");
  internal.use(InternalAuthMiddleware());
  int reached = 0;
  internal.get("/probe", [&](web::Context& c) {
    ++reached;
    EXPECT_EQ(GetUserID(c.ctx()), "system");
    // ASSERT_NE guards the dereference below it; as it returns from the handler, a failure also
    // skips the 204.
    ASSERT_NE(c.ctx().valueAs<std::string>(kEmailKey), nullptr);
    EXPECT_EQ(*c.ctx().valueAs<std::string>(kEmailKey), kInternalServiceEmail);
    ASSERT_NE(c.ctx().valueAs<std::vector<std::string>>(kRolesKey), nullptr);
    EXPECT_EQ(*c.ctx().valueAs<std::vector<std::string>>(kRolesKey),
              std::vector<std::string>{"internal_service"});
    EXPECT_EQ(c.ctx().value(kMFAVerifiedKey), nullptr);
    c.noContent(204);
  });

  web::Request req{.method = "GET", .target = "/api/internal/probe"};
  req.headers.add("X-Service-Token", "token-1");
  EXPECT_EQ(router.serve(req).status, 204);
  EXPECT_EQ(reached, 1);

  // The variable is read per request: a rotated token takes effect at once.
  env.set("INTERNAL_SERVICE_TOKEN", "token-2");
  // The same request object still carries token-1, and reached must stay at 1.
  const auto refused = router.serve(req);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"invalid service token"})");
  EXPECT_EQ(reached, 1);
}

TEST(GetUserID, EmptyWithoutARecordedUser) {
  EXPECT_EQ(GetUserID(core::Context::background()), "");
  EXPECT_EQ(GetUserID(core::Context::background().withValue(kUserIDKey, std::string("u-1"))),
            "u-1");
}

}  // namespace
}  // namespace havrel::auth
