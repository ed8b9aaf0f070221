/*
 * Drives the subscription routes (list, upsert and cancel) with whole requests and compares the
 * JSON replies, looking into the store where a reply alone would not show what was kept. Requests
 * pass through the fixture with a session token, and the handler takes the owner of a subscription
 * from that session. Store failures are injected by operation name and have to be healed before
 * the next step that needs the store. Times are compared exactly, which works because the
 * fixture's clock moves only when a test advances it.
 */
#include "api/subscriptions.h"

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;

class SubscriptionsTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    alice = seedUser("alice", "alice@example.com");
    bob = seedUser("bob", "bob@example.com");
    // The "readonly" role is what makes this account read-only; the demo address is a separate way
    // in, tested further down.
    demo = seedUser("viewer", "viewer@example.com", "readonly");
  }

  // Sends the user's session as a bearer token. No Content-Type is given, and the routes parse the
  // JSON body all the same.
  web::Response as(const store::User& u, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return call(method, target, {{"Authorization", "Bearer " + sessionFor(u)}}, body);
  }

  store::User alice, bob, demo;
};

// The rows follow the order in which a request is checked: token present, session known, user
// loaded, account writable, body well formed, externalId present, and the store operation last. A
// row that breaks two rules therefore shows which check comes first.
TEST_F(SubscriptionsTest, Refusals) {
  // Both tokens are made before the loop, while no store operation is failing, and are copied into
  // the rows.
  const std::string aliceToken = sessionFor(alice);
  const std::string demoToken = sessionFor(demo);
  const struct {
    const char* name;
    std::string method;
    std::string target;
    // Empty means that no Authorization header is sent at all, which gets a different reply from
    // an unknown token.
    std::string token;
    std::string body;
    const char* failing;  // a store operation made to fail, or null
    int status;
    // Compared as a whole, so an extra or renamed member in a reply fails the row.
    Json reply;
  } cases[] = {
      {"list without a token", "GET", "/api/auth/subscriptions", "", "", nullptr, 401,
       errorReply("session_token_required", "session token is required")},
      {"upsert without a token", "POST", "/api/auth/subscriptions", "", "{}", nullptr, 401,
       errorReply("session_token_required", "session token is required")},
      {"cancel with an unknown token", "POST", "/api/auth/subscriptions/cancel", "nope", "{}",
       nullptr, 401, errorReply("invalid_session", "session token is invalid or expired")},
      {"session user cannot be loaded", "GET", "/api/auth/subscriptions", aliceToken, "",
       "GetUserByID", 503,
       errorReply("store_unavailable", "account store is unavailable, try again later")},
      {"list fails", "GET", "/api/auth/subscriptions", aliceToken, "", "ListSubscriptionsByUser",
       500, errorReply("subscriptions_unavailable", "failed to load subscriptions")},
      // The read-only test comes before the body is read.
      {"read-only upsert, malformed body", "POST", "/api/auth/subscriptions", demoToken, "{",
       nullptr, 403, errorReply("read_only_account", "demo account is read-only")},
      {"read-only cancel", "POST", "/api/auth/subscriptions/cancel", demoToken,
       R"({"externalId":"x"})", nullptr, 403,
       errorReply("read_only_account", "demo account is read-only")},
      {"upsert, malformed body", "POST", "/api/auth/subscriptions", aliceToken, "{", nullptr, 400,
       errorReply("invalid_request", "invalid request payload")},
      {"upsert, meta not an object", "POST", "/api/auth/subscriptions", aliceToken,
       R"({"externalId":"x","meta":[1]})", nullptr, 400,
       errorReply("invalid_request", "invalid request payload")},
      {"upsert, externalId of the wrong type", "POST", "/api/auth/subscriptions", aliceToken,
       R"({"externalId":7})", nullptr, 400,
       errorReply("invalid_request", "invalid request payload")},
      {"upsert, blank externalId", "POST", "/api/auth/subscriptions", aliceToken,
       R"({"externalId":" \t","provider":"stripe"})", nullptr, 400,
       errorReply("external_id_required", "externalId is required")},
      {"upsert fails", "POST", "/api/auth/subscriptions", aliceToken, R"({"externalId":"x"})",
       "UpsertSubscription", 500,
       errorReply("subscription_upsert_failed", "failed to persist subscription state")},
      {"cancel, malformed body", "POST", "/api/auth/subscriptions/cancel", aliceToken, "[]",
       nullptr, 400, errorReply("invalid_request", "invalid request payload")},
      {"cancel, missing externalId", "POST", "/api/auth/subscriptions/cancel", aliceToken, "{}",
       nullptr, 400, errorReply("external_id_required", "externalId is required")},
      {"cancel, never stored", "POST", "/api/auth/subscriptions/cancel", aliceToken,
       R"({"externalId":"nothing"})", nullptr, 404,
       errorReply("subscription_not_found", "subscription not found")},
      {"cancel fails", "POST", "/api/auth/subscriptions/cancel", aliceToken,
       R"({"externalId":"x"})", "CancelSubscription", 500,
       errorReply("subscription_cancel_failed", "failed to update subscription")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the failure of the row before; without this, one injected failure would leak into the
    // rows after it.
    failing->heal();
    if (tc.failing) failing->fail(tc.failing);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.token.empty()) headers.emplace_back("Authorization", "Bearer " + tc.token);
    // A failure to load the session's user gives the general 503, while a failure of the
    // subscription operation itself gives 500 with a code of its own.
    const auto res = call(tc.method, tc.target, headers, tc.body);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(json(res), tc.reply);
  }
  // The last row leaves CancelSubscription failing. Healing here keeps the store reads below
  // independent of which row happens to come last.
  failing->heal();
  // Nothing refused was stored.
  EXPECT_EQ(st->ListSubscriptionsByUser(core::Context::background(), alice.ID)->size(), 0u);
  EXPECT_EQ(st->ListSubscriptionsByUser(core::Context::background(), demo.ID)->size(), 0u);
}

