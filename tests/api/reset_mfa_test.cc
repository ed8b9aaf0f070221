// A password reset ends like a sign-in with the new password: every session from before it ends,
// and an account with TOTP on is asked for its code, as the login endpoint asks, instead of being
// handed a session on the strength of the mailbox alone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/log.h"
#include "crypto/bcrypt.h"
#include "second_factor_fixture.h"
#include "store/memory_pending.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;

constexpr const char* kResetPassword = "brand-new-password";

// Pending tables in memory whose removal of a user's records can be made to fail.
class ResetFailingPendingTables final : public store::PendingTables {
 public:
  explicit ResetFailingPendingTables(std::shared_ptr<const core::Clock> clock)
      : inner_(std::make_shared<store::memoryPendingTables>(std::move(clock))) {}

  store::Result<std::optional<store::PendingRecord>> Get(const core::Context& ctx,
                                                         std::string_view table,
                                                         std::string_view key) override {
    return inner_->Get(ctx, table, key);
  }
  store::Result<std::optional<store::PendingRecord>> Update(
      const core::Context& ctx, std::string_view table, std::string_view key,
      const store::PendingUpdate& update, const store::PendingCaps& caps) override {
    return inner_->Update(ctx, table, key, update, caps);
  }
  store::Result<std::optional<store::PendingRecord>> Take(const core::Context& ctx,
                                                          std::string_view table,
                                                          std::string_view key) override {
    return inner_->Take(ctx, table, key);
  }
  store::Result<void> Delete(const core::Context& ctx, std::string_view table,
                             std::string_view key) override {
    return inner_->Delete(ctx, table, key);
  }
  store::Result<int64_t> DeleteOwnedBy(const core::Context& ctx, std::string_view table,
                                       std::string_view owner) override {
    if (failOwnedBy) return std::unexpected(core::Error("injected failure"));
    return inner_->DeleteOwnedBy(ctx, table, owner);
  }
  store::Result<void> MakeRoom(const core::Context& ctx, std::string_view table,
                               size_t cap) override {
    return inner_->MakeRoom(ctx, table, cap);
  }
  store::Result<int64_t> Sweep(const core::Context& ctx, std::string_view table,
                               int64_t limit) override {
    return inner_->Sweep(ctx, table, limit);
  }
  store::Result<int64_t> Count(const core::Context& ctx, std::string_view table) override {
    return inner_->Count(ctx, table);
  }

  bool failOwnedBy = false;

 private:
  std::shared_ptr<store::memoryPendingTables> inner_;
};

class ResetMFATest : public SecondFactorTest {
 protected:
  bool sessionLives(const std::string& token) { return h->lookupSession(token).has_value(); }
  bool passwordIs(const store::User& u, const char* password) {
    return crypto::comparePassword(stored(u).PasswordHash, password).has_value();
  }
};

