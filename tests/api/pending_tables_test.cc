// The pending tables are bounded: expired records go in bounded sweeps, and a table at its cap
// refuses new records with 503 without growing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "api_fixture.h"
#include "core/log.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;

const Json kBusy = errorReply("service_busy", "service is busy, try again later");

class PendingTablesTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    rebuild(kDefaultPendingTableCap);
  }

  void rebuild(size_t cap) {
    build({WithEmailSender(sender), WithRateLimits(RateLimits{.enabled = false}),
           WithMFAChallengeTTL(10min), WithVerificationTTL(10min), WithPasswordResetTTL(10min),
           WithPendingTableCap(cap)});
  }

  web::Response post(const std::string& target, const Json& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", target, std::move(headers), body.dump());
  }

  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
};

// One pending table: its name, how a record is added (the i-th, all under distinct keys), and how
// long a record lives.
struct TableCase {
  std::string_view name;
  std::function<void(handler&, int)> add;
  core::Duration ttl;
};

std::vector<TableCase> tableCases() {
  const core::Context ctx = core::Context::background();
  const auto user = [](int i) {
    return store::User{.ID = "user-" + std::to_string(i),
                       .Name = "user" + std::to_string(i),
                       .Email = "user" + std::to_string(i) + "@example.com"};
  };
  return {
      {kMFAChallengeTable,
       [=](handler& h, int i) { ASSERT_TRUE(h.createMFAChallenge(user(i).ID)); }, 10min},
      {kVerificationTable,
       [=](handler& h, int i) { ASSERT_TRUE(h.enqueueEmailVerification(ctx, user(i))); }, 10min},
      {kRegistrationTable,
       [=](handler& h, int i) { ASSERT_TRUE(h.issueRegistrationVerification(ctx, user(i).Email)); },
       10min},
      {kPasswordResetTable,
       [=](handler& h, int i) { ASSERT_TRUE(h.enqueuePasswordReset(ctx, user(i))); }, 10min},
      {kOAuthExchangeTable,
       [=](handler& h, int i) { ASSERT_TRUE(h.issueOAuthExchangeCode(user(i).ID)); },
       kOAuthExchangeCodeTTL},
  };
}

// Each table holds 300 records that expired, 50 that expire at the very instant of the sweep (still
// live) and 150 younger ones. Sweeps of at most 40 records per table remove exactly the expired
// ones and never more than 40 from a table in one call. The sweeps run at the instant each table's
// first records are just past their expiry, shortest lifetime first.
TEST_F(PendingTablesTest, SweepsRemoveExpiredRecordsAndKeepLiveOnes) {
  const core::Time start = clock->now();
  auto cases = tableCases();
  std::ranges::stable_sort(cases, {}, &TableCase::ttl);
  for (const auto& tc : cases) {
    clock->set(start);
    for (int i = 0; i < 300; ++i) tc.add(*h, i);
    clock->set(start + 1ns);
    for (int i = 300; i < 350; ++i) tc.add(*h, i);
    clock->set(start + tc.ttl / 2);
    for (int i = 350; i < 500; ++i) tc.add(*h, i);
  }
  std::vector<size_t> removed(cases.size(), 0);
  for (const auto& at : cases) {
    clock->set(start + at.ttl + 1ns);
    // A call visits a bounded run of buckets and may find nothing there; 100 calls go round every
    // table several times.
    for (int round = 0; round < 100; ++round) {
      std::vector<size_t> before;
      for (const auto& tc : cases) before.push_back(pendingCount(tc.name));
      h->sweepPendingTables(40);
      for (size_t i = 0; i < cases.size(); ++i) {
        const size_t gone = before[i] - pendingCount(cases[i].name);
        EXPECT_LE(gone, 40u) << cases[i].name;
        removed[i] += gone;
      }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].ttl != at.ttl) continue;
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(removed[i], 300u);
      EXPECT_EQ(pendingCount(cases[i].name), 200);
      // What is left is live: a sweep finds nothing more to remove.
      EXPECT_EQ(h->pending->Sweep(core::Context::background(), cases[i].name, 1000).value_or(-1),
                0);
    }
  }
}

