/*
 * Drives sign-up through the HTTP routes: an address is mailed a code, the code may be confirmed,
 * and registration then uses it up to create a user with a trial. An address that already belongs
 * to an unverified user takes another path through the same send and verify routes, with a pending
 * record of its own, and ends signed in. Codes are read from the recorded mail, since the tests
 * never get them from a reply. Expiry is reached by moving the shared test clock, and store errors
 * are switched on by operation name and lifted with heal. The last test calls the code generator
 * and the HTML escaping directly.
 */
#include "api/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "api_fixture.h"
#include "core/log.h"
#include "crypto/bcrypt.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class RegistrationTest : public APITest {
 protected:
  // The base set-up has to run first; the handler is then built again with the scripted sender. A
  // test that rebuilds it and still needs mail passes the sender again, as the resend test does.
  void SetUp() override {
    APITest::SetUp();
    build({WithEmailSender(sender)});
  }

  // For well-formed bodies, which are serialised here.
  web::Response post(const std::string& target, const Json& body) {
    return call("POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }
  // Takes the body as text, so a test can send an empty one, broken JSON or JSON of the wrong
  // type.
  web::Response postRaw(const std::string& target, std::string body) {
    return call("POST", target, {{"Content-Type", "application/json"}}, std::move(body));
  }
  // Returns the code from the newest mail, whoever it went to. With nothing sent it returns an
  // empty string and does not read past the list, and a failed send marks the test as failed
  // without stopping it.
  std::string sendCode(const std::string& email) {
    const auto res = post("/api/auth/register/send", {{"email", email}});
    EXPECT_EQ(res.status, 200) << res.body;
    return sender->sent.empty() ? "" : codeIn(sender->sent.back());
  }

  // Shared with the handler, so a test sees the recorded mail and can set the next failure without
  // rebuilding.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
};

TEST_F(RegistrationTest, SendRefusals) {
  failing->block("blocked@example.com");
  // The first row has an empty query value and a valid body, so the mere presence of the parameter
  // is what gets refused. A blank address is a bad address, whereas a number or an array is a bad
  // request.
  const ReplyCase cases[] = {
      {"email in query", "/api/auth/register/send?email=", R"({"email":"a@example.com"})", 400,
       errorReply("email_in_query", "email must be sent in the request body")},
      {"empty body", "/api/auth/register/send", "", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"number", "/api/auth/register/send", R"({"email":5})", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"array", "/api/auth/register/send", "[]", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"blank", "/api/auth/register/send", R"({"email":"  "})", 400,
       errorReply("invalid_email", "email must be a valid address")},
      {"no at", "/api/auth/register/send", R"({"email":"example.com"})", 400,
       errorReply("invalid_email", "email must be a valid address")},
      {"blacklisted", "/api/auth/register/send", R"({"email":" Blocked@Example.com "})", 403,
       errorReply("email_blacklisted", "this email address is blocked")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = postRaw(c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json(res), c.reply);
  }
  // No refusal may come after a mail has gone out.
  EXPECT_TRUE(sender->sent.empty());
}

// The blacklist check has an error of its own, while a failed user lookup is reported like a
// failed mail. The first fault is healed before the second is set, or the request would stop at
// the blacklist again.
TEST_F(RegistrationTest, SendStoreFailures) {
  failing->fail("IsBlacklisted");
  auto res = post("/api/auth/register/send", {{"email", "a@example.com"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("blacklist_check_failed", "failed to verify email status"));
  failing->heal();
  failing->fail("GetUserByEmail");
  res = post("/api/auth/register/send", {{"email", "a@example.com"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("verification_failed", "verification email could not be sent"));
}

TEST_F(RegistrationTest, ResendMailsTheSameCodeAndExpiry) {
  // Four mails to one address within its mail window: one more than the default limit allows.
  RateLimits limits;
  // The sends below come at 0 minutes, 3 minutes, just before 10 minutes and at 10 minutes.
  limits.mailPerAddress.count = 4;
  build({WithEmailSender(sender), WithRateLimits(limits)});
  // Started before the first send, so entry 0 is the one written when the code was issued.
  core::log::Capture capture;
  // The address is written differently in the two sends. Getting the same code back shows that
  // both reach one pending record.
  const std::string code = sendCode("  New@Example.com ");
  ASSERT_EQ(code.size(), 6u);
  clock->advance(3min);
  EXPECT_EQ(sendCode("new@example.com"), code);
  ASSERT_EQ(sender->sent.size(), 2u);
  // The expiry is part of the text, so equal bodies show that a resend three minutes later does
  // not extend it.
  EXPECT_EQ(sender->sent[0].PlainBody, sender->sent[1].PlainBody);
  EXPECT_EQ(sender->sent[0].HTMLBody, sender->sent[1].HTMLBody);

  // A copy: sending more mail below grows `sent` and may move its elements.
  const EmailMessage m = sender->sent[0];
  EXPECT_EQ(m.To, std::vector<std::string>{"new@example.com"});  // the normalised address
  EXPECT_EQ(m.Subject, "Verify your email for Havrel");
  // The clock starts at 08:00:00 UTC, and ten minutes of validity give this time.
  const std::string expires = "2027-01-15T08:10:00Z";
  EXPECT_EQ(m.PlainBody,
            "Hello,\n\nUse the following verification code to continue creating your Havrel "
            "account: " +
                code + "\n\nThis code expires at " + expires +
                " UTC (in 10 minutes).\nIf you did not request this email you can ignore it.\n");
  EXPECT_EQ(m.HTMLBody,
            "<p>Hello,</p><p>Use the following verification code to continue creating your Havrel "
            "account:</p><p><strong>" +
                code + "</strong></p><p>This code expires at " + expires +
                " UTC (in 10 minutes).</p><p>If you did not request this email you can ignore "
                "it.</p>");
  const auto entries = capture.entries();
  // Later entries are left open, but there must be one to index.
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "issued registration verification code");
  EXPECT_EQ(*entries[0].field("email"), "new@example.com");

  // Up to the instant of expiry the same code is mailed again; at that instant a new one is
  // issued, with an expiry of its own (the new code itself may repeat the old digits by chance).
  clock->set(core::Time::fromUnix(kStart) + 10min - 1ns);
  EXPECT_EQ(sendCode("new@example.com"), code);
  EXPECT_EQ(sender->sent.back().PlainBody, m.PlainBody);
  clock->set(core::Time::fromUnix(kStart) + 10min);
  sendCode("new@example.com");
  ASSERT_EQ(sender->sent.size(), 4u);
  // A code issued at 08:10 expires at 08:20, which tells it from the old one even if the digits
  // are equal.
  EXPECT_THAT(sender->sent.back().PlainBody,
              ::testing::HasSubstr("This code expires at 2027-01-15T08:20:00Z UTC"));
}

// A mail that could not be sent must not cost the user the code, because a retry is meant to mail
// the same one again.
TEST_F(RegistrationTest, SendFailuresKeepThePendingCode) {
  struct Case {
    const char* name;
    core::Error err;
    int status;
    Json reply;
  };
  // The cancelled row wraps its error, so the cause has to be recognised inside a wrapping and not
  // by the message. Both a deadline and a cancellation are reported as a timeout.
  const Case cases[] = {
      {"deadline", core::ErrDeadlineExceeded, 504,
       errorReply("smtp_timeout", "email sending timed out")},
      {"cancelled", core::wrap(core::ErrCanceled, "dial"), 504,
       errorReply("smtp_timeout", "email sending timed out")},
      {"other", core::Error("connection refused"), 500,
       errorReply("verification_failed", "verification email could not be sent")},
  };
  // All rows use one address without moving the clock, so later rows resend the code of the first.
  // Three sends are what the default limit for an address allows, so a further row would need
  // another address or a higher limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::Capture capture;
    sender->failWith = c.err;
    const auto res = post("/api/auth/register/send", {{"email", "retry@example.com"}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json(res), c.reply);
    const auto entries = capture.entries();
    // The first entry is not checked. The other two come from the failed send and from the caller
    // that gave up, and the second of them carries the original error text.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].message, "failed to send registration verification email");
    EXPECT_EQ(entries[2].message, "failed to issue registration verification");
    EXPECT_EQ(*entries[2].field("err"), c.err.message());
    EXPECT_TRUE(h->lookupRegistrationVerification("retry@example.com").has_value());
  }
  // The send ran under a deadline ten seconds from the start of the handling.
  ASSERT_FALSE(sender->contexts.empty());
  // The clock has not moved during the test, so its present time is also the start of the last
  // request.
  EXPECT_EQ(sender->contexts.back().deadline(), clock->now() + 10s);
}

// A verified user is turned away with a conflict, while an unverified one gets a code under
// another subject and a greeting by name.
TEST_F(RegistrationTest, SendToRegisteredUsers) {
  store::User verified = seedUser("v", "verified@example.com");
  // The blanks check that the name is trimmed, and the angle brackets that it is escaped in the
  // HTML body but left as it is in the plain one.
  store::User pending{.Name = "  <Bob> ", .Email = "bob@example.com", .EmailVerified = false};
  ASSERT_TRUE(st->CreateUser(core::Context::background(), pending).has_value());

  auto res = post("/api/auth/register/send", {{"email", "VERIFIED@example.com"}});
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(json(res), errorReply("email_already_exists", "email is already registered"));

  const std::string code = sendCode("bob@example.com");
  // Refers into the list of sent mail, so it must not be used once another mail has been recorded.
  // The checks on it are finished before the next send.
  const EmailMessage& m = sender->sent.back();
  EXPECT_EQ(m.Subject, "Verify your Havrel account");
  EXPECT_TRUE(m.PlainBody.starts_with(
      "Hello <Bob>,\n\nUse the following verification code to verify your Havrel account: " +
      code));
  EXPECT_TRUE(m.HTMLBody.starts_with("<p>Hello &lt;Bob&gt;,</p>"));
  EXPECT_NE(m.PlainBody.find("(in 10 minutes)"), std::string::npos);

  // Started after the successful send, so only the failing request is counted.
  core::log::Capture capture;
  sender->failWith = core::Error("smtp down");
  clock->advance(11min);  // expired: a new code must be mailed, and that fails
  res = post("/api/auth/register/send", {{"email", "bob@example.com"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("verification_failed", "verification email could not be sent"));
  // The failure is logged at two places with the same message, unlike the sign-up path, where the
  // two messages differ.
  ASSERT_EQ(capture.entries().size(), 2u);
  EXPECT_EQ(capture.entries()[0].message, "failed to send verification email");
  EXPECT_EQ(capture.entries()[1].message, "failed to send verification email");
}

TEST_F(RegistrationTest, VerifyRefusals) {
  const std::string code = sendCode("pre@example.com");
  // Picks a well-formed code sure to differ from the mailed one, even when that happens to be
  // "000000".
  const std::string other = code == "000000" ? "000001" : "000000";
  // There is no status field because every refusal here is a 400.
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    Json reply;
  };
  // The token row has a parameter without a value, which is still refused. A wrong code and an
  // address with nothing pending get the same reply, so the answer does not reveal which addresses
  // have a code waiting.
  const Case cases[] = {
      {"code in query", "/api/auth/register/verify?code=1",
       R"({"email":"pre@example.com","code":"123456"})",
       errorReply("token_in_query", "verification code must be sent in the request body")},
      {"token in query", "/api/auth/register/verify?token",
       R"({"email":"pre@example.com","code":"123456"})",
       errorReply("token_in_query", "verification code must be sent in the request body")},
      {"malformed", "/api/auth/register/verify", "{",
       errorReply("invalid_request", "invalid request payload")},
      {"no code", "/api/auth/register/verify", R"({"email":"pre@example.com","code":"  "})",
       errorReply("invalid_request", "email and verification code are required")},
      {"no email", "/api/auth/register/verify", R"({"code":"123456"})",
       errorReply("invalid_request", "email and verification code are required")},
      {"five digits", "/api/auth/register/verify", R"({"email":"pre@example.com","code":"12345"})",
       errorReply("invalid_code", "verification code must be 6 digits")},
      {"a letter", "/api/auth/register/verify", R"({"email":"pre@example.com","code":"12a456"})",
       errorReply("invalid_code", "verification code must be 6 digits")},
      {"wrong code", "/api/auth/register/verify",
       Json{{"email", "pre@example.com"}, {"code", other}}.dump(),
       errorReply("invalid_code", "verification code is invalid or expired")},
      {"another address", "/api/auth/register/verify",
       Json{{"email", "x@example.com"}, {"code", code}}.dump(),
       errorReply("invalid_code", "verification code is invalid or expired")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = postRaw(c.target, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res), c.reply);
  }
  // The record survived the wrong attempts; the right code confirms it.
  const auto ok =
      post("/api/auth/register/verify", {{"email", "PRE@example.com "}, {"code", code}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(json(ok), (Json{{"message", "verification successful"}, {"verified", true}}));
  // Confirming marks the record and keeps it, since registration still has to find it.
  EXPECT_TRUE(h->lookupRegistrationVerification("pre@example.com")->verified);
  // The clock has stood still since the code was sent, so this lands one nanosecond past the
  // expiry. The right code is refused then, although the record was already confirmed.
  clock->advance(10min + 1ns);
  EXPECT_EQ(
      post("/api/auth/register/verify", {{"email", "pre@example.com"}, {"code", code}}).status,
      400);
  EXPECT_EQ(pendingCount(kRegistrationTable), 0);  // the expired record was removed
}

// For an existing user the verification is also a sign-in: it marks the address as verified, opens
// a session, sets the cookie and uses up the code.
TEST_F(RegistrationTest, VerifyingARegisteredUserSignsIn) {
  store::User pending{.Name = "carol", .Email = "carol@example.com", .EmailVerified = false};
  ASSERT_TRUE(st->CreateUser(core::Context::background(), pending).has_value());
  const std::string code = sendCode("carol@example.com");

  // A code that differs only in its last digit is refused and leaves the pending code in place.
  std::string wrong = code;
  // Raises the last digit by one and wraps 9 to 0, so 123456 becomes 123457 and 123459 becomes
  // 123450. The result is always six digits and never the mailed code.
  wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
  const auto refused =
      post("/api/auth/register/verify", {{"email", "carol@example.com"}, {"code", wrong}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused), errorReply("invalid_code", "verification code is invalid or expired"));
  // A refused code must not leave the client with a session cookie.
  EXPECT_TRUE(refused.setCookies().empty());
  // Fatal, because the right code below can only succeed if the wrong attempt left the record.
  ASSERT_TRUE(h->lookupEmailVerification("carol@example.com").has_value());

  const auto res =
      post("/api/auth/register/verify", {{"email", "carol@example.com"}, {"code", code}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto body = json(res);
  EXPECT_EQ(body["message"], "email verified");
  EXPECT_EQ(body["user"]["emailVerified"], true);
  // The session lasts 24 hours, the same span as the cookie's Max-Age of 24 * 3600 = 86400
  // seconds.
  EXPECT_EQ(body["expiresAt"], core::formatRFC3339Nano(clock->now() + 24h));
  const std::string token = body["token"];
  EXPECT_EQ(res.setCookies(),
            std::vector<std::string>{"hv_session=" + token +
                                     "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax"});
  // The returned token works as a session at once. It is sent bare here, without the Bearer
  // prefix, which is accepted when no token service is configured.
  EXPECT_EQ(call("GET", "/api/auth/session", {{"Authorization", token}}).status, 200);
  // Read back from the store, since the reply could show the flag without its having been saved.
  // CreateUser filled in the ID on the local copy.
  EXPECT_TRUE(st->GetUserByID(core::Context::background(), pending.ID)->EmailVerified);
  EXPECT_FALSE(h->lookupEmailVerification("carol@example.com").has_value());  // consumed
}

// Breaks one store operation at a time, in the order in which verification reaches them: load the
// user, save the flag, create the session.
TEST_F(RegistrationTest, VerifyingARegisteredUserFailures) {
  struct Case {
    const char* name;
    const char* operation;
    int status;
    Json reply;
    // Null where no log entry is expected by the row; the loop then skips the log checks.
    const char* log;
  };
  const Case cases[] = {
      {"user lookup", "GetUserByID", 500,
       errorReply("verification_failed", "failed to verify email"),
       "failed to load user for email verification"},
      {"update", "UpdateUser", 500, errorReply("verification_failed", "failed to verify email"),
       "failed to update user during email verification"},
      {"session", "CreateSession", 500,
       errorReply("session_creation_failed", "failed to create session"), nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a user of its own (u0, u1, u2), because a row that fails late may already
    // have changed its user or code.
    const std::string email = "u" + std::to_string(n++) + "@example.com";
    store::User pending{.Name = email, .Email = email, .EmailVerified = false};
    ASSERT_TRUE(st->CreateUser(core::Context::background(), pending).has_value());
    const std::string code = sendCode(email);
    // Started after the code was mailed, so the entry for issuing it does not count towards the
    // one expected below.
    core::log::Capture capture;
    // Set only now, since creating the user and sending the code need a working store, and healed
    // right after the request so that the next row can prepare its user.
    failing->fail(c.operation);
    const auto res = post("/api/auth/register/verify", {{"email", email}, {"code", code}});
    failing->heal();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json(res), c.reply);
    if (c.log != nullptr) {
      ASSERT_EQ(capture.entries().size(), 1u);
      EXPECT_EQ(capture.entries()[0].message, c.log);
      EXPECT_EQ(*capture.entries()[0].field("userID"), pending.ID);
    }
  }
}

// The code proves control of the old address only. Accepting it after the change would mark an
// address as verified that nobody has confirmed.
TEST_F(RegistrationTest, VerifyAfterTheAddressChangedDropsTheCode) {
  store::User user{.Name = "dan", .Email = "dan@example.com", .EmailVerified = false};
  ASSERT_TRUE(st->CreateUser(core::Context::background(), user).has_value());
  const std::string code = sendCode("dan@example.com");
  user.Email = "dan2@example.com";
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), user).has_value());
  const auto res =
      post("/api/auth/register/verify", {{"email", "dan@example.com"}, {"code", code}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json(res), errorReply("invalid_code", "verification code is invalid or expired"));
  // The record is removed and not kept for another try, as it can no longer match the user.
  EXPECT_FALSE(h->lookupEmailVerification("dan@example.com").has_value());
}

// One valid code serves the whole table, so each row is refused for the fault it names. The last
// row still gets past the code check, which shows that none of the refusals before it, the failed
// hash included, uses the code up.
TEST_F(RegistrationTest, RegisterRefusals) {
  failing->block("blocked@example.com");
  seedUser("Taken", "taken@example.com");
  const std::string code = sendCode("fresh@example.com");
  const std::string other = code == "000000" ? "000001" : "000000";
  // Builds a complete body, so a row differs from a valid request only in the argument it spoils.
  auto body = [](std::string name, std::string email, std::string password, std::string code) {
    return Json{{"name", name}, {"email", email}, {"password", password}, {"code", code}}.dump();
  };
  // "1234567 " has eight characters but seven after trimming, so it is too short. The 73-byte
  // password is one byte over bcrypt's limit of 72 and fails in hashing, which is reported as a
  // 500. Names collide without regard to case: "tAKEN" meets the seeded "Taken".
  const ReplyCase cases[] = {
      {"password in query", "/api/auth/register?password",
       body("n", "fresh@example.com", "longenough", code), 400,
       errorReply("credentials_in_query",
                  "sensitive credentials must not be sent in the query string")},
      {"confirmPassword in query", "/api/auth/register?confirmPassword=x",
       body("n", "fresh@example.com", "longenough", code), 400,
       errorReply("credentials_in_query",
                  "sensitive credentials must not be sent in the query string")},
      {"wrong type", "/api/auth/register", R"({"name":["n"]})", 400,
       errorReply("invalid_request", "invalid request payload")},
      {"no name", "/api/auth/register", body("  ", "fresh@example.com", "longenough", code), 400,
       errorReply("name_required", "name is required")},
      {"no password", "/api/auth/register", body("n", "fresh@example.com", "   ", code), 400,
       errorReply("missing_credentials", "email and password are required")},
      {"blacklisted", "/api/auth/register", body("n", "Blocked@example.com", "longenough", code),
       403, errorReply("email_blacklisted", "this email address is blocked")},
      {"no at", "/api/auth/register", body("n", "fresh.example.com", "longenough", code), 400,
       errorReply("invalid_email", "email must be a valid address")},
      {"seven and a blank", "/api/auth/register", body("n", "fresh@example.com", "1234567 ", code),
       400, errorReply("password_too_short", "password must be at least 8 characters")},
      {"no code", "/api/auth/register", body("n", "fresh@example.com", "longenough", ""), 400,
       errorReply("verification_required", "verification code is required")},
      {"no pending code", "/api/auth/register", body("n", "other@example.com", "longenough", code),
       400, errorReply("verification_required", "verification code is required")},
      {"wrong code", "/api/auth/register", body("n", "fresh@example.com", "longenough", other), 400,
       errorReply("invalid_code", "verification code is invalid or expired")},
      {"73 bytes", "/api/auth/register", body("n", "fresh@example.com", std::string(73, 'p'), code),
       500, errorReply("hash_failure", "failed to secure password")},
      {"name taken in other case", "/api/auth/register",
       body("tAKEN", "fresh@example.com", "longenough", code), 409,
       errorReply("name_already_exists", "user with this name already exists")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = postRaw(c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json(res), c.reply);
  }
  // Store faults are tested with a body that would otherwise register, so only the injected fault
  // can stop it.
  failing->fail("IsBlacklisted");
  auto res = postRaw("/api/auth/register", body("n", "fresh@example.com", "longenough", code));
  EXPECT_EQ(json(res), errorReply("blacklist_check_failed", "failed to verify email status"));
  failing->heal();
  // A failure at the last step before success, reached with the same code as the table's rows.
  failing->fail("CreateUser");
  res = postRaw("/api/auth/register", body("n", "fresh@example.com", "longenough", code));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("user_creation_failed", "failed to create user"));
  failing->heal();

  // An address already registered (its code was issued before it was taken).
  const std::string takenCode = [&] {
    // Written straight into the pending table, because the send route would answer 409 for an
    // address that already has a verified user.
    putPending(
        kRegistrationTable, "taken@example.com",
        registrationVerification{
            .email = "taken@example.com", .code = "123456", .expiresAt = clock->now() + 1min});
    return std::string("123456");
  }();
  // The name is a new one, so the address is the only thing that can collide.
  res =
      postRaw("/api/auth/register", body("new name", "taken@example.com", "longenough", takenCode));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(json(res), errorReply("email_already_exists", "user with this email already exists"));
}

// The name, address, password and code are all sent with blanks around them, to check that each is
// trimmed before it is used or stored.
TEST_F(RegistrationTest, RegisterCreatesTheUserWithATrialAndConsumesTheCode) {
  const std::string code = sendCode("fresh@example.com");
  // Registration does not need the code to have been confirmed first.
  const auto res = post("/api/auth/register", {{"name", "  Fresh User "},
                                               {"email", " Fresh@Example.com"},
                                               {"password", "  pass word  "},
                                               {"code", " " + code + " "}});
  ASSERT_EQ(res.status, 201) << res.body;
  const auto body = json(res);
  EXPECT_EQ(body["message"], "registration successful");
  EXPECT_EQ(body["user"]["name"], "Fresh User");
  EXPECT_EQ(body["user"]["email"], "fresh@example.com");
  EXPECT_EQ(body["user"]["emailVerified"], true);
  EXPECT_EQ(body["user"]["role"], "user");
  EXPECT_EQ(body["user"]["groups"], Json::array({"User"}));
  // Exactly the message and the user: registration gives no token, so the new user still has to
  // sign in.
  EXPECT_EQ(body.size(), 2u);

  const std::string id = body["user"]["id"];
  auto user = st->GetUserByID(core::Context::background(), id);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Level, store::LevelUser);
  // The password is hashed after trimming its ends; the blank inside "pass word" stays. Sign-in
  // has to trim in the same way, or a password typed with outer blanks would not match.
  EXPECT_TRUE(crypto::comparePassword(user->PasswordHash, "pass word").has_value());
  EXPECT_FALSE(crypto::comparePassword(user->PasswordHash, "  pass word  ").has_value());
  // The prefix of a bcrypt hash names the variant 2b and the cost 10.
  EXPECT_TRUE(user->PasswordHash.starts_with("$2b$10$"));

  auto subs = st->ListSubscriptionsByUser(core::Context::background(), id);
  ASSERT_TRUE(subs.has_value());
  ASSERT_EQ(subs->size(), 1u);
  const store::Subscription& trial = subs->front();
  // Derived from the user's ID, so each user has one fixed trial identifier.
  EXPECT_EQ(trial.ExternalID, "trial-" + id);
  EXPECT_EQ(trial.Provider, "trial");
  EXPECT_EQ(trial.PaymentMethod, "trial");
  EXPECT_EQ(trial.Kind, "trial");
  EXPECT_EQ(trial.PlanID, "TRIAL-7D");
  EXPECT_EQ(trial.Status, "active");
  EXPECT_EQ(trial.Meta.at("note"), "new user full-access trial");
  EXPECT_EQ(trial.Meta.at("startsAt"), core::formatRFC3339Nano(clock->now()));
  // 7 * 24 hours is 168 hours from the registration, in line with the 7D in the plan ID.
  EXPECT_EQ(trial.Meta.at("expiresAt"), core::formatRFC3339Nano(clock->now() + 7 * 24h));

  // The code was consumed.
  const auto again = post("/api/auth/register", {{"name", "Second"},
                                                 {"email", "fresh@example.com"},
                                                 {"password", "longenough"},
                                                 {"code", code}});
  // Name and code aside, the address is taken by now as well. The reply is still about the code,
  // so the code is checked before the address is looked up as a duplicate.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json(again), errorReply("verification_required", "verification code is required"));
}

// Confirming a code first is optional and does not consume it: the same code has to work once more
// for the registration.
TEST_F(RegistrationTest, ConfirmedCodesRegisterToo) {
  const std::string code = sendCode("confirmed@example.com");
  ASSERT_EQ(post("/api/auth/register/verify", {{"email", "confirmed@example.com"}, {"code", code}})
                .status,
            200);
  EXPECT_EQ(post("/api/auth/register", {{"name", "c"},
                                        {"email", "confirmed@example.com"},
                                        {"password", "longenough"},
                                        {"code", code}})
                .status,
            201);
}

TEST_F(RegistrationTest, WithoutVerificationAnyCodeIsIgnoredAndATrialFailureIsOnlyLogged) {
  // With verification off no mail is needed, so this build is given no sender and no code is
  // requested beforehand.
  build({WithEmailVerification(false)});
  core::log::Capture capture;
  // The trial is written after the user exists. A failure there must not undo or refuse the
  // registration, so the reply stays a 201 and the fault appears only as a warning.
  failing->fail("UpsertSubscription");
  const auto res = post("/api/auth/register", {{"name", "n"},
                                               {"email", "nv@example.com"},
                                               {"password", "longenough"},
                                               {"code", "nonsense"}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(json(res)["user"]["emailVerified"], true);
  const auto entries = capture.entries();
  // Exactly one entry: ignoring the nonsense code is not logged.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, core::log::Level::kWarn);
  EXPECT_EQ(entries[0].message, "failed to provision onboarding trial");
  EXPECT_EQ(*entries[0].field("userID"), json(res)["user"]["id"]);
}

TEST(VerificationCodeTest, SixDigitsWithLeadingZerosAndAllValuesReachable) {
  std::set<char> firstDigits;
  // With evenly spread digits, the chance that a given first digit is missing from 300 codes is
  // 0.9 to the power 300, about 2 in 10^14, so the check for all ten below does not fail by chance
  // in practice.
  for (int i = 0; i < 300; ++i) {
    auto code = newVerificationCode();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 6u);
    // A sign, a blank or a letter would give a position here instead of npos.
    ASSERT_EQ(code->find_first_not_of("0123456789"), std::string::npos);
    firstDigits.insert(code->front());
  }
  EXPECT_EQ(firstDigits.size(), 10u);  // leading zeros are kept, so '0' starts codes too
  // Quotes become numeric entities. The ampersands produced by escaping must not be escaped again:
  // "<" gives "&lt;", not "&amp;lt;".
  EXPECT_EQ(htmlEscape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace havrel::api
