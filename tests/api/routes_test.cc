/*
 * Checks how options configure a handler and how the registered routes behave, without a network
 * or a database. The options tests build a handler with newHandler and read its fields. The route
 * tests pass options to RegisterRoutes, push requests straight into a router with serve, and
 * compare status and body, while the last test only asks the router how a route is classed. Routes
 * must be registered before a request is served or a class is asked for.
 */
#include <gtest/gtest.h>

#include "api/handler.h"
#include "core/log.h"
#include "support/failing_store.h"

namespace havrel::api {
namespace {

// Reports success for whatever it is given and counts the calls. The options test relies on its
// identity: it compares the pointer held by the handler with the one passed in.
class CountingSender final : public EmailSender {
 public:
  std::expected<void, core::Error> Send(const core::Context&, const EmailMessage&) override {
    ++sent;
    return {};
  }
  int sent = 0;
};

TEST(OptionsTest, DefaultsOfTheHandler) {
  const auto h = newHandler({});
  ASSERT_NE(h->store, nullptr);
  // This compares pointers, not behaviour, so noopEmailSender() has to hand out the same instance
  // on each call.
  EXPECT_EQ(h->emailSender, noopEmailSender());
  EXPECT_TRUE(h->emailVerificationEnabled);
  EXPECT_EQ(h->sessionTTL, std::chrono::hours(24));
  EXPECT_EQ(h->mfaChallengeTTL, std::chrono::minutes(10));
  EXPECT_EQ(h->verificationTTL, std::chrono::minutes(10));
  EXPECT_EQ(h->resetTTL, std::chrono::minutes(30));
  EXPECT_EQ(h->totpIssuer, "Havrel Account");
  ASSERT_NE(h->pending, nullptr);
  for (const std::string_view table : kPendingTables) {
    // A failed count becomes -1, which can't be mistaken for an empty table, so a store error
    // fails the check just as a leftover record would.
    EXPECT_EQ(h->pending->Count(core::Context::background(), table).value_or(-1), 0) << table;
  }
  EXPECT_EQ(h->metricsProvider, nullptr);
  EXPECT_EQ(h->agentStatusReader, nullptr);
  EXPECT_EQ(h->tokenService, nullptr);
  EXPECT_TRUE(h->oauthProviders.empty());
  EXPECT_TRUE(h->oauthFrontendURL.empty());
  EXPECT_TRUE(h->publicURL.empty());
  EXPECT_TRUE(h->rootAccountEmail.empty());
  EXPECT_TRUE(h->demoAccountEmail.empty());
}

// Options are applied from left to right and the last real value wins, while a null pointer counts
// as not given and leaves what was there before.
TEST(OptionsTest, OptionsRunInOrderAndAbsentValuesKeepDefaults) {
  auto st = store::NewMemoryStore();
  auto sender = std::make_shared<CountingSender>();

  const auto kept = newHandler({WithStore(nullptr), WithEmailSender(nullptr),
                                WithUserMetricsProvider(nullptr), WithClock(nullptr)});
  EXPECT_NE(kept->store, nullptr);
  EXPECT_EQ(kept->emailSender, noopEmailSender());
  EXPECT_NE(kept->clock, nullptr);

  // Repeated options show the order: the session TTL is set to 1 hour and then 2, so 2 hours
  // remain, and verification goes from true to false. Ending on false matters, because true is
  // also the default and would prove nothing.
  const auto set =
      newHandler({WithStore(st), WithEmailSender(sender), WithStore(nullptr),
                  WithEmailVerification(true), WithEmailVerification(false),
                  WithSessionTTL(std::chrono::hours(1)), WithSessionTTL(std::chrono::hours(2)),
                  WithTOTPIssuer("Other"), WithPublicURL("vpn.example.com"),
                  WithRootAccountEmail("r@x.y"), WithDemoAccountEmail("d@x.y")});
  EXPECT_EQ(set->store, st);  // the later absent store did not undo the earlier one
  EXPECT_EQ(set->emailSender, sender);
  EXPECT_FALSE(set->emailVerificationEnabled);
  EXPECT_EQ(set->sessionTTL, std::chrono::hours(2));
  EXPECT_EQ(set->totpIssuer, "Other");
  EXPECT_EQ(set->publicURL, "vpn.example.com");
  EXPECT_EQ(set->rootAccountEmail, "r@x.y");
  EXPECT_EQ(set->demoAccountEmail, "d@x.y");
}

// An EmailSenderFunc holding no function treats a send as done instead of calling an empty
// function. One that holds a function calls it once per Send and passes its error on with the
// message unchanged.
TEST(OptionsTest, EmailSenderFuncWithoutAFunctionSucceeds) {
  EmailSenderFunc empty;
  EXPECT_TRUE(empty.Send(core::Context::background(), {}).has_value());
  int calls = 0;
  EmailSenderFunc fn(
      [&](const core::Context&, const EmailMessage&) -> std::expected<void, core::Error> {
        ++calls;
        return std::unexpected(core::Error("smtp down"));
      });
  auto sent = fn.Send(core::Context::background(), {});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "smtp down");
  EXPECT_EQ(calls, 1);
}

TEST(OptionsTest, NoopSenderLogsTheSubjectAndDeliversNothing) {
  // The capture has to exist before Send runs, since it is what collects the entry checked below.
  core::log::Capture capture;
  const EmailMessage message{.To = {"a@b.c"},
                             .Subject = "Your code",
                             .PlainBody = "secret 123456",
                             .HTMLBody = "<b>123456</b>"};
  EXPECT_TRUE(noopEmailSender()->Send(core::Context::background(), message).has_value());
  const auto entries = capture.entries();
  // This must be an ASSERT: with no entry logged, the indexing below would read past the end of
  // the vector.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, core::log::Level::kWarn);
  EXPECT_EQ(entries[0].message, "email sender not configured; suppressing email delivery");
  ASSERT_NE(entries[0].field("subject"), nullptr);
  EXPECT_EQ(*entries[0].field("subject"), "Your code");
  EXPECT_EQ(entries[0].fields.size(), 1u);  // the body, which may hold a code, is not logged
}

// Gives each test a fresh router and store. The fixture keeps its own pointer to the store that
// the routes use, so a test can look at the state a request left behind.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web::setMode(web::Mode::kTest);
    RegisterRoutes(router_, WithStore(st_));
  }
  std::shared_ptr<store::Store> st_ = store::NewMemoryStore();
  web::Router router_;
};