// Whatever the account's second factor, the sessions from before the reset end and another
// account's stay. The reply is the one a sign-in with the new password gets: a session without
// TOTP (an unconfirmed secret is none yet), and with TOTP on the request for the code, which a
// right code on its MFA token, and only that, turns into a session.
TEST_F(ResetMFATest, ResetAnswersAsASignInWithTheNewPassword) {
  const store::User other = account("other");
  const std::string otherSession = sessionFor(other);
  enum class Factor { kNone, kUnconfirmed, kOn };
  struct Case {
    const char* name;
    Factor factor;
  };
  const Case cases[] = {
      {"no second factor", Factor::kNone},
      {"secret not yet confirmed", Factor::kUnconfirmed},
      {"TOTP on", Factor::kOn},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string secret = crypto::generateTOTPKey("i", "a")->secret;
    store::User u = account("reset" + std::to_string(++n), c.factor == Factor::kOn ? secret : "");
    if (c.factor == Factor::kUnconfirmed) {
      u.MFATOTPSecret = secret;
      u.MFASecretIssuedAt = clock->now();
      ASSERT_TRUE(st->UpdateUser(core::Context::background(), u).has_value());
    }
    const std::string older = sessionFor(u);
    const auto signedIn = login(
        c.factor == Factor::kOn
            ? Json{{"identifier", u.Name}, {"password", kPassword}, {"totpCode", codeOf(secret)}}
            : Json{{"identifier", u.Name}, {"password", kPassword}});
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    const std::string signedInSession = json(signedIn).value("token", "");
    ASSERT_TRUE(sessionLives(older) && sessionLives(signedInSession));

    const std::string token = resetToken(u);
    const auto res = confirmReset(token, kResetPassword);
    EXPECT_TRUE(passwordIs(u, kResetPassword));
    EXPECT_FALSE(sessionLives(older));
    EXPECT_FALSE(sessionLives(signedInSession));
    EXPECT_TRUE(sessionLives(otherSession));
    EXPECT_EQ(confirmReset(token, "yet-another-password").status, 400) << "the token is spent";

    const Json reply = json(res);
    if (c.factor != Factor::kOn) {
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(reply["message"], "password reset successful");
      const std::string session = reply.value("token", "");
      EXPECT_TRUE(sessionLives(session));
      ASSERT_EQ(res.setCookies().size(), 1u);
      EXPECT_TRUE(res.setCookies()[0].starts_with("hv_session=" + session + ";"));
      continue;
    }

    // Exactly what the login endpoint answers to the new password without a code.
    const auto asked = loginWithPassword(u);
    EXPECT_EQ(asked.status, 401) << "the old password is gone";
    const auto withNew = login({{"identifier", u.Name}, {"password", kResetPassword}});
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.status, withNew.status);
    EXPECT_TRUE(res.setCookies().empty());
    EXPECT_FALSE(reply.contains("token"));
    Json expected = json(withNew);
    const std::string mfaToken = reply.value("mfaToken", "");
    ASSERT_EQ(mfaToken.size(), 64u);
    EXPECT_NE(mfaToken, expected.value("mfaToken", ""));
    expected["mfaToken"] = mfaToken;
    EXPECT_EQ(reply, expected);

    // The sign-in above spent the code of this step.
    clock->advance(std::chrono::seconds(30));
    const auto missed = verify(mfaToken, missOf(secret));
    EXPECT_EQ(missed.status, 401) << missed.body;
    EXPECT_TRUE(missed.setCookies().empty());
    const auto verified = verify(mfaToken, codeOf(secret));
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_TRUE(sessionLives(json(verified).value("token", "")));
    EXPECT_TRUE(stored(u).MFAEnabled);
    EXPECT_EQ(stored(u).MFATOTPSecret, secret);
    EXPECT_EQ(verify(mfaToken, codeOf(secret)).status, 401) << "the token is spent";
  }
}

// The reset is not done until the old sessions and challenges are gone: when either cannot be
// ended it answers 500 and keeps the token, with which a retry finishes it.
TEST_F(ResetMFATest, WhatCannotBeEndedFailsTheResetAndKeepsTheToken) {
  auto tables = std::make_shared<ResetFailingPendingTables>(clock);
  pendingTables = tables;
  rebuild();
  struct Case {
    const char* name;
    std::function<void(bool)> failing;
    const char* logged;
  };
  const Case cases[] = {
      {"sessions",
       [&](bool on) {
         if (on) {
           failing->fail("DeleteSessionsByUser");
         } else {
           failing->heal();
         }
       },
       "failed to end sessions during password reset"},
      {"challenges", [&](bool on) { tables->failOwnedBy = on; },
       "cannot remove a user's mfa challenges"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const store::User u = account("kept" + std::to_string(++n));
    const std::string older = sessionFor(u);
    const std::string challenge = challengeFor(u);
    const std::string token = resetToken(u);

    c.failing(true);
    core::log::Capture capture;
    const auto res = confirmReset(token, kResetPassword);
    c.failing(false);
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_EQ(json(res), errorReply("password_reset_failed", "failed to reset password"));
    EXPECT_TRUE(res.setCookies().empty());
    bool logged = false;
    for (const auto& entry : capture.entries()) {
      if (entry.message == c.logged) {
        logged = true;
        EXPECT_EQ(entry.level, core::log::Level::kError);
        EXPECT_EQ(*entry.field("userID"), u.ID);
      }
    }
    EXPECT_TRUE(logged);

    const auto retried = confirmReset(token, kResetPassword);
    ASSERT_EQ(retried.status, 200) << retried.body;
    EXPECT_FALSE(sessionLives(older));
    EXPECT_FALSE(h->lookupMFAChallenge(challenge).has_value());
    EXPECT_TRUE(sessionLives(json(retried).value("token", "")));
  }
}

}  // namespace
}  // namespace havrel::api
