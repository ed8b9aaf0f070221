// What one user or one client may keep: pending records per user and per client address (the
// oldest making way), subscriptions by count and size, and sessions per user.
#include "api/bounds.h"

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(PendingClientKeyTest, AnIPv6ClientIsItsSlash64Network) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::7", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not:an:address", "not:an:address"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(pendingClientKey(c.address), c.key);
  }
}

class BoundsTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    rebuild({});
  }
  void rebuild(Bounds bounds) {
    build({WithEmailSender(sender), WithRateLimits(RateLimits{.enabled = false}),
           WithBounds(bounds), WithDemoAccountEmail("demo@example.com")});
  }

  // A POST of `body` from the client at `address`.
  web::Response postFrom(const std::string& address, const std::string& target, const Json& body,
                         const std::string& bearer = "") {
    web::Request req{.method = "POST", .target = target, .body = body.dump()};
    req.remoteAddress = address;
    req.headers.add("Content-Type", "application/json");
    if (!bearer.empty()) req.headers.add("Authorization", "Bearer " + bearer);
    return router->serve(req);
  }

  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
};

// Thirty registration codes asked for, one address each, from clients laid out as in each case: a
// client (an IPv4 address, or an IPv6 /64 network) keeps its ten newest; the table keeps only the
// client's newest codes, so the earliest addresses no longer have one.
TEST_F(BoundsTest, RegistrationCodesArePerClientAddressOldestFirst) {
  const struct {
    const char* name;
    std::function<std::string(int)> address;
    int64_t held;
  } cases[] = {
      {"one IPv4 address", [](int) { return std::string("203.0.113.5"); }, 10},
      {"one IPv6 network", [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); }, 10},
      {"many IPv6 networks", [](int i) { return "2001:db8:1:" + std::to_string(i + 1) + "::1"; },
       30},
      {"alternating two addresses", [](int i) { return i % 2 ? "192.0.2.1" : "192.0.2.2"; }, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild({});
    for (int i = 0; i < 30; ++i) {
      const auto res = postFrom(c.address(i), "/api/auth/register/send",
                                {{"email", "new" + std::to_string(i) + "@example.com"}});
      ASSERT_EQ(res.status, 200) << res.body;
    }
    EXPECT_EQ(pendingCount(kRegistrationTable), c.held);
    EXPECT_TRUE(h->lookupRegistrationVerification("new29@example.com").has_value());
    EXPECT_EQ(h->lookupRegistrationVerification("new0@example.com").has_value(), c.held == 30);
  }
}

// One account asking again and again, from one client or from a different one each time, keeps
// its five newest records of each kind; another account's are not touched.
TEST_F(BoundsTest, PendingRecordsArePerUserOldestFirst) {
  const store::User alice =
      seedUserWithPassword("alice", "alice@example.com", "a-long-password", true);
  const store::User bob = seedUserWithPassword("bob", "bob@example.com", "a-long-password", true);
  const store::User pending =
      seedUserWithPassword("pending", "pending@example.com", "a-long-password", false);
  const struct {
    const char* name;
    std::string_view table;
    std::function<web::Response(const std::string& address)> ask;
  } cases[] = {
      {"mfa challenges of sign-ins", kMFAChallengeTable,
       [&](const std::string& address) {
         return postFrom(address, "/api/auth/login",
                         {{"identifier", "alice"}, {"password", "a-long-password"}});
       }},
      {"password reset tokens", kPasswordResetTable,
       [&](const std::string& address) {
         return postFrom(address, "/api/auth/password/reset", {{"email", "alice@example.com"}});
       }},
  };
  for (const auto& c : cases) {
    for (const bool oneClient : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (oneClient ? ", one client" : ", many clients"));
      rebuild({});
      // Bob's record is the oldest of the table.
      if (c.table == kMFAChallengeTable) {
        ASSERT_TRUE(h->createMFAChallenge(bob.ID));
      } else {
        ASSERT_TRUE(h->enqueuePasswordReset(core::Context::background(), bob));
      }
      for (int i = 0; i < 12; ++i) {
        const auto res = c.ask(oneClient ? "198.51.100.1" : "198.51.100." + std::to_string(i + 1));
        ASSERT_LT(res.status, 300) << res.body;
      }
      EXPECT_EQ(pendingCount(c.table), 5 + 1);
      EXPECT_EQ(h->pending->DeleteOwnedBy(core::Context::background(), c.table, bob.ID), 1);
    }
  }
  // A registered address has one verification code, whoever asks how often.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(
        postFrom("198.51.100.9", "/api/auth/register/send", {{"email", pending.Email}}).status,
        200);
  }
  EXPECT_EQ(pendingCount(kVerificationTable), 1);
}

// The challenge a sign-in hands out stays usable until the same account has opened five newer
// ones; then the oldest is gone.
TEST_F(BoundsTest, TheNewestChallengesOfAnAccountStayUsable) {
  const store::User alice = seedUser("alice", "alice@example.com");
  std::vector<std::string> tokens;
  for (int i = 0; i < 7; ++i) tokens.push_back(challengeFor(alice));
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h->lookupMFAChallenge(tokens[i]).has_value(), i >= 2);
  }
}

