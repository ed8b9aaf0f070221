/*
 * Exercises the password reset endpoints end to end, from the request for a token to the
 * confirmation that spends it. A typical test asks for a reset, reads the token out of the
 * captured mail, posts it back with a new password, then checks the reply against the stored user
 * and the pending table. The store, the controllable clock, the fault injector and the handler
 * come from the base fixture and are shared by all steps of a test. Accounts survive a handler
 * rebuild within a test, so options can change midway.
 */
#include "api/password_reset.h"

#include <gtest/gtest.h>

#include <barrier>
#include <regex>
#include <thread>

#include "api_fixture.h"
#include "core/log.h"
#include "crypto/bcrypt.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kOldPassword = "old-password";

// Returns the first run of 64 lowercase hex digits, or an empty string when there is none, so
// callers check the result before relying on it.
std::string tokenIn(const std::string& body) {
  std::smatch match;
  static const std::regex kToken("[a-f0-9]{64}");
  return std::regex_search(body, match, kToken) ? match.str() : "";
}

class PasswordResetTest : public APITest {
 protected:
  void SetUp() override {
    // The base set-up runs first because building the handler and seeding the user both work on
    // the state it prepares.
    APITest::SetUp();
    build({WithEmailSender(sender)});
    alice = seedUserWithPassword("alice", "Alice@Example.com", kOldPassword);
  }

  web::Response post(const std::string& target, const std::string& body) {
    return call("POST", target, {{"Content-Type", "application/json"}}, body);
  }
  web::Response request(const std::string& email) {
    return post("/api/auth/password/reset", Json{{"email", email}}.dump());
  }
  web::Response confirm(const std::string& token, const std::string& password) {
    return post("/api/auth/password/reset/confirm",
                Json{{"token", token}, {"password", password}}.dump());
  }

  // Asks for a reset of `u` and returns the mailed token.
  std::string issue(const store::User& u) {
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
    // The helper therefore runs on after a failure, and the emptiness check keeps back() off an
    // empty vector.
    const auto res = request(u.Email);
    EXPECT_EQ(res.status, 202) << res.body;
    return sender->sent.empty() ? "" : tokenIn(sender->sent.back().PlainBody);
  }

  // Reads the user afresh, because the `alice` member is the copy from seeding and doesn't follow
  // later changes. A missing user is recorded as a failure and replaced by an empty one so the
  // caller can go on.
  store::User stored(const store::User& u) {
    auto found = st->GetUserByID(core::Context::background(), u.ID);
    EXPECT_TRUE(found.has_value());
    return found.value_or(store::User{});
  }
  bool hasToken(const std::string& token) {
    return pendingRecord<passwordReset>(kPasswordResetTable, token).has_value();
  }

  // Shared with the handler, and passed again at each rebuild so that mail keeps arriving in the
  // same `sent` list.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  store::User alice;
};

TEST_F(PasswordResetTest, RequestMailsASingleTokenToVerifiedAccountsOnly) {
  const store::User quoted =
      seedUserWithPassword("O'Brien <&> \"Q\"", "quoted@example.com", kOldPassword);
  // The last argument leaves the address unverified.
  seedUserWithPassword("unverified", "unverified@example.com", kOldPassword, false);
  const Json accepted{{"message", "if the account exists a reset email will be sent"}};

  // Unknown and unverified addresses get the same reply as a real one, and no mail.
  for (const char* email : {"nobody@example.com", "unverified@example.com"}) {
    SCOPED_TRACE(email);
    const auto res = request(email);
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(json(res), accepted);
  }
  EXPECT_TRUE(sender->sent.empty());
  EXPECT_EQ(pendingCount(kPasswordResetTable), 0);

  const auto res = request("  QUOTED@example.COM ");
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(json(res), accepted);
  ASSERT_EQ(sender->sent.size(), 1u);
  const EmailMessage m = sender->sent[0];
  const std::string token = tokenIn(m.PlainBody);
  // Fatal, because an empty token would make the body comparisons and the record look-up below
  // meaningless.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(m.To, std::vector<std::string>{"quoted@example.com"});
  EXPECT_EQ(m.Subject, "Reset your Havrel password");
  // The whole body is compared with the token spliced in. The expiry is the fixture clock plus the
  // 30-minute default, so 08:30 means the clock stands at 08:00.
  EXPECT_EQ(m.PlainBody,
            "Hello O'Brien <&> \"Q\",\n\nUse the following token to reset your Havrel "
            "account password: " +
                token +
                "\n\nThis token expires at 2027-01-15T08:30:00Z UTC.\nIf you did not "
                "request a reset you can ignore this email.\n");
  // The HTML part escapes the name, turning the apostrophe into &#39; and the quotes into &#34;,
  // while the plain part above keeps it verbatim.
  EXPECT_EQ(m.HTMLBody,
            "<p>Hello O&#39;Brien &lt;&amp;&gt; &#34;Q&#34;,</p><p>Use the following token to "
            "reset your Havrel account password:</p><p><strong>" +
                token +
                "</strong></p><p>This token expires at 2027-01-15T08:30:00Z UTC.</p><p>If you did "
                "not request a reset you can ignore this email.</p>");

  ASSERT_TRUE(hasToken(token));
  const passwordReset record =
      pendingRecord<passwordReset>(kPasswordResetTable, token).value_or(passwordReset{});
  EXPECT_EQ(record.userID, quoted.ID);
  EXPECT_EQ(record.email, "quoted@example.com");
  // Exact equality holds because the clock moves only when a test advances it.
  EXPECT_EQ(record.expiresAt, clock->now() + 30min);

  // Every request adds a token; the older ones stay valid.
  EXPECT_NE(issue(quoted), token);
  EXPECT_EQ(pendingCount(kPasswordResetTable), 2);
}

