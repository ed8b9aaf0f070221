#include "api/limits.h"

#include <gtest/gtest.h>

#include <barrier>
#include <regex>
#include <thread>

#include "api_fixture.h"
#include "core/log.h"
#include "store/memory_counters.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string codeIn(const EmailMessage& m) {
  std::smatch match;
  static const std::regex kCode("\\b[0-9]{6}\\b");
  return std::regex_search(m.PlainBody, match, kCode) ? match.str() : "";
}

// A six-digit code other than `code`, shifted by `n` (1 to 999999).
std::string wrongCode(const std::string& code, int n) {
  char out[8];
  std::snprintf(out, sizeof out, "%06d", (std::stoi(code) + n) % 1'000'000);
  return out;
}

class LimitsTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    rebuild({});
  }

  // The handler with the test's sender and counters, then `options`.
  void rebuild(std::vector<Option> options) {
    std::vector<Option> all = {WithEmailSender(sender), WithCounters(counters)};
    for (auto& o : options) all.push_back(std::move(o));
    build(std::move(all));
  }

  // A POST from the connection's peer `peer` (the fixture's own requests have none).
  web::Response post(const std::string& target, const Json& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::Request req{
        .method = "POST", .target = target, .body = body.dump(), .remoteAddress = peer};
    req.headers.add("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return router->serve(req);
  }

  // Sends a code to `email` and returns it as mailed.
  std::string sendCode(const std::string& email) {
    const size_t before = sender->sent.size();
    const auto res = post("/api/auth/register/send", {{"email", email}});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(sender->sent.size(), before + 1);
    return sender->sent.size() > before ? codeIn(sender->sent.back()) : "";
  }

  web::Response verify(const std::string& email, const std::string& code) {
    return post("/api/auth/register/verify", {{"email", email}, {"code", code}});
  }
  web::Response registerWith(const std::string& email, const std::string& code) {
    return post(
        "/api/auth/register",
        {{"name", "n-" + email}, {"email", email}, {"password", "longenough"}, {"code", code}});
  }

  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  std::shared_ptr<store::memoryCounters> counters =
      std::make_shared<store::memoryCounters>(1000, clock);
  std::string peer = "198.51.100.7:40000";
};

// Counters whose table is full: every hit on a new key is refused.
class FullCounters final : public store::Counters {
 public:
  store::Result<store::CounterHit> Hit(const core::Context&, std::string_view, core::Duration,
                                       int64_t) override {
    return std::unexpected(store::ErrCountersFull);
  }
  store::Result<store::CounterHit> Get(const core::Context&, std::string_view) override {
    return store::CounterHit{};
  }
  store::Result<void> Reset(const core::Context&, std::string_view) override { return {}; }
  store::Result<int64_t> Sweep(const core::Context&, int64_t) override { return 0; }
};

const Json kInvalidCode = errorReply("invalid_code", "verification code is invalid or expired");

// Every way a code is tried, for both kinds of code: the attempt after kMaxCodeAttempts wrong ones
// fails although its code is right (with the reply of a wrong or expired code), while one wrong
// code fewer leaves the right one working.
TEST_F(LimitsTest, TheAttemptAfterFiveWrongCodesFailsEvenWhenRight) {
  enum class Via { kVerify, kRegister };
  struct Case {
    const char* name;
    bool registered;  // the address belongs to an unverified account
    Via wrongVia;
    Via lastVia;
  };
  const Case cases[] = {
      {"pre-registration, verify", false, Via::kVerify, Via::kVerify},
      {"pre-registration, register", false, Via::kRegister, Via::kRegister},
      {"pre-registration, wrong by verify, right by register", false, Via::kVerify, Via::kRegister},
      {"pre-registration, wrong by register, right by verify", false, Via::kRegister, Via::kVerify},
      {"registered address", true, Via::kVerify, Via::kVerify},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const int64_t wrong : {kMaxCodeAttempts - 1, kMaxCodeAttempts}) {
      SCOPED_TRACE(std::string(c.name) + ", wrong codes: " + std::to_string(wrong));
      // A client of its own, so the registrations of all cases stay within their limit.
      peer = "198.51.100." + std::to_string(n) + ":40000";
      const std::string email = "caps" + std::to_string(n++) + "@example.com";
      if (c.registered) {
        store::User u{.Name = email, .Email = email, .EmailVerified = false};
        ASSERT_TRUE(st->CreateUser(core::Context::background(), u).has_value());
      }
      const std::string code = sendCode(email);
      ASSERT_EQ(code.size(), 6u);
      const auto attempt = [&](Via via, const std::string& given) {
        return via == Via::kVerify ? verify(email, given) : registerWith(email, given);
      };
      for (int i = 1; i <= wrong; ++i) {
        const auto res = attempt(c.wrongVia, wrongCode(code, i));
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(json(res), kInvalidCode);
      }
      const auto last = attempt(c.lastVia, code);
      if (wrong == kMaxCodeAttempts) {
        EXPECT_EQ(last.status, 400);
        EXPECT_EQ(json(last), kInvalidCode);
      } else {
        EXPECT_EQ(last.status, c.lastVia == Via::kRegister ? 201 : 200) << last.body;
      }
    }
  }
}

