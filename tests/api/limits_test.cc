#include "api/limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <regex>
#include <thread>

#include "api/device_cookie.h"
#include "api_fixture.h"
#include "core/log.h"
#include "crypto/bcrypt.h"
#include "crypto/totp.h"
#include "store/memory_counters.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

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

  // The handler with the test's sender, counters and counting hasher, then `options`.
  void rebuild(std::vector<Option> options) {
    std::vector<Option> all = {WithEmailSender(sender), WithCounters(counters),
                               WithPasswordHasher(countingHasher())};
    for (auto& o : options) all.push_back(std::move(o));
    build(std::move(all));
  }

  // bcrypt, counting the hashes and comparisons it makes in `hashes` and `compares`.
  PasswordHasher countingHasher() {
    return PasswordHasher{.hash =
                              [this](std::string_view password, int) {
                                ++hashes;
                                return crypto::hashPassword(password, crypto::kBcryptMinCost);
                              },
                          .compare =
                              [this](std::string_view hash, std::string_view password) {
                                ++compares;
                                return crypto::comparePassword(hash, password);
                              }};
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
  // A name of its own for each address; names may not hold "@".
  static std::string nameFor(std::string email) {
    std::replace(email.begin(), email.end(), '@', '.');
    return "n-" + email;
  }
  web::Response registerWith(const std::string& email, const std::string& code) {
    return post(
        "/api/auth/register",
        {{"name", nameFor(email)}, {"email", email}, {"password", "longenough"}, {"code", code}});
  }

  // Starts over with empty counters.
  void resetCounters(std::vector<Option> options = {}) {
    counters = std::make_shared<store::memoryCounters>(10'000, clock);
    rebuild(std::move(options));
  }

  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  std::shared_ptr<store::memoryCounters> counters =
      std::make_shared<store::memoryCounters>(10'000, clock);
  std::string peer = "198.51.100.7:40000";
  std::atomic<int> hashes{0};
  std::atomic<int> compares{0};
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
  store::Result<void> Undo(const core::Context&, std::string_view) override { return {}; }
};

const Json kInvalidCode = errorReply("invalid_code", "verification code is invalid or expired");
const Json kTooMany = errorReply("too_many_requests", "too many requests, try again later");

// Every way a code is tried, for both kinds of code: the attempt after kMaxCodeAttempts wrong ones
// fails although its code is right (with the reply of a wrong or expired code), while one wrong
// code fewer leaves the right one working. The rate limits do not matter: off, the caps hold.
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
  for (const bool limited : {true, false}) {
    rebuild({WithRateLimits(RateLimits{.enabled = limited})});
    for (const auto& c : cases) {
      for (const int64_t wrong : {kMaxCodeAttempts - 1, kMaxCodeAttempts}) {
        SCOPED_TRACE(std::string(c.name) + ", wrong codes: " + std::to_string(wrong) +
                     (limited ? "" : ", rate limits off"));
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

constexpr const char* kGood = "right-password";
constexpr const char* kBad = "wrong-password";

class SignInLimitsTest : public LimitsTest {
 protected:
  void SetUp() override {
    LimitsTest::SetUp();
    seedUserWithPassword("alice", "alice@example.com", kGood);
    seedUserWithPassword("bob", "bob@example.com", kGood);
    store::User carol = seedUserWithPassword("carol", "carol@example.com", kGood);
    carol.MFATOTPSecret = kSecret;
    carol.MFAEnabled = true;
    carol.MFASecretIssuedAt = clock->now() - 1h;
    carol.MFAConfirmedAt = clock->now() - 1h;
    ASSERT_TRUE(st->UpdateUser(core::Context::background(), carol).has_value());
  }

  enum class Totp { kNoCode, kRightCode, kWrongCode };

  // The code of now, or six digits that are the code of no step around now.
  std::string totp(Totp which) {
    std::set<std::string> accepted;
    for (const auto offset : {-60s, -30s, 0s, 30s, 60s}) {
      accepted.insert(crypto::generateTOTPCode(kSecret, clock->now() + offset).value_or(""));
    }
    if (which == Totp::kRightCode) return crypto::generateTOTPCode(kSecret, clock->now()).value();
    for (int n = 0;; ++n) {
      const std::string code = wrongCode("000000", n + 1);
      if (!accepted.contains(code)) return code;
    }
  }

  web::Response signIn(const std::string& who, const std::string& password, Totp code,
                       const std::string& client) {
    peer = client;
    Json body{{"identifier", who}, {"password", password}};
    if (code != Totp::kNoCode) body["totpCode"] = totp(code);
    return post("/api/auth/login", body);
  }
};

// Each case signs in as told, none of which may be refused, then tries once more. A refusal comes
// before any password is compared.
TEST_F(SignInLimitsTest, FailedSignInsPerAccountAndPerClient) {
  using enum Totp;
  struct Attempt {
    const char* who;
    const char* password;
    Totp code;
    const char* client;
    int times;
  };
  struct Case {
    const char* name;
    std::vector<Attempt> before;
    Attempt last;
    int status;
  };
  const Case cases[] = {
      {"ten failures lock the account from that client",
       {{"alice", kBad, kNoCode, "203.0.113.1:1", 10}},
       {"alice", kGood, kNoCode, "203.0.113.1:2", 1},
       429},
      {"a stranger's ten failures leave the owner at another address alone",
       {{"alice", kBad, kNoCode, "203.0.113.1:1", 10}},
       {"alice", kGood, kNoCode, "203.0.113.3:1", 1},
       200},
      {"failures from several clients count for each alone",
       {{"alice", kBad, kNoCode, "203.0.113.1:1", 5}, {"alice", kBad, kNoCode, "203.0.113.2:1", 9}},
       {"alice", kGood, kNoCode, "203.0.113.2:1", 1},
       200},
      {"nine do not",
       {{"alice", kBad, kNoCode, "203.0.113.1:1", 9}},
       {"alice", kGood, kNoCode, "203.0.113.1:1", 1},
       200},
      {"one account's failures leave another alone",
       {{"alice", kBad, kNoCode, "203.0.113.1:1", 10}},
       {"bob", kGood, kNoCode, "203.0.113.2:1", 1},
       200},
      {"a hundred failures lock the client, unknown accounts included",
       {{"ghost", kBad, kNoCode, "203.0.113.1:1", 95},
        {"alice", kBad, kNoCode, "203.0.113.1:1", 5}},
       {"bob", kGood, kNoCode, "203.0.113.1:1", 1},
       429},
      {"the same port or another: one client",
       {{"ghost", kBad, kNoCode, "203.0.113.1:1", 100}},
       {"bob", kGood, kNoCode, "203.0.113.1:2", 1},
       429},
      {"other clients are not locked",
       {{"ghost", kBad, kNoCode, "203.0.113.1:1", 100}},
       {"bob", kGood, kNoCode, "203.0.113.2:1", 1},
       200},
      {"successes do not count",
       {{"alice", kGood, kNoCode, "203.0.113.1:1", 15},
        {"alice", kBad, kNoCode, "203.0.113.1:1", 9}},
       {"alice", kGood, kNoCode, "203.0.113.1:1", 1},
       200},
      {"a success does not reset the client's count",
       {{"ghost", kBad, kNoCode, "203.0.113.1:1", 99},
        {"alice", kGood, kNoCode, "203.0.113.1:1", 1},
        {"ghost", kBad, kNoCode, "203.0.113.1:1", 1}},
       {"bob", kGood, kNoCode, "203.0.113.1:1", 1},
       429},
      {"wrong TOTP codes count",
       {{"carol", kGood, kWrongCode, "203.0.113.1:1", 10}},
       {"carol", kGood, kRightCode, "203.0.113.1:1", 1},
       429},
      {"by address or by name: one account",
       {{"alice", kBad, kNoCode, "203.0.113.1:1", 5},
        {"alice@example.com", kBad, kNoCode, "203.0.113.1:1", 5}},
       {"ALICE", kGood, kNoCode, "203.0.113.1:1", 1},
       429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetCounters();
    for (const Attempt& a : c.before) {
      for (int i = 0; i < a.times; ++i) {
        const auto res = signIn(a.who, a.password, a.code, a.client);
        ASSERT_NE(res.status, 429) << a.who << " #" << i;
      }
    }
    const int comparedBefore = compares.load();
    const auto res = signIn(c.last.who, c.last.password, c.last.code, c.last.client);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 429) {
      EXPECT_EQ(json(res), kTooMany);
      EXPECT_TRUE(res.headers.has("Retry-After"));
      EXPECT_EQ(compares.load(), comparedBefore);
      EXPECT_TRUE(res.setCookies().empty());
    } else {
      EXPECT_EQ(compares.load(), comparedBefore + 1);
    }
  }
}

// Retry-After counts down to the instant the window closes, rounded up; the instant after it the
// account signs in again.
TEST_F(SignInLimitsTest, RetryAfterIsTheRestOfTheWindowInWholeSeconds) {
  const core::Time start = clock->now();
  for (int i = 0; i < 10; ++i) signIn("alice", kBad, Totp::kNoCode, "203.0.113.1:1");
  struct Step {
    core::Duration at;
    int status;
    const char* retryAfter;
  };
  const Step steps[] = {
      {0s, 429, "900"},  {10min + 500ms, 429, "300"}, {15min - 1ns, 429, "1"},
      {15min, 429, "1"}, {15min + 1ns, 200, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(core::formatRFC3339Nano(start + step.at));
    clock->set(start + step.at);
    const auto res = signIn("alice", kGood, Totp::kNoCode, "203.0.113.1:1");
    EXPECT_EQ(res.status, step.status);
    if (step.retryAfter) {
      EXPECT_EQ(res.headers.get("Retry-After"), step.retryAfter);
    }
  }
}

// The value of the device cookie a sign-in reply sets; empty when it sets none.
std::string deviceCookieIn(const web::Response& res) {
  for (const std::string& set : res.setCookies()) {
    if (set.starts_with("hv_device=")) return set.substr(10, set.find(';') - 10);
  }
  return "";
}

// Strangers who fail from many addresses fill the account's ceiling; the owner is then refused
// from a new address unless the browser shows a device cookie of this account that the server
// signed and that is still within its lifetime. The cookie only lifts the ceiling: the count of
// the owner's own address still holds.
TEST_F(SignInLimitsTest, AtTheCeilingOnlyADeviceThatSignedInBeforeGetsIn) {
  RateLimits limits;
  limits.signInPerAccountTotal = {.count = 20, .window = 15min};
  resetCounters({WithRateLimits(limits)});
  const auto home = signIn("alice", kGood, Totp::kNoCode, "198.51.100.50:1");
  ASSERT_EQ(home.status, 200) << home.body;
  const std::string aliceCookie = deviceCookieIn(home);
  ASSERT_FALSE(aliceCookie.empty());
  const std::string bobCookie =
      deviceCookieIn(signIn("bob", kGood, Totp::kNoCode, "198.51.100.51:1"));
  ASSERT_FALSE(bobCookie.empty());
  for (const char* stranger : {"203.0.113.1:1", "203.0.113.2:1"}) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(signIn("alice", kBad, Totp::kNoCode, stranger).status, 401) << stranger << i;
    }
  }
  const auto aliceID = st->GetUserByName(core::Context::background(), "alice")->ID;
  std::string forged = aliceCookie;
  const size_t macAt = forged.find('.') + 1;
  forged[macAt] = forged[macAt] == '0' ? '1' : '0';
  const core::Time now = clock->now();
  const std::string& key = h->deviceCookieKey;

  struct Case {
    const char* name;
    std::string cookie;
    const char* client;
    int status;
  };
  const Case cases[] = {
      {"no cookie", "", "198.51.100.60:1", 429},
      {"the owner's cookie", aliceCookie, "198.51.100.61:1", 200},
      {"the owner's cookie from a stranger's address", aliceCookie, "203.0.113.1:9", 429},
      {"another account's cookie", bobCookie, "198.51.100.62:1", 429},
      {"a changed MAC", forged, "198.51.100.63:1", 429},
      {"another key's", signDeviceCookie("another key", aliceID, now), "198.51.100.64:1", 429},
      {"past its lifetime", signDeviceCookie(key, aliceID, now - kDeviceCookieLifetime - 1s),
       "198.51.100.65:1", 429},
      {"at the end of its lifetime", signDeviceCookie(key, aliceID, now - kDeviceCookieLifetime),
       "198.51.100.66:1", 200},
      {"issued in the future", signDeviceCookie(key, aliceID, now + 1h), "198.51.100.67:1", 429},
      {"not a cookie of ours", "1.2.3", "198.51.100.68:1", 429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer = c.client;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.cookie.empty()) headers.emplace_back("Cookie", "hv_device=" + c.cookie);
    const int comparedBefore = compares.load();
    const auto res =
        post("/api/auth/login", {{"identifier", "alice"}, {"password", kGood}}, headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(compares.load(), comparedBefore + (c.status == 200 ? 1 : 0));
  }
  // Nothing the cookie let through was counted against the ceiling.
  EXPECT_EQ(
      counters->Get(core::Context::background(), limitKey(kSignInAccountLimit, aliceID))->count,
      20);
}

// Parallel wrong passwords: each takes its place in the counts before it is compared, so of
// kAttempts sent at once exactly the limit's worth are compared and the rest get 429.
TEST_F(SignInLimitsTest, ParallelWrongSignInsAreComparedUpToTheLimitExactly) {
  constexpr int kAttempts = 200;
  struct Case {
    const char* name;
    bool oneClient;  // else each attempt from an address of its own
    int compared;
  };
  const Case cases[] = {
      {"one client: the account's limit for it", true, 10},
      {"many clients: the account's ceiling", false, 30},
  };
  RateLimits limits;
  limits.signInPerAccountTotal = {.count = 30, .window = 15min};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetCounters({WithRateLimits(limits)});
    compares = 0;
    std::barrier start(kAttempts);
    std::vector<int> statuses(kAttempts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAttempts; ++i) {
      threads.emplace_back([&, i] {
        web::Request req{.method = "POST",
                         .target = "/api/auth/login",
                         .body = Json{{"identifier", "alice"}, {"password", kBad}}.dump(),
                         .remoteAddress = c.oneClient ? std::string("203.0.113.1:1")
                                                      : "10.0." + std::to_string(i / 250) + "." +
                                                            std::to_string(i % 250) + ":1"};
        req.headers.add("Content-Type", "application/json");
        start.arrive_and_wait();
        statuses[i] = router->serve(req).status;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(compares.load(), c.compared);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), c.compared);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kAttempts - c.compared);
  }
}

// A success gives its places back, a refusal for another reason too; only wrong proofs stay
// counted. Unknown accounts count for the client alone.
TEST_F(SignInLimitsTest, OnlyWrongProofsStayCounted) {
  seedUserWithPassword("una", "una@example.com", kGood, /*verified=*/false);
  struct Case {
    const char* who;
    const char* password;
    int status;
    int64_t clientCount;
    int64_t accountCount;
  };
  const Case cases[] = {
      {"alice", kGood, 200, 0, 0}, {"alice", kBad, 401, 1, 1},
      {"una", kGood, 401, 0, 0},  // e-mail not verified
      {"una", kBad, 401, 1, 1},    {"ghost", kBad, 404, 1, 0},
  };
  const core::Context ctx = core::Context::background();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.password);
    resetCounters();
    const auto res = signIn(c.who, c.password, Totp::kNoCode, "203.0.113.1:1");
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(counters->Get(ctx, limitKey(kSignInClientLimit, "203.0.113.1"))->count,
              c.clientCount);
    const auto user = st->GetUserByName(ctx, c.who);
    const std::string id = user ? user->ID : "none";
    EXPECT_EQ(counters->Get(ctx, limitKey(kSignInAccountLimit, id))->count, c.accountCount);
    EXPECT_EQ(counters->Get(ctx, accountClientKey(id, "203.0.113.1"))->count, c.accountCount);
  }
}

// Counters that cannot take an attempt's place refuse it before anything is compared: a full
// table is never read as room.
TEST_F(SignInLimitsTest, CountersThatCannotCountRefuseTheSignIn) {
  h->counters = std::make_shared<FullCounters>();
  core::log::Capture capture;
  const auto res = signIn("alice", kGood, Totp::kNoCode, "203.0.113.1:1");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(compares.load(), 0);
  EXPECT_TRUE(res.setCookies().empty());
}

// The gates of the routes that hash passwords refuse a client already at its limit before the
// request is queued, and let everyone else through; with counters in memory they never block.
TEST_F(SignInLimitsTest, GatesRefuseClientsAtTheirLimitBeforeHashing) {
  RateLimits limits;
  limits.signInPerClient = {.count = 3, .window = 15min};
  limits.registrationPerClient = {.count = 2, .window = 1h};
  resetCounters({WithRateLimits(limits), WithEmailVerification(false)});
  for (int i = 0; i < 3; ++i) signIn("ghost", kBad, Totp::kNoCode, "203.0.113.1:1");
  peer = "203.0.113.1:1";
  for (int i = 0; i < 2; ++i) registerWith("g" + std::to_string(i) + "@example.com", "");

  struct Case {
    const char* target;
    const char* client;
    int status;  // 0: the gate lets the request through
  };
  const Case cases[] = {
      {"/api/auth/login", "203.0.113.1:7", 429},
      {"/api/auth/login", "203.0.113.2:1", 0},
      {"/api/auth/register", "203.0.113.1:7", 429},
      {"/api/auth/register", "203.0.113.2:1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " from " + c.client);
    const web::Router::Routing routing = router->routing("POST", c.target);
    ASSERT_NE(routing.gate, nullptr);
    EXPECT_EQ(routing.blocking, web::Blocking::kHeavy);
    EXPECT_EQ(routing.gateBlocking, web::Blocking::kNever);
    const web::Request req{.method = "POST", .target = c.target, .remoteAddress = c.client};
    web::Response res;
    const int hashed = hashes.load() + compares.load();
    EXPECT_EQ(router->runGate(*routing.gate, req, res), c.status != 0);
    EXPECT_EQ(hashes.load() + compares.load(), hashed);
    if (c.status != 0) {
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(json(res), kTooMany);
      EXPECT_TRUE(res.headers.has("Retry-After"));
    }
  }
}

class MailLimitsTest : public LimitsTest {
 protected:
  void SetUp() override {
    LimitsTest::SetUp();
    seedUserWithPassword("alice", "alice@example.com", kGood);
    seedUserWithPassword("una", "una@example.com", kGood, /*verified=*/false);
  }
};

// Code and reset mails, per destination address whoever asks, and per client whatever it asks
// for. Refused requests send nothing.
TEST_F(MailLimitsTest, MailsPerAddressAndPerClient) {
  enum Kind { kCode, kReset };
  struct Ask {
    Kind kind;
    const char* email;  // with %d: a new address each time
    const char* client;
    int times;
  };
  struct Case {
    const char* name;
    std::vector<Ask> before;
    core::Duration wait;
    Ask last;
    int status;
  };
  const Case cases[] = {
      {"an address gets three mails, whoever asks",
       {{kCode, "pat@example.com", "203.0.113.1:1", 1},
        {kCode, "pat@example.com", "203.0.113.2:1", 1},
        {kCode, "pat@example.com", "203.0.113.3:1", 1}},
       0s,
       {kCode, "PAT@example.com ", "203.0.113.4:1", 1},
       429},
      {"codes and resets share the address's mails",
       {{kReset, "una@example.com", "203.0.113.1:1", 1},
        {kCode, "una@example.com", "203.0.113.1:1", 2}},
       0s,
       {kReset, "una@example.com", "203.0.113.2:1", 1},
       429},
      {"addresses without an account count alike",
       {{kReset, "nobody@example.com", "203.0.113.1:1", 3}},
       0s,
       {kReset, "nobody@example.com", "203.0.113.2:1", 1},
       429},
      {"another address is not limited",
       {{kCode, "pat@example.com", "203.0.113.1:1", 3}},
       0s,
       {kCode, "sam@example.com", "203.0.113.1:1", 1},
       200},
      {"the next window mails again",
       {{kCode, "pat@example.com", "203.0.113.1:1", 3}},
       10min + 1ns,
       {kCode, "pat@example.com", "203.0.113.1:1", 1},
       200},
      {"a client asks for twenty mails",
       {{kCode, "p%d@example.com", "203.0.113.1:1", 20}},
       0s,
       {kReset, "alice@example.com", "203.0.113.1:1", 1},
       429},
      {"other clients still ask",
       {{kCode, "p%d@example.com", "203.0.113.1:1", 20}},
       0s,
       {kCode, "sam@example.com", "203.0.113.2:1", 1},
       200},
      {"a client's hour",
       {{kCode, "p%d@example.com", "203.0.113.1:1", 20}},
       1h + 1ns,
       {kCode, "sam@example.com", "203.0.113.1:1", 1},
       200},
  };
  int n = 0;
  const auto ask = [&](const Ask& a) {
    peer = a.client;
    char email[64];
    std::snprintf(email, sizeof email, a.email, n++);
    return a.kind == kCode ? post("/api/auth/register/send", {{"email", email}})
                           : post("/api/auth/password/reset", {{"email", email}});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetCounters();
    for (const Ask& a : c.before) {
      for (int i = 0; i < a.times; ++i) {
        const auto res = ask(a);
        ASSERT_TRUE(res.status == 200 || res.status == 202) << res.status << " " << res.body;
      }
    }
    clock->advance(c.wait);
    const size_t mailed = sender->sent.size();
    const auto res = ask(c.last);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 429) {
      EXPECT_EQ(json(res), kTooMany);
      EXPECT_TRUE(res.headers.has("Retry-After"));
      EXPECT_EQ(sender->sent.size(), mailed);
    }
  }
}

// Every attempt to register counts, whatever becomes of it; the refused one costs no hash and
// creates nothing.
TEST_F(LimitsTest, RegistrationsPerClient) {
  rebuild({WithEmailVerification(false)});
  seedUser("taken", "taken@example.com");
  peer = "203.0.113.1:1";
  for (int i = 0; i < 10; ++i) {
    const std::string email =
        i % 2 ? "taken@example.com" : "r" + std::to_string(i) + "@example.com";
    const auto res = registerWith(email, "");
    ASSERT_EQ(res.status, i % 2 ? 409 : 201) << res.body;
  }
  EXPECT_EQ(hashes.load(), 10);
  const auto refused = registerWith("late@example.com", "");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(json(refused), kTooMany);
  EXPECT_EQ(refused.headers.get("Retry-After"), "3600");
  EXPECT_EQ(hashes.load(), 10);
  EXPECT_TRUE(core::Is(st->GetUserByEmail(core::Context::background(), "late@example.com").error(),
                       store::ErrUserNotFound));

  peer = "203.0.113.2:1";
  EXPECT_EQ(registerWith("late@example.com", "").status, 201);
}

// An IPv6 host holds a whole /64 and can take any address of it: the addresses of one /64 are one
// client, or every fresh address would bring a fresh limit.
TEST_F(LimitsTest, AnIPv6NetworkIsOneClient) {
  rebuild({WithEmailVerification(false)});
  for (int i = 0; i < 10; ++i) {
    peer = "[2001:db8:1:2::" + std::to_string(i + 1) + "]:1";
    ASSERT_EQ(registerWith("n" + std::to_string(i) + "@example.com", "").status, 201);
  }
  peer = "[2001:db8:1:2:ffff::9]:1";
  EXPECT_EQ(registerWith("late@example.com", "").status, 429);
  peer = "[2001:db8:1:3::1]:1";
  EXPECT_EQ(registerWith("late@example.com", "").status, 201);
}

// The client behind a trusted proxy is the one X-Forwarded-For names; anyone else's header is
// ignored. Each case asks for two mails (the client's limit here), then a third.
TEST_F(LimitsTest, ForwardedClientsOnlyThroughTrustedProxies) {
  auto proxies = web::TrustedProxies::parse("192.0.2.0/24");
  ASSERT_TRUE(proxies.has_value());
  struct From {
    const char* peer;
    const char* forwardedFor;
  };
  struct Case {
    const char* name;
    From first;
    From last;
    int status;
  };
  const Case cases[] = {
      {"an untrusted peer's header is ignored",
       {"203.0.113.5:1", "198.51.100.1"},
       {"203.0.113.5:1", "198.51.100.2"},
       429},
      {"behind a trusted proxy each client has its own limit",
       {"192.0.2.10:1", "198.51.100.1"},
       {"192.0.2.10:1", "198.51.100.2"},
       200},
      {"behind a trusted proxy a client is one client through any of them",
       {"192.0.2.10:1", "198.51.100.1"},
       {"192.0.2.11:1", "198.51.100.1"},
       429},
      {"hops the client wrote itself are not believed",
       {"192.0.2.10:1", "198.51.100.9, 198.51.100.1"},
       {"192.0.2.10:1", "198.51.100.8, 198.51.100.1"},
       429},
      {"without a header a trusted proxy is the client",
       {"192.0.2.10:1", nullptr},
       {"192.0.2.10:2", nullptr},
       429},
  };
  RateLimits limits;
  limits.mailPerClient = {.count = 2, .window = 1h};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetCounters({WithRateLimits(limits), WithTrustedProxies(*proxies)});
    const auto ask = [&](const From& from) {
      peer = from.peer;
      std::vector<std::pair<std::string, std::string>> headers;
      if (from.forwardedFor) headers.emplace_back("X-Forwarded-For", from.forwardedFor);
      return post("/api/auth/register/send",
                  {{"email", "x" + std::to_string(n++) + "@example.com"}}, headers);
    };
    ASSERT_EQ(ask(c.first).status, 200);
    ASSERT_EQ(ask(c.first).status, 200);
    EXPECT_EQ(ask(c.last).status, c.status);
  }
}

// Off, no request is refused for its rate; the caps on codes are tested with limits off above.
TEST_F(LimitsTest, RateLimitsOffRefuseNothing) {
  rebuild({WithRateLimits(RateLimits{.enabled = false}), WithEmailVerification(false)});
  seedUserWithPassword("alice", "alice@example.com", kGood);
  peer = "203.0.113.1:1";
  for (int i = 0; i < 110; ++i) {
    ASSERT_EQ(post("/api/auth/login", {{"identifier", "alice"}, {"password", kBad}}).status, 401);
  }
  EXPECT_EQ(post("/api/auth/login", {{"identifier", "alice"}, {"password", kGood}}).status, 200);
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(post("/api/auth/password/reset", {{"email", "alice@example.com"}}).status, 202);
  }
  EXPECT_EQ(sender->sent.size(), 25u);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(registerWith("r" + std::to_string(i) + "@example.com", "").status, 201);
  }
}

}  // namespace
}  // namespace havrel::api