TEST_F(PasswordResetTest, RequestRefusals) {
  store::User demo = seedUserWithPassword("demo", "demo@example.com", kOldPassword);
  // Rebuilt because the read-only address is a handler option. The same sender goes in again, so
  // the check for no mail after the loop covers this handler.
  build({WithEmailSender(sender), WithDemoAccountEmail("demo@example.com")});
  // Bodies are raw strings so that empty and wrongly typed payloads can be sent. The query row
  // carries a valid body for a real account, so only the query key can cause its refusal.
  const ReplyCase cases[] = {
      {"email in query, even empty",
       "/api/auth/password/reset?email=", R"({"email":"alice@example.com"})", 400,
       errorReply("email_in_query", "email must be sent in the request body")},
      {"empty body", "/api/auth/password/reset", "", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"wrong type", "/api/auth/password/reset", R"({"email":["a"]})", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"blank", "/api/auth/password/reset", R"({"email":"   "})", 400,
       errorReply("email_required", "email is required")},
      {"read-only", "/api/auth/password/reset", R"({"email":"demo@example.com"})", 403,
       errorReply("read_only_account", "demo account cannot change password")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = post(c.target, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json(res), c.reply);
  }
  EXPECT_TRUE(sender->sent.empty());

  // A store fault is the one look-up outcome that differs from the uniform 202: an unknown address
  // is accepted, a failed look-up answers 500.
  failing->fail("GetUserByEmail");
  const auto res = request("alice@example.com");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("password_reset_failed", "failed to initiate password reset"));
  EXPECT_EQ(pendingCount(kPasswordResetTable), 0);
}

TEST_F(PasswordResetTest, FailedMailLeavesNoTokenAndIsLogged) {
  sender->failWith = core::Error("mail relay refused");
  // Must exist before the request, as it collects what is logged during its lifetime.
  core::log::Capture capture;
  const auto res = request("alice@example.com");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("password_reset_failed", "failed to initiate password reset"));
  // A token nobody received must not stay pending, so a failed send has to end with an empty
  // table.
  EXPECT_EQ(pendingCount(kPasswordResetTable), 0);
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, core::log::Level::kError);
  EXPECT_EQ(entries[0].message, "failed to send password reset email");
  EXPECT_EQ(*entries[0].field("err"), "mail relay refused");
  EXPECT_EQ(*entries[0].field("email"), "alice@example.com");
}