// Covers how missing members are filled in and given ones trimmed. For example, " stripe " as
// provider is stored as "stripe", and with no paymentMethod given that becomes "stripe" too; with
// neither given, both are "paypal".
TEST_F(SubscriptionsTest, UpsertDefaultsAndNormalisation) {
  const struct {
    const char* name;
    std::string body;
    // Only the members listed here are compared in the loop at the end of a row. Those the server
    // decides, such as the id and the times, are checked on their own.
    Json expected;  // the members of the view that the request decides
  } cases[] = {
      {"only the external id",
       R"({"externalId":" ext-1 "})",
       {{"externalId", "ext-1"},
        {"provider", "paypal"},
        {"paymentMethod", "paypal"},
        {"paymentQr", ""},
        {"kind", "subscription"},
        {"planId", ""},
        {"status", "active"},
        {"meta", Json::object()}}},
      {"provider stands in for the payment method",
       R"({"externalId":"ext-2","provider":" stripe "})",
       {{"externalId", "ext-2"},
        {"provider", "stripe"},
        {"paymentMethod", "stripe"},
        {"paymentQr", ""},
        {"kind", "subscription"},
        {"planId", ""},
        {"status", "active"},
        {"meta", Json::object()}}},
      {"every member given, meta passed through",
       R"({"externalId":"ext-3","provider":"alipay","paymentMethod":" qr ","paymentQr":" data ",)"
       R"("kind":" one-off ","planId":" pro ","status":" pending ",)"
       R"("meta":{"seats":3,"nested":{"a":[1,null]}},"userId":"someone-else"})",
       {{"externalId", "ext-3"},
        {"provider", "alipay"},
        {"paymentMethod", "qr"},
        {"paymentQr", "data"},
        {"kind", "one-off"},
        {"planId", "pro"},
        {"status", "pending"},
        {"meta", {{"seats", 3}, {"nested", {{"a", {1, nullptr}}}}}}}},
  };
  // Each row has its own externalId, so each one creates a new subscription and cannot pick up
  // values from the row before.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto res = as(alice, "POST", "/api/auth/subscriptions", tc.body);
    ASSERT_EQ(res.status, 200) << res.body;
    Json view = json(res)["subscription"];
    // A user field in the body is ignored: the caller owns the subscription.
    EXPECT_EQ(view["userId"], alice.ID);
    EXPECT_FALSE(view["id"].get<std::string>().empty());
    // The clock is not advanced in this test, so every row is created at its starting time.
    EXPECT_EQ(view["createdAt"], "2027-01-15T08:00:00Z");
    // The member is left out until a cancellation happens; it is not sent as null or as an empty
    // string.
    EXPECT_FALSE(view.contains("cancelledAt"));
    for (const auto& [key, value] : tc.expected.items()) EXPECT_EQ(view[key], value) << key;
  }
  EXPECT_EQ(st->ListSubscriptionsByUser(core::Context::background(), bob.ID)->size(), 0u);
}