// Provisioning opens a challenge only for an account that may enrol: a refusal leaves the table
// as it was.
TEST_F(BoundsTest, ProvisioningOpensNoChallengeForAnAccountThatCannotEnrol) {
  store::User enrolled = seedUser("enrolled", "enrolled@example.com");
  enrolled.MFAEnabled = true;
  enrolled.MFATOTPSecret = kSecret;
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), enrolled));
  const store::User demo = seedUser("demo", "demo@example.com");
  const store::User fresh = seedUser("fresh", "fresh@example.com");
  const struct {
    const char* name;
    const store::User* user;
    int status;
    int64_t challenges;
  } cases[] = {
      {"mfa already on", &enrolled, 400, 0},
      {"read-only account", &demo, 403, 0},
      {"an account that may enrol", &fresh, 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      const auto res = postFrom("203.0.113.9", "/api/auth/mfa/totp/provision", Json::object(),
                                sessionFor(*c.user));
      EXPECT_EQ(res.status, c.status) << res.body;
    }
    EXPECT_EQ(pendingCount(kMFAChallengeTable), c.challenges);
  }
}

// Sessions per account: each sign-in past the cap ends the account's session nearest its end, the
// oldest; other accounts keep theirs.
TEST_F(BoundsTest, SignInsPastTheSessionCapEndTheOldestSessions) {
  rebuild({.sessionsPerUser = 3});
  const store::User alice = seedUser("alice", "alice@example.com");
  const store::User bob = seedUser("bob", "bob@example.com");
  const std::string bobs = sessionFor(bob);
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(sessionFor(alice));
    clock->advance(1s);
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(st->GetSession(core::Context::background(), tokens[i]).has_value(), i >= 2);
  }
  EXPECT_TRUE(st->GetSession(core::Context::background(), bobs).has_value());
}

class SubscriptionBoundsTest : public BoundsTest {
 protected:
  void SetUp() override {
    BoundsTest::SetUp();
    rebuild({.subscriptionsPerUser = 2, .subscriptionTextBytes = 12, .subscriptionMetaBytes = 32});
    alice = seedUser("alice", "alice@example.com");
    token = sessionFor(alice);
  }
  web::Response upsert(const Json& body) {
    return call("POST", "/api/auth/subscriptions",
                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                body.dump());
  }
  store::User alice;
  std::string token;
};

TEST_F(SubscriptionBoundsTest, FieldsAndMetaPastTheirBoundsAreRefused) {
  const struct {
    const char* name;
    Json body;
    int status;
    Json reply;
  } cases[] = {
      // The kind left empty is stored as "subscription", twelve bytes.
      {"every text at its bound",
       {{"externalId", "123456789012"}, {"planId", " 123456789012 "}},
       200,
       {}},
      {"external id one byte over",
       {{"externalId", "1234567890123"}},
       400,
       errorReply("subscription_field_too_long", "externalId is longer than 12 bytes")},
      {"plan id over in bytes, not characters",
       {{"externalId", "e"}, {"planId", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}},
       400,
       errorReply("subscription_field_too_long", "planId is longer than 12 bytes")},
      {"payment QR code over",
       {{"externalId", "e"}, {"paymentQr", "line one\nline two"}},
       400,
       errorReply("subscription_field_too_long", "paymentQr is longer than 12 bytes")},
      {"a provider over",
       {{"externalId", "e"}, {"provider", "a-long-provider"}},
       400,
       errorReply("subscription_field_too_long", "provider is longer than 12 bytes")},
      // {"k":"012345678901234567890123"} is 32 bytes.
      {"meta at its bound",
       {{"externalId", "m1"}, {"meta", {{"k", std::string(24, '0')}}}},
       200,
       {}},
      {"meta one byte over",
       {{"externalId", "m1"}, {"meta", {{"k", std::string(25, '0')}}}},
       413,
       errorReply("subscription_meta_too_large", "meta is larger than 32 bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = upsert(c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(json(res), c.reply);
    }
  }
}

// Two subscriptions per account: a third external id is refused with 409 and stores nothing, while
// the two held are still updated and cancelled; another account has its own two.
TEST_F(SubscriptionBoundsTest, ANewSubscriptionPastTheCountIsRefused) {
  ASSERT_EQ(upsert({{"externalId", "one"}}).status, 200);
  ASSERT_EQ(upsert({{"externalId", "two"}}).status, 200);
  const auto third = upsert({{"externalId", "three"}});
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(json(third),
            errorReply("subscription_limit_reached", "at most 2 subscriptions per account"));
  EXPECT_EQ(upsert({{"externalId", "two"}, {"status", "paused"}}).status, 200);
  EXPECT_EQ(call("POST", "/api/auth/subscriptions/cancel", {{"Authorization", "Bearer " + token}},
                 Json{{"externalId", "one"}}.dump())
                .status,
            200);
  // A cancelled subscription is still one of the account's.
  EXPECT_EQ(upsert({{"externalId", "three"}}).status, 409);
  const auto listed = st->ListSubscriptionsByUser(core::Context::background(), alice.ID);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);

  const store::User bob = seedUser("bob", "bob@example.com");
  token = sessionFor(bob);
  EXPECT_EQ(upsert({{"externalId", "three"}}).status, 200);
}

}  // namespace
}  // namespace havrel::api