// A code that was confirmed is tried again by the registration; the right attempts do not eat
// into the wrong ones it may still take.
TEST_F(LimitsTest, RightAttemptsLeaveTheWrongOnesAllowed) {
  const std::string email = "twice@example.com";
  const std::string code = sendCode(email);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(verify(email, code).status, 200);
  for (int i = 1; i < kMaxCodeAttempts; ++i) {
    ASSERT_EQ(json(registerWith(email, wrongCode(code, i))), kInvalidCode);
  }
  const auto res = registerWith(email, code);
  EXPECT_EQ(res.status, 201) << res.body;
}

TEST_F(LimitsTest, ASendAfterTheLastWrongCodeMailsANewCodeThatWorks) {
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered address" : "pre-registration");
    const std::string email = registered ? "old@example.com" : "new@example.com";
    if (registered) {
      store::User u{.Name = "old", .Email = email, .EmailVerified = false};
      ASSERT_TRUE(st->CreateUser(core::Context::background(), u).has_value());
    }
    const auto issued = [&] {
      return registered ? h->lookupEmailVerification(email)->issueID
                        : h->lookupRegistrationVerification(email)->issueID;
    };
    const std::string first = sendCode(email);
    const std::string firstID = issued();
    for (int i = 1; i <= kMaxCodeAttempts; ++i) verify(email, wrongCode(first, i));

    // At the same instant: the code is new because the old one was spent, not expired.
    const std::string second = sendCode(email);
    EXPECT_NE(issued(), firstID);
    EXPECT_EQ(verify(email, second).status, 200);
  }
}

// The attempt counters of a spent code are its own: a new code starts with every attempt even at
// the same instant, and the old one's attempts still in flight cannot spend it.
TEST_F(LimitsTest, ANewCodeHasAttemptsOfItsOwn) {
  const std::string email = "again@example.com";
  const std::string first = sendCode(email);
  for (int i = 1; i <= kMaxCodeAttempts; ++i) verify(email, wrongCode(first, i));
  const std::string second = sendCode(email);
  for (int i = 1; i < kMaxCodeAttempts; ++i) {
    ASSERT_EQ(json(verify(email, wrongCode(second, i))), kInvalidCode);
  }
  EXPECT_EQ(verify(email, second).status, 200);
}

TEST_F(LimitsTest, ParallelWrongCodesCountEachAndLeaveTheCodeDead) {
  constexpr int kThreads = 50;
  const std::string email = "parallel@example.com";
  const std::string code = sendCode(email);
  const auto record = h->lookupRegistrationVerification(email);
  ASSERT_TRUE(record.has_value());

  std::barrier start(kThreads);
  std::vector<web::Response> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      web::Request req{.method = "POST",
                       .target = "/api/auth/register/verify",
                       .body = Json{{"email", email}, {"code", wrongCode(code, i + 1)}}.dump()};
      req.headers.add("Content-Type", "application/json");
      start.arrive_and_wait();
      replies[i] = router->serve(req);
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& res : replies) {
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res), kInvalidCode);
  }
  const auto attempts = counters->Get(core::Context::background(),
                                      codeAttemptsKey(kRegistrationCode, email, record->issueID));
  ASSERT_TRUE(attempts.has_value());
  EXPECT_EQ(attempts->count, kThreads);
  EXPECT_EQ(json(verify(email, code)), kInvalidCode);
  EXPECT_EQ(json(registerWith(email, code)), kInvalidCode);
  sendCode(email);
  EXPECT_NE(h->lookupRegistrationVerification(email)->issueID, record->issueID);
}

// Counters that cannot count refuse the attempt before any code is compared.
TEST_F(LimitsTest, CountersThatCannotCountRefuseTheAttempt) {
  const std::string email = "full@example.com";
  const std::string code = sendCode(email);
  h->counters = std::make_shared<FullCounters>();
  core::log::Capture capture;
  const auto res = verify(email, code);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json(res), errorReply("service_busy", "service is busy, try again later"));
  EXPECT_FALSE(h->lookupRegistrationVerification(email)->verified);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].level, core::log::Level::kWarn);
}

}  // namespace
}  // namespace havrel::api
