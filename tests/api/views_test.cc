/*
 * Pins the JSON form of users, MFA state and subscriptions, and the rules that mark an account as
 * read-only or root. The view tests call free functions with a fixed time: sanitizeUser and
 * buildMFAState return JSON values, writeUser and writeMFAState write text, and one test holds the
 * two routes of the user view to the same result. The predicate tests go through a fixture because
 * the root and demo addresses are configuration.
 */
#include "api/views.h"

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "web/json.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;

// Reads 2027-01-15T08:00:00Z; expected strings follow from it, such as 07:59:00 for one minute
// earlier and 08:05:00 for five minutes later.
const core::Time kNow = core::Time::fromUnix(1'800'000'000);

// The ID loses its surrounding spaces while the name keeps them, and the blank ProxyUUID falls
// back to the trimmed ID, u-1. A stored TOTP secret without MFA enabled reads as pending. The
// exact comparison also shows that neither the password hash nor the secret appears in the view.
TEST(ViewsTest, UserViewAsRenderedJSON) {
  const store::User user{.ID = "  u-1 ",
                         .Name = " Alice ",
                         .Email = "alice@example.com",
                         .Level = 20,
                         .Role = "user",
                         .PasswordHash = "$2a$10$secret",
                         .MFATOTPSecret = "JBFHX9CSUMMI2IFV",
                         .ProxyUUID = "   "};
  EXPECT_EQ(web::renderJSON(sanitizeUser(user, nullptr, kNow)),
            R"({"email":"alice@example.com","emailVerified":false,"groups":[],"id":"u-1",)"
            R"("mfa":{"totpEnabled":false,"totpPending":true},"mfaEnabled":false,"name":" Alice ",)"
            R"("permissions":[],"proxyUuid":"u-1","proxyUuidExpiresAt":null,"role":"user",)"
            R"("username":" Alice ","uuid":"u-1"})");
}

TEST(ViewsTest, UserViewCarriesListsProxyUUIDAndTimes) {
  const store::User user{.ID = "u-2",
                         .Role = "admin",
                         .Groups = {"Admin"},
                         .Permissions = {"*"},
                         .MFAEnabled = true,
                         .MFASecretIssuedAt = core::Time::fromUnix(1'700'000'000, 120'000'000),
                         .MFAConfirmedAt = core::Time::fromUnix(1'700'000'060),
                         .ProxyUUID = " 6ba7b810-9dad-11d1-80b4-00c04fd430c8 ",
                         .ProxyUUIDExpiresAt = core::Time::fromUnix(1'900'000'000)};
  const auto view = sanitizeUser(user, nullptr, kNow);
  EXPECT_EQ(view.size(), 13u);
  EXPECT_EQ(view["groups"], nlohmann::json::array({"Admin"}));
  EXPECT_EQ(view["permissions"], nlohmann::json::array({"*"}));
  EXPECT_EQ(view["proxyUuid"], "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(view["proxyUuidExpiresAt"], "2030-03-17T17:46:40Z");
  // Fractions of a second drop their trailing zeros, so 120'000'000 ns comes out as .12.
  EXPECT_EQ(view["mfa"], (nlohmann::json{{"totpEnabled", true},
                                         {"totpPending", false},
                                         {"totpSecretIssuedAt", "2023-11-14T22:13:20.12Z"},
                                         {"totpConfirmedAt", "2023-11-14T22:14:20Z"}}));
}

TEST(ViewsTest, MFAStateWithAndWithoutAChallenge) {
  const store::User fresh{.ID = "u"};
  const store::User enabled{.ID = "u", .MFATOTPSecret = "S", .MFAEnabled = true};
  mfaChallenge provisioned{.userID = "u", .totpSecret = "SECRET", .totpIssuedAt = kNow - 1min};
  mfaChallenge locked = provisioned;
  locked.lockedUntil = kNow + 5min;

  struct Case {
    const char* name;
    const store::User* user;
    const mfaChallenge* challenge;
    nlohmann::json want;
  };
  // Each want is compared whole, so a surplus member fails a case as surely as a wrong value. The
  // enabled account has a secret and gets a challenge with another, yet is not pending and shows
  // no issue time.
  const Case cases[] = {
      {"no challenge", &fresh, nullptr, {{"totpEnabled", false}, {"totpPending", false}}},
      {"pending through the challenge",
       &fresh,
       &provisioned,
       {{"totpEnabled", false},
        {"totpPending", true},
        {"totpSecretIssuedAt", "2027-01-15T07:59:00Z"}}},
      {"locked",
       &fresh,
       &locked,
       {{"totpEnabled", false},
        {"totpPending", true},
        {"totpSecretIssuedAt", "2027-01-15T07:59:00Z"},
        {"totpLockedUntil", "2027-01-15T08:05:00Z"}}},
      {"enabled ignores the pending secret",
       &enabled,
       &provisioned,
       {{"totpEnabled", true}, {"totpPending", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildMFAState(*c.user, c.challenge, kNow), c.want);
  }
  // The lock shows only while it lasts.
  EXPECT_FALSE(buildMFAState(fresh, &locked, kNow + 5min).contains("totpLockedUntil"));
  // The end of the lock is exclusive: at 08:05:00 exactly the member is gone, one nanosecond
  // earlier it is still there.
  EXPECT_TRUE(buildMFAState(fresh, &locked, kNow + 5min - 1ns).contains("totpLockedUntil"));
}

// The written views must come out exactly as the renderer would write them as maps: members sorted
// by key at every level, whichever optional members are present.
TEST(ViewsTest, WrittenViewsAreInTheRenderersOrder) {
  const store::User plain{.ID = "u-1", .Email = "a@example.com", .Role = "user"};
  // Not enabled, yet with a confirmation time: that member depends on the time being set, not on
  // the flag. The name holds characters to escape and a byte, 0xFF, that is not valid UTF-8.
  const store::User full{.ID = " u-2 ",
                         .Name = "<b>\xFF",
                         .Email = "b@example.com",
                         .Role = "admin",
                         .Groups = {"Admin", "Ops"},
                         .Permissions = {"*"},
                         .MFATOTPSecret = "S",
                         .MFAEnabled = false,
                         .MFASecretIssuedAt = core::Time::fromUnix(1'700'000'000),
                         .MFAConfirmedAt = core::Time::fromUnix(1'700'000'060),
                         .ProxyUUID = "p-2",
                         .ProxyUUIDExpiresAt = core::Time::fromUnix(1'900'000'000)};
  const mfaChallenge locked{.userID = "u-2",
                            .totpSecret = "SECRET",
                            .totpIssuedAt = kNow - 1min,
                            .lockedUntil = kNow + 5min};
  for (const store::User* user : {&plain, &full}) {
    // The cast gives both list elements one type; with a bare nullptr beside &locked the type of
    // the braced list could not be deduced.
    for (const mfaChallenge* challenge : {static_cast<const mfaChallenge*>(nullptr), &locked}) {
      SCOPED_TRACE(user->ID + (challenge ? " with a challenge" : ""));
      std::string text;
      web::JSONWriter w(text);
      writeUser(w, *user, challenge, kNow);
      // nlohmann::json keeps object keys sorted, so parsing and rendering again yields the sorted
      // form, and a member written out of order makes the strings differ. The parse also throws on
      // invalid UTF-8, so the writer must not pass the 0xFF through.
      EXPECT_EQ(text, web::renderJSON(nlohmann::json::parse(text)));
      EXPECT_EQ(nlohmann::json::parse(text), sanitizeUser(*user, challenge, kNow));

      text.clear();
      web::JSONWriter state(text);
      writeMFAState(state, *user, challenge, kNow);
      EXPECT_EQ(text, web::renderJSON(nlohmann::json::parse(text)));
    }
  }
  // Every optional member of the MFA state is present in the last case above.
  EXPECT_EQ(buildMFAState(full, &locked, kNow).size(), 5u);
}

TEST(ViewsTest, SubscriptionView) {
  store::Subscription sub{.ID = "s-1",
                          .UserID = "u-1",
                          .Provider = "trial",
                          .PaymentMethod = "trial",
                          .PaymentQRCode = "  qr  ",
                          .Kind = "trial",
                          .PlanID = "TRIAL-7D",
                          .ExternalID = "ext",
                          .Status = "active",
                          .CreatedAt = core::Time::fromUnix(1'800'000'000, 5),
                          .UpdatedAt = core::Time::fromUnix(1'800'000'001)};
  auto view = sanitizeSubscription(&sub);
  EXPECT_EQ(view.size(), 12u);
  EXPECT_EQ(view["meta"], nlohmann::json::object());
  // Asked with contains because operator[] on a non-const JSON object would insert a null member
  // under the missing key.
  EXPECT_FALSE(view.contains("cancelledAt"));
  EXPECT_EQ(view["paymentQr"], "qr");
  EXPECT_EQ(view["createdAt"], "2027-01-15T08:00:00.000000005Z");

  sub.Meta = {{"note", "<hi>"}, {"days", 7}};
  sub.CancelledAt = core::Time::fromUnix(1'800'000'100);
  view = sanitizeSubscription(&sub);
  EXPECT_EQ(view["cancelledAt"], "2027-01-15T08:01:40Z");
  EXPECT_EQ(web::renderJSON(view["meta"]), R"({"days":7,"note":"\u003chi\u003e"})");
  EXPECT_EQ(sanitizeSubscription(nullptr), nlohmann::json::object());
}

class PredicatesTest : public APITest {};

TEST_F(PredicatesTest, ReadOnlyAndRootAccounts) {
  // The root address is given with spaces and capitals, so it matches the accounts below only if
  // the configured value is normalised too.
  build({WithRootAccountEmail(" Root@Example.com "), WithDemoAccountEmail("demo@example.com")});
  struct Case {
    const char* name;
    store::User user;
    bool readOnly;
    bool root;
  };
  // Read-only follows from any one of role, name, address or group, trimmed and without regard to
  // case, and holds even for an admin named demo. Root needs both the role and the configured
  // address; either one alone gives false.
  const Case cases[] = {
      {"plain user", {.Name = "alice", .Email = "alice@example.com", .Role = "user"}, false, false},
      {"readonly role", {.Name = "x", .Role = " READONLY "}, true, false},
      {"named demo", {.Name = " DeMo ", .Role = "admin"}, true, false},
      {"demo address", {.Name = "x", .Email = "DEMO@example.com ", .Role = "user"}, true, false},
      {"read-only group",
       {.Name = "x", .Role = "user", .Groups = {"x", "  readonly role "}},
       true,
       false},
      {"root at the root address",
       {.Name = "r", .Email = "ROOT@example.COM", .Role = "root"},
       false,
       true},
      {"root elsewhere", {.Name = "r", .Email = "other@example.com", .Role = "root"}, false, false},
      {"admin at the root address",
       {.Name = "r", .Email = "root@example.com", .Role = "admin"},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h->isReadOnlyAccount(&c.user), c.readOnly);
    EXPECT_EQ(h->isRootAccount(&c.user), c.root);
  }
  EXPECT_FALSE(h->isReadOnlyAccount(nullptr));
  EXPECT_FALSE(h->isRootAccount(nullptr));
}

TEST_F(PredicatesTest, UnconfiguredAddressesNameNoAccount) {
  // Has the root role and an empty address, and no build call here configures one. An empty
  // setting must not match this empty address, or the account would pass as root and as the demo
  // account.
  const store::User noEmail{.Name = "x", .Email = "", .Role = "root"};
  EXPECT_FALSE(h->isReadOnlyAccount(&noEmail));
  EXPECT_FALSE(h->isRootAccount(&noEmail));
}

}  // namespace
}  // namespace havrel::api