// A table at its cap refuses a new record through every endpoint that adds one: 503
// "service_busy", a warning in the log, no mail, and the table the size it was. A record already
// held under the key is still served, and once records expire a new one makes room for itself
// without waiting for the timer's sweep.
TEST_F(PendingTablesTest, AFullTableAnswers503AndGrowsNoFurther) {
  constexpr size_t kCap = 3;
  rebuild(kCap);
  // The i-th account of a kind, made on first use.
  std::map<std::string, store::User> accounts;
  const auto account = [&](const std::string& kind, int i, bool verified) {
    const std::string name = kind + std::to_string(i);
    auto [it, added] = accounts.try_emplace(name);
    if (added) {
      it->second = seedUserWithPassword(name, name + "@example.com", "a-long-password", verified);
    }
    return it->second;
  };
  const auto unverified = [&](int i) { return account("pending", i, false).Email; };
  const auto verified = [&](int i) { return account("verified", i, true).Email; };
  const auto session = [&](int i) { return sessionFor(account("mfa", i, true)); };
  struct Case {
    const char* name;
    std::function<web::Response(int)> request;  // adds the i-th record
    bool mails;
    std::string_view table;  // named in the warning
  };
  const Case cases[] = {
      {"registration code",
       [&](int i) {
         return post("/api/auth/register/send",
                     {{"email", "new" + std::to_string(i) + "@example.com"}});
       },
       true, "registration codes"},
      {"verification code of a registered address",
       [&](int i) {
         return post("/api/auth/register/send", {{"email", unverified(i)}});
       },
       true, "verification codes"},
      {"password reset token",
       [&](int i) {
         return post("/api/auth/password/reset", {{"email", verified(i)}});
       },
       true, "password reset tokens"},
      {"mfa challenge of a provisioning session",
       [&](int i) {
         return post("/api/auth/mfa/totp/provision", Json::object(),
                     {{"Authorization", "Bearer " + session(i)}});
       },
       false, "mfa challenges"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (size_t i = 0; i < kCap; ++i) {
      const auto res = tc.request(++n);
      ASSERT_LT(res.status, 300) << res.body;
    }
    const int filledBy = n;
    const size_t mails = sender->sent.size();
    for (int i = 0; i < 20; ++i) {
      core::log::Capture capture;
      const auto res = tc.request(++n);
      EXPECT_EQ(res.status, 503);
      EXPECT_EQ(json(res), kBusy);
      ASSERT_FALSE(capture.entries().empty());
      const core::log::Entry warning = capture.entries().back();
      EXPECT_EQ(warning.level, core::log::Level::kWarn);
      ASSERT_NE(warning.field("err"), nullptr);
      EXPECT_THAT(*warning.field("err"), HasSubstr(tc.table));
    }
    EXPECT_EQ(pendingCount(tc.table), static_cast<int64_t>(kCap));
    EXPECT_EQ(sender->sent.size(), mails);
    if (tc.mails) {
      // The address that filled the table last has its code or token; a re-send of a code is
      // served (a reset issues a new token, so it is refused like any other).
      const auto again = tc.request(filledBy);
      EXPECT_EQ(again.status, std::string(tc.name) == "password reset token" ? 503 : 200)
          << again.body;
    }
    clock->advance(11min);
    const auto res = tc.request(++n);
    EXPECT_LT(res.status, 300) << res.body;
    EXPECT_LE(pendingCount(tc.table), static_cast<int64_t>(kCap));
    clock->advance(11min);  // leaves every table's records expired for the next case
  }
}

// While the reset tokens are at their cap, a reset request for an address without an account gets
// the same 503 as one for an account, so the refusal tells nothing of which addresses exist.
TEST_F(PendingTablesTest, AFullResetTableRefusesUnknownAddressesAlike) {
  rebuild(1);
  seedUser("first", "first@example.com");
  seedUser("second", "second@example.com");
  ASSERT_EQ(post("/api/auth/password/reset", {{"email", "first@example.com"}}).status, 202);
  for (const char* email : {"second@example.com", "nobody@example.com"}) {
    SCOPED_TRACE(email);
    const auto res = post("/api/auth/password/reset", {{"email", email}});
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(json(res), kBusy);
  }
  EXPECT_EQ(pendingCount(kPasswordResetTable), 1);
}

// The challenge a sign-in offers for enrolment is an extra: with the table full the sign-in still
// succeeds, without "mfaToken", and the log says why.
TEST_F(PendingTablesTest, SignInWithAFullChallengeTableSucceedsWithoutAChallenge) {
  rebuild(2);
  seedUserWithPassword("signer", "signer@example.com", "a-long-password");
  const Json body = {{"identifier", "signer"}, {"password", "a-long-password"}};
  for (int i = 0; i < 2; ++i) {
    const auto res = post("/api/auth/login", body);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(json(res).contains("mfaToken"));
  }
  core::log::Capture capture;
  const auto res = post("/api/auth/login", body);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(json(res).contains("mfaToken"));
  EXPECT_FALSE(json(res).value("token", "").empty());
  EXPECT_EQ(pendingCount(kMFAChallengeTable), 2);
  ASSERT_FALSE(capture.entries().empty());
  EXPECT_EQ(capture.entries().back().level, core::log::Level::kWarn);
}

// The OAuth callback's single-use codes: the table at its cap refuses with the named error.
TEST_F(PendingTablesTest, OAuthExchangeCodesStopAtTheCap) {
  rebuild(2);
  ASSERT_TRUE(h->issueOAuthExchangeCode("a"));
  ASSERT_TRUE(h->issueOAuthExchangeCode("b"));
  const auto refused = h->issueOAuthExchangeCode("c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), ErrPendingTableFull));
  EXPECT_EQ(pendingCount(kOAuthExchangeTable), 2);
  clock->advance(kOAuthExchangeCodeTTL + 1ns);
  EXPECT_TRUE(h->issueOAuthExchangeCode("c"));
  EXPECT_EQ(pendingCount(kOAuthExchangeTable), 1);
}

}  // namespace
}  // namespace havrel::api