TEST_F(PasswordResetTest, ConfirmationChangesThePasswordAndEndsOtherSessions) {
  const std::string before = sessionFor(alice);
  // Starts from the stored copy so that the update changes only the two MFA fields. They are
  // compared again after the reset, which must not wipe an enrolment in progress.
  store::User pending = stored(alice);
  pending.MFATOTPSecret = "JBFHX9CSUMMI2IFV";
  pending.MFASecretIssuedAt = clock->now() - 1h;
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), pending).has_value());
  const std::string token = issue(alice);
  // A second token for the same account, to show that spending one leaves the other pending.
  const std::string other = issue(alice);

  // Eight bytes once the surrounding blanks are gone.
  const auto res = confirm(" " + token + " ", "  new-pass  ");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json reply = json(res);
  EXPECT_EQ(reply["message"], "password reset successful");
  EXPECT_EQ(reply["expiresAt"], core::formatRFC3339Nano(clock->now() + defaultSessionTTL));
  EXPECT_EQ(reply["user"]["id"], alice.ID);
  EXPECT_EQ(reply["user"]["emailVerified"], true);
  const std::string session = reply["token"];
  ASSERT_EQ(res.setCookies().size(), 1u);
  // The trailing semicolon makes this match the whole cookie value, not just a prefix of it.
  EXPECT_TRUE(res.setCookies()[0].starts_with("hv_session=" + session + ";"));

  const store::User u = stored(alice);
  EXPECT_TRUE(crypto::comparePassword(u.PasswordHash, "new-pass"));
  EXPECT_FALSE(crypto::comparePassword(u.PasswordHash, kOldPassword));
  EXPECT_TRUE(u.PasswordHash.starts_with("$2")) << u.PasswordHash;
  // In a bcrypt hash the field after the version is the cost, so this pins it at 10.
  EXPECT_NE(u.PasswordHash.find("$10$"), std::string::npos);

  // Only the session the reset made answers; the token is spent.
  EXPECT_TRUE(h->lookupSession(session).has_value());
  EXPECT_FALSE(h->lookupSession(before).has_value());
  EXPECT_FALSE(hasToken(token));
  EXPECT_TRUE(hasToken(other));
  EXPECT_EQ(u.MFATOTPSecret, pending.MFATOTPSecret);
  EXPECT_EQ(u.MFASecretIssuedAt, pending.MFASecretIssuedAt);
  // The password is long enough to pass the length check, so the refusal can only come from the
  // spent token.
  const auto again = confirm(token, "another-pass");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json(again), errorReply("invalid_token", "reset token is invalid or expired"));

  // The new password signs in, the old one does not.
  const auto login = [&](const char* password) {
    return post("/api/auth/login", Json{{"identifier", "alice"}, {"password", password}}.dump());
  };
  EXPECT_EQ(login("new-pass").status, 200);
  EXPECT_EQ(login(kOldPassword).status, 401);
}

TEST_F(PasswordResetTest, ConfirmationRefusals) {
  // A real token, so rows that use it fail for their own reason; it must still be pending after
  // all the refusals.
  const std::string token = issue(alice);
  // The rows also fix the order of checks. A bare "password" key in the query wins over the empty
  // object's missing fields, three blanks count as missing rather than too short, and a seven-byte
  // password is reported even though its token is nonsense.
  const ReplyCase cases[] = {
      {"token in query", "/api/auth/password/reset/confirm?token=" + token,
       Json{{"token", token}, {"password", "new-password"}}.dump(), 400,
       errorReply("credentials_in_query",
                  "sensitive credentials must not be sent in the query string")},
      {"password in query", "/api/auth/password/reset/confirm?password", "{}", 400,
       errorReply("credentials_in_query",
                  "sensitive credentials must not be sent in the query string")},
      {"empty body", "/api/auth/password/reset/confirm", "", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"no token", "/api/auth/password/reset/confirm", R"({"password":"new-password"})", 400,
       errorReply("invalid_request", "token and password are required")},
      {"blank password", "/api/auth/password/reset/confirm",
       Json{{"token", token}, {"password", "   "}}.dump(), 400,
       errorReply("invalid_request", "token and password are required")},
      {"seven bytes, checked before the token", "/api/auth/password/reset/confirm",
       R"({"token":"nonsense","password":"1234567"})", 400,
       errorReply("password_too_short", "password must be at least 8 characters")},
      {"unknown token", "/api/auth/password/reset/confirm",
       Json{{"token", std::string(64, 'c')}, {"password", "new-password"}}.dump(), 400,
       errorReply("invalid_token", "reset token is invalid or expired")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = post(c.target, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json(res), c.reply);
    EXPECT_TRUE(res.setCookies().empty());
  }
  EXPECT_TRUE(hasToken(token));
  EXPECT_TRUE(crypto::comparePassword(stored(alice).PasswordHash, kOldPassword));
}

TEST_F(PasswordResetTest, TokenLivesThirtyMinutes) {
  const std::string token = issue(alice);
  // Issued at the same instant as the first. Two are needed because the successful confirmation at
  // the boundary spends its token.
  const std::string late = issue(alice);
  clock->advance(30min);
  EXPECT_EQ(confirm(token, "new-password").status, 200);  // at its last instant

  // Expiry is inclusive: at 30 minutes exactly the token still works, one nanosecond later it
  // doesn't.
  clock->advance(1ns);
  const auto res = confirm(late, "new-password");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json(res), errorReply("invalid_token", "reset token is invalid or expired"));
  EXPECT_FALSE(hasToken(late));  // the look-up that found it dead removed it
}