// One subscription is followed along the clock: created at 08:00:00, updated at 08:00:05,
// cancelled at 08:00:10, cancelled again at 08:00:15 and then set active by another upsert. The
// advances between the calls are what make each expected time distinct.
TEST_F(SubscriptionsTest, UpsertUpdatesCancelStampsAndListingIsPerUser) {
  auto res = as(alice, "POST", "/api/auth/subscriptions", R"({"externalId":"sub","planId":"a"})");
  ASSERT_EQ(res.status, 200);
  const Json first = json(res)["subscription"];
  clock->advance(std::chrono::seconds(5));
  res = as(alice, "POST", "/api/auth/subscriptions",
           R"({"externalId":" sub ","planId":"b","status":"past_due"})");
  ASSERT_EQ(res.status, 200);
  const Json second = json(res)["subscription"];
  // The externalId is trimmed before the lookup, so " sub " finds the record stored as "sub". The
  // same id and creation time show that it was updated and not added a second time.
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["createdAt"], first["createdAt"]);
  EXPECT_EQ(second["updatedAt"], "2027-01-15T08:00:05Z");
  EXPECT_EQ(second["planId"], "b");
  EXPECT_EQ(second["status"], "past_due");

  // Bob's subscription with the same external id is his own; Alice's cancel never reaches it.
  ASSERT_EQ(as(bob, "POST", "/api/auth/subscriptions", R"({"externalId":"sub"})").status, 200);
  // An id that only Bob has, so that Alice's cancel below has nothing of her own to match. She
  // gets the same 404 as for an id never stored.
  ASSERT_EQ(as(bob, "POST", "/api/auth/subscriptions", R"({"externalId":"bob-only"})").status, 200);
  EXPECT_EQ(
      as(alice, "POST", "/api/auth/subscriptions/cancel", R"({"externalId":"bob-only"})").status,
      404);

  clock->advance(std::chrono::seconds(5));
  // Cancel trims the externalId just as the upsert does.
  res = as(alice, "POST", "/api/auth/subscriptions/cancel", R"({"externalId":" sub "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json(res)["subscription"]["status"], "cancelled");
  EXPECT_EQ(json(res)["subscription"]["cancelledAt"], "2027-01-15T08:00:10Z");
  clock->advance(std::chrono::seconds(5));
  // Cancelling what is already cancelled succeeds and stamps the time anew, moving it from
  // 08:00:10 to 08:00:15.
  res = as(alice, "POST", "/api/auth/subscriptions/cancel", R"({"externalId":"sub"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json(res)["subscription"]["cancelledAt"], "2027-01-15T08:00:15Z");

  // A later upsert sets the status again but keeps the cancellation time.
  res = as(alice, "POST", "/api/auth/subscriptions", R"({"externalId":"sub"})");
  // The body gave no status, so the default "active" replaces "cancelled".
  EXPECT_EQ(json(res)["subscription"]["status"], "active");
  EXPECT_EQ(json(res)["subscription"]["cancelledAt"], "2027-01-15T08:00:15Z");

  // After two more upserts and two cancels Alice still has a single entry, under the id it was
  // first given.
  const Json aliceList = json(as(alice, "GET", "/api/auth/subscriptions"));
  ASSERT_EQ(aliceList["subscriptions"].size(), 1u);
  EXPECT_EQ(aliceList["subscriptions"][0]["id"], first["id"]);
  const Json bobList = json(as(bob, "GET", "/api/auth/subscriptions"));
  ASSERT_EQ(bobList["subscriptions"].size(), 2u);
  // Bob's "sub" is still active although Alice cancelled hers twice, so a cancel is bound to the
  // caller as well as to the externalId.
  for (const auto& s : bobList["subscriptions"]) {
    EXPECT_EQ(s["userId"], bob.ID);
    EXPECT_EQ(s["status"], "active");
  }
}

TEST_F(SubscriptionsTest, ReadOnlyAccountsMayListAndEveryTokenCarrierWorks) {
  auto res = as(demo, "GET", "/api/auth/subscriptions");
  EXPECT_EQ(res.status, 200);
  // A user with no subscriptions gets an empty array, not null or a missing member.
  EXPECT_EQ(json(res), (Json{{"subscriptions", Json::array()}}));

  // The demo address and the "demo" name make an account read-only too.
  build({WithDemoAccountEmail("Bob@Example.com")});
  res = as(bob, "POST", "/api/auth/subscriptions", R"({"externalId":"x"})");
  EXPECT_EQ(json(res), errorReply("read_only_account", "demo account is read-only"));

  const std::string token = sessionFor(alice);
  // In the query and in the cookie the token stands bare, without the "Bearer " prefix that the
  // header carries in the other requests here.
  res = call("GET", "/api/auth/subscriptions?token=" + token);
  EXPECT_EQ(res.status, 200);
  res = call("GET", "/api/auth/subscriptions", {{"Cookie", "hv_session=" + token}});
  EXPECT_EQ(res.status, 200);
}

TEST_F(SubscriptionsTest, RegistrationLeavesTheTrialToList) {
  // With verification off, registration succeeds in one request without a mailed code.
  build({WithEmailVerification(false)});
  auto res = call("POST", "/api/auth/register", {{"Content-Type", "application/json"}},
                  R"({"name":"Carol","email":"carol@example.com","password":"long-enough"})");
  ASSERT_EQ(res.status, 201) << res.body;
  // The session is made through the handler from the id in the reply, since no seeded user record
  // exists for this account. The first member of the result is the token to send.
  const auto session = h->createSession(json(res)["user"]["id"].get<std::string>());
  ASSERT_TRUE(session.has_value());
  res = call("GET", "/api/auth/subscriptions", {{"Authorization", "Bearer " + session->first}});
  ASSERT_EQ(res.status, 200);
  const Json list = json(res)["subscriptions"];
  // No subscription request was made, so the one entry listed comes from the registration itself.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "trial");
  EXPECT_EQ(list[0]["status"], "active");
}

}  // namespace
}  // namespace havrel::api