TEST_F(RoutesTest, HealthzAnswersOkAndTouchesNoState) {
  const web::Response res = router_.serve({.method = "GET", .target = "/healthz"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ok"})");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
  // The routes were registered with this same store, so an empty user list shows that the request
  // created no user.
  auto users = st_->ListUsers(core::Context::background());
  ASSERT_TRUE(users.has_value());
  EXPECT_TRUE(users->empty());
}

// Readiness follows the check: without one the service counts as ready, a passing check gives 200
// and a failing one 503. The bodies are compared whole, so the reason for a failure, here
// "connection refused", must not appear in the reply.
TEST(ReadyzTest, AnswersWhetherTheReadinessCheckPasses) {
  const struct {
    const char* name;
    std::optional<bool> checkPasses;  // no check at all when empty
    int status;
    const char* body;
  } cases[] = {
      {"no check", std::nullopt, 200, R"({"status":"ready"})"},
      {"database answers", true, 200, R"({"status":"ready"})"},
      {"database cannot be reached", false, 503, R"({"status":"unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the router because the check holds it by reference and runs while the router
    // serves the request.
    int asked = 0;
    std::vector<Option> options;
    if (c.checkPasses) {
      // The expected result is copied into the lambda under its own name, while the counter is
      // shared by reference. The optional may be dereferenced here only because the enclosing
      // condition found a value in it.
      options.push_back(WithReadinessCheck(
          [&, pass = *c.checkPasses](const core::Context& ctx) -> std::expected<void, core::Error> {
            ++asked;
            // The check runs under a deadline, so a database that hangs cannot hold it.
            EXPECT_TRUE(ctx.deadline().has_value());
            if (pass) return {};
            return std::unexpected(core::Error("connection refused"));
          }));
    }
    web::Router router;
    RegisterRoutes(router, std::move(options));
    const web::Response res = router.serve({.method = "GET", .target = "/readyz"});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Exactly one call is expected per readiness request, so a check that was skipped, or run
    // twice, fails here even when status and body are right.
    EXPECT_EQ(asked, c.checkPasses ? 1 : 0);
    // Liveness does not depend on the database.
    EXPECT_EQ(router.serve({.method = "GET", .target = "/healthz"}).status, 200);
  }
}

TEST_F(RoutesTest, UnknownRoutesGetTheRoutersNotFoundReply) {
  // The last target shows that a route matches its whole path: /healthz is registered, but
  // /healthz/extra does not fall through to it.
  for (const char* target : {"/", "/api", "/api/auth/unknown", "/healthz/extra"}) {
    SCOPED_TRACE(target);
    const web::Response res = router_.serve({.method = "GET", .target = target});
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found");
  }
  // A known path with the wrong method is answered 404 as well, not 405.
  EXPECT_EQ(router_.serve({.method = "POST", .target = "/healthz"}).status, 404);
}

TEST(RespondErrorTest, WritesExactlyErrorThenMessage) {
  web::Router router;
  router.get("/fail", [](web::Context& c) {
    respondError(c, 400, "invalid_request", "invalid request payload <&>");
  });
  const web::Response res = router.serve({.method = "GET", .target = "/fail"});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      res.body,
      R"({"error":"invalid_request","message":"invalid request payload \u003c\u0026\u003e"})");
}

// A transport keeps the routes that hash a password apart from the rest; only routes that answer
// from memory may run on the thread that read the request: /healthz always, and the routes that
// only read when the store answers from memory.
TEST(RouteBlockingTest, PasswordHashingRoutesAreHeavyAndReadsNeverBlockOnAMemoryStore) {
  using enum web::Blocking;
  // One route with the class expected of it under each kind of store. The method alone does not
  // decide: GET /api/auth/admin/settings is kMay even in memory, while GET /api/auth/session is
  // kNever there and kMay elsewhere. Hashing routes are kHeavy in both columns, as their cost does
  // not come from the store.
  struct Case {
    const char* method;
    const char* path;
    web::Blocking memory;  // with the in-memory store
    web::Blocking other;   // with a store that may wait
  };
  const Case cases[] = {
      {"POST", "/api/auth/login", kHeavy, kHeavy},
      {"POST", "/api/auth/register", kHeavy, kHeavy},
      {"POST", "/api/auth/password/reset/confirm", kHeavy, kHeavy},
      {"POST", "/api/auth/register/send", kMay, kMay},
      {"POST", "/api/auth/register/verify", kMay, kMay},
      {"DELETE", "/api/auth/session", kMay, kMay},
      {"POST", "/api/auth/subscriptions", kMay, kMay},
      {"GET", "/api/auth/admin/settings", kMay, kMay},
      {"GET", "/api/auth/session", kNever, kMay},
      {"GET", "/api/auth/mfa/status", kNever, kMay},
      {"GET", "/api/auth/subscriptions", kNever, kMay},
      {"GET", "/api/agent/nodes", kNever, kMay},
      {"GET", "/api/agent-server/v1/nodes", kNever, kMay},
      {"GET", "/healthz", kNever, kNever},
  };
  web::Router memory;
  RegisterRoutes(memory, {});
  web::Router other;
  // The wrapper keeps its data in a memory store, yet it must be classed as a store that may wait.
  // No failure is set up, because no request is served here.
  RegisterRoutes(other,
                 {WithStore(std::make_shared<testing::FailingStore>(store::NewMemoryStore()))});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(memory.blocking(c.method, c.path), c.memory);
    EXPECT_EQ(other.blocking(c.method, c.path), c.other);
  }
}

}  // namespace
}  // namespace havrel::api