// Failures before the new password is stored leave the token usable, so one token serves all rows
// and finally succeeds.
TEST_F(PasswordResetTest, FailuresThatKeepTheToken) {
  const std::string token = issue(alice);
  const Json failed = errorReply("password_reset_failed", "failed to reset password");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string password;
    const char* logged;  // the error logged, or nullptr
  };
  // The 73-byte password passes the minimum length but exceeds bcrypt's 72-byte limit. It answers
  // 500 like the store faults, yet logs nothing.
  const Case cases[] = {
      {"user lookup fails", [&] { failing->fail("GetUserByID"); }, "new-password",
       "failed to load user for password reset"},
      {"73-byte password", [] {}, std::string(73, 'p'), nullptr},
      {"write fails", [&] { failing->fail("UpdateUser"); }, "new-password",
       "failed to update user during password reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Created anew for each row, so the count of one entry isn't disturbed by earlier rows.
    core::log::Capture capture;
    const auto res = confirm(token, c.password);
    // Cleared before the next row: a lingering GetUserByID fault would stop the write case at
    // loading the user, with the wrong message logged.
    failing->heal();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json(res), failed);
    EXPECT_TRUE(hasToken(token));
    const auto entries = capture.entries();
    if (c.logged == nullptr) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, core::log::Level::kError);
      EXPECT_EQ(entries[0].message, c.logged);
      EXPECT_EQ(*entries[0].field("userID"), alice.ID);
      EXPECT_EQ(*entries[0].field("err"), "injected failure");
    }
  }
  EXPECT_EQ(confirm(token, "new-password").status, 200);
}

TEST_F(PasswordResetTest, DeletedUserKeepsTheTokenAndAnswers500) {
  const std::string token = issue(alice);
  // Deleted through the store directly, which leaves the pending record behind. The confirmation
  // then treats the missing user as a server error, not as an invalid token.
  ASSERT_TRUE(st->DeleteUser(core::Context::background(), alice.ID).has_value());
  const auto res = confirm(token, "new-password");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("password_reset_failed", "failed to reset password"));
  EXPECT_TRUE(hasToken(token));
}

TEST_F(PasswordResetTest, FailuresThatSpendTheToken) {
  const Json invalid = errorReply("invalid_token", "reset token is invalid or expired");
  // The address changed since the request: refused, and refused again after changing it back.
  std::string token = issue(alice);
  // The pending record holds the address the mail went to, and confirmation requires it to match
  // the account's current one.
  store::User moved = stored(alice);
  moved.Email = "elsewhere@example.com";
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), moved).has_value());
  auto res = confirm(token, "new-password");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json(res), invalid);
  moved.Email = "alice@example.com";
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), moved).has_value());
  // With the address restored only the spent token can explain the refusal, which shows that the
  // mismatch consumed it.
  EXPECT_EQ(json(confirm(token, "new-password")), invalid);

  // An account that became the read-only one after asking.
  token = issue(alice);
  // Taken out before the rebuild and put back after it, so that the new handler finds the token
  // pending. It can't be issued there, since a request for the read-only address is itself refused
  // with 403.
  const auto pending =
      pendingRecord<passwordReset>(kPasswordResetTable, token).value_or(passwordReset{});
  build({WithEmailSender(sender), WithDemoAccountEmail("alice@example.com")});
  putPending(kPasswordResetTable, token, pending);
  res = confirm(token, "new-password");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(json(res), errorReply("read_only_account", "demo account cannot change password"));
  EXPECT_FALSE(hasToken(token));

  // A failed session leaves the new password in place and the token spent.
  build({WithEmailSender(sender)});
  token = issue(alice);
  // Set after the token is issued. The session is created last, so by then the password is written
  // and the token gone.
  failing->fail("CreateSession");
  res = confirm(token, "newest-password");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("session_creation_failed", "failed to create session"));
  EXPECT_FALSE(hasToken(token));
  EXPECT_TRUE(crypto::comparePassword(stored(alice).PasswordHash, "newest-password"));
}

// Two threads race to spend the same token; exactly one may win, and the stored password must be
// the one it sent.
TEST_F(PasswordResetTest, ParallelConfirmationsOfOneTokenSucceedOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string token = issue(alice);
    // Holds both threads until each is ready, so that the confirmations overlap as closely as
    // possible.
    std::barrier start(2);
    int statuses[2] = {};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop variable changes while the thread runs.
      // Each thread writes its own array element, so the results need no lock.
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        statuses[i] = confirm(token, "parallel-" + std::to_string(i)).status;
      });
    }
    // Joining both threads makes their writes to `statuses` visible before they are counted.
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 200), 1);
    EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 400), 1);
    // The password is the winner's.
    const int winner = statuses[0] == 200 ? 0 : 1;
    // With statuses of 400 and 200, for example, the winner is 1 and the stored hash must match
    // "parallel-1".
    EXPECT_TRUE(
        crypto::comparePassword(stored(alice).PasswordHash, "parallel-" + std::to_string(winner)));
  }
}

}  // namespace
}  // namespace havrel::api
