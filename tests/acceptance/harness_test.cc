/*
 * Tests the helpers that acceptance scenarios rely on: pulling tokens and codes out of mail,
 * capturing sent mail, waiting out a TOTP window, and building requests and decoding responses.
 * Helpers that can't go on record a failure on their Scenario and throw FatalFailure. expectFatal
 * catches that exception, and EXPECT_NONFATAL_FAILURE around it checks the recorded text, so an
 * expected failure doesn't fail the test itself.
 */
#include "acceptance/harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace havrel::acceptance {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Runs `fn`, which must stop the scenario; returns the failure text it recorded.
template <class Fn>
void expectFatal(Fn fn) {
  Scenario t("harness");
  bool stopped = false;
  try {
    fn(t);
  } catch (const FatalFailure&) {
    stopped = true;
  }
  // If fn returns normally, this adds a failure of its own. EXPECT_NONFATAL_FAILURE accepts
  // exactly one failure with the expected text, so the calling test then fails.
  EXPECT_TRUE(stopped);
}

TEST(HarnessTest, ExtractsTokenAndCodeFromTheSameBody) {
  Scenario t("harness");
  // Two six-digit words are present, and the first one must win. Its leading zero must survive, so
  // the code is handled as text and not as a number.
  const capturedEmail mail{
      .To = {"a@b.c"},
      .Subject = "s",
      .PlainBody = std::string("order 12345678, code 042917, token ") + kToken + " and 123456",
      .HTMLBody = ""};
  EXPECT_EQ(extractTokenFromMessage(t, mail), kToken);
  // 12345678 holds six digits but is not a six-digit word.
  EXPECT_EQ(extractVerificationCodeFromMessage(t, mail), "042917");
}

TEST(HarnessTest, ExtractorsFallBackToTheHTMLBody) {
  Scenario t("harness");
  const capturedEmail mail{.To = {},
                           .Subject = "s",
                           .PlainBody = "nothing here",
                           .HTMLBody = std::string("<p>") + kToken + "</p><b>654321</b>"};
  EXPECT_EQ(extractTokenFromMessage(t, mail), kToken);
  EXPECT_EQ(extractVerificationCodeFromMessage(t, mail), "654321");
}

TEST(HarnessTest, ExtractorsStopTheScenarioWhenNothingMatches) {
  // Each candidate misses narrowly: seven digits in the plain body, five in the HTML body. The
  // failure text quotes the plain body even though both were searched.
  const capturedEmail mail{.To = {},
                           .Subject = "s",
                           .PlainBody = "code 1234567, token ABCDEF",  // upper-case hex is no token
                           .HTMLBody = "12345"};
  EXPECT_NONFATAL_FAILURE(
      expectFatal([&](Scenario& t) { extractTokenFromMessage(t, mail); }),
      "failed to extract token from email body: \"code 1234567, token ABCDEF\"");
  EXPECT_NONFATAL_FAILURE(
      expectFatal([&](Scenario& t) { extractVerificationCodeFromMessage(t, mail); }),
      "failed to extract verification code from email body: \"code 1234567, token ABCDEF\"");
}

TEST(HarnessTest, CapturingSenderKeepsCopiesAndReportsTheLast) {
  testEmailSender sender;
  EXPECT_FALSE(sender.last().has_value());
  api::EmailMessage message{.To = {"first@x.y"}, .Subject = "one", .PlainBody = "", .HTMLBody = ""};
  ASSERT_TRUE(sender.Send(core::Context::background(), message).has_value());
  message.To[0] = "changed@x.y";
  message.Subject = "two";
  ASSERT_TRUE(sender.Send(core::Context::background(), message).has_value());
  message.To.push_back("late@x.y");
  const auto last = sender.last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Subject, "two");
  EXPECT_EQ(last->To, std::vector<std::string>{"changed@x.y"});
}

TEST(HarnessTest, WaitForStableTOTPWindow) {
  struct Case {
    int64_t secondsIntoWindow;
    core::Duration slept;
  };
  // A window lasts 30 seconds. With 10 or more left there is no wait; with fewer, the wait runs to
  // two seconds past the boundary. At 21 seconds, 9 are left, so 9 + 2 = 11; at 29, 1 + 2 = 3.
  const Case cases[] = {{0, core::Duration::zero()},
                        {20, core::Duration::zero()},
                        {21, std::chrono::seconds(11)},
                        {25, std::chrono::seconds(7)},
                        {29, std::chrono::seconds(3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secondsIntoWindow);
    Scenario t("totp");
    // 1'800'000'000 is a multiple of 30: the start of a TOTP window.
    core::ManualClock clock(core::Time::fromUnix(1'800'000'000 + c.secondsIntoWindow, 500));
    core::Duration asked = core::Duration::zero();
    const core::Duration slept =
        waitForStableTOTPWindow(t, clock, [&](core::Duration d) { asked += d; });
    EXPECT_EQ(slept, c.slept);
    EXPECT_EQ(asked, c.slept);
  }
}

TEST(HarnessTest, DecodeResponseFillsKnownKeysAndStopsOnBadBodies) {
  Scenario t("decode");
  web::Response rec;
  rec.body =
      R"({"message":"ok","token":"t","user":{"id":"u"},"otpauth_url":"otpauth://x","other":1})";
  const apiResponse r = decodeResponse(t, rec);
  EXPECT_EQ(r.Message, "ok");
  EXPECT_EQ(r.Token, "t");
  EXPECT_EQ(member(r.User, "id"), "u");
  EXPECT_TRUE(member(r.User, "missing").is_null());
  EXPECT_EQ(r.Otpauth, "otpauth://x");
  EXPECT_TRUE(r.Error.empty());
  EXPECT_FALSE(r.MFA.has_value());
  // member accepts an absent object and gives null, so scenarios can look into MFA without
  // checking for it first.
  EXPECT_TRUE(member(r.MFA, "totpEnabled").is_null());

  // The first two bodies aren't JSON; the last two are, but a known key holds the wrong type.
  for (const char* body : {"", "not json", R"({"user":"text"})", R"({"token":5})"}) {
    SCOPED_TRACE(body);
    web::Response bad;
    bad.body = body;
    EXPECT_NONFATAL_FAILURE(expectFatal([&](Scenario& s) { decodeResponse(s, bad); }),
                            "failed to decode response: ");
  }
}

TEST(HarnessTest, RequestsCarryJSONContentTypeOnlyWithABody) {
  const auto body = encodeBody({{"email", "a@b.c"}, {"code", "<1>"}});
  ASSERT_TRUE(body.has_value());
  // The keys come out sorted, not in the order given, and '<' and '>' are left unescaped.
  EXPECT_EQ(*body, R"({"code":"<1>","email":"a@b.c"})");
  // A lone 0xFF byte is not valid UTF-8, so it can't be written as JSON and the result is an
  // error.
  EXPECT_FALSE(encodeBody({{"bad", "\xff"}}).has_value());

  const web::Request with = newRequest("POST", "/x", *body);
  EXPECT_EQ(with.headers.get("Content-Type"), "application/json");
  const web::Request without = newRequest("GET", "/x?token=1");
  EXPECT_FALSE(without.headers.has("Content-Type"));
  EXPECT_EQ(without.target, "/x?token=1");
}

}  // namespace
}  // namespace havrel::acceptance
