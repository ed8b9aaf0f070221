#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "second_factor_fixture.h"

namespace havrel::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class TOTPReplayTest : public SecondFactorTest {
 protected:
  static constexpr const char* kReplaySecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

  std::string codeAt(core::Duration offset) {
    auto code = crypto::generateTOTPCode(kReplaySecret, clock->now() + offset);
    EXPECT_TRUE(code.has_value());
    return code.value_or("");
  }

  // Signs in with a password and a code through the login endpoint.
  web::Response signIn(const store::User& u, const std::string& code) {
    return login({{"identifier", u.Name}, {"password", kPassword}, {"totpCode", code}});
  }
  // Signs in in two steps: the password, then the code on the challenge the first step opened.
  web::Response signInInTwoSteps(const store::User& u, const std::string& code) {
    const auto asked = loginWithPassword(u);
    EXPECT_EQ(asked.status, 400) << asked.body;
    return verify(json(asked).value("mfaToken", ""), code);
  }
  // Enrols a user without a second factor: provisions a secret and confirms it with `code`,
  // computed for that secret by `codeFor`.
  web::Response enrol(const store::User& u,
                      const std::function<std::string(const std::string&)>& codeFor) {
    const auto signedIn = loginWithPassword(u);
    EXPECT_EQ(signedIn.status, 200) << signedIn.body;
    const std::string token = json(signedIn).value("mfaToken", "");
    const auto provisioned = provision(token);
    EXPECT_EQ(provisioned.status, 200) << provisioned.body;
    return verify(token, codeFor(json(provisioned).value("secret", "")));
  }
};

// Every way a code proves the second factor spends it for every other way.
TEST_F(TOTPReplayTest, ACodeCountsOnceWhereverItIsUsed) {
  using Use = std::function<web::Response(const store::User&, const std::string&)>;
  const Use withPassword = [this](const store::User& u, const std::string& code) {
    return signIn(u, code);
  };
  const Use byAddress = [this](const store::User& u, const std::string& code) {
    return login({{"email", u.Email}, {"totpCode", code}});
  };
  const Use inTwoSteps = [this](const store::User& u, const std::string& code) {
    return signInInTwoSteps(u, code);
  };
  struct Case {
    const char* name;
    Use first;
    Use again;
  };
  const Case cases[] = {
      {"sign-in, then the same sign-in", withPassword, withPassword},
      {"sign-in, then by address", withPassword, byAddress},
      {"by address, then with the password", byAddress, withPassword},
      {"sign-in, then the second step", withPassword, inTwoSteps},
      {"second step, then sign-in", inTwoSteps, withPassword},
      {"second step, then the second step", inTwoSteps, inTwoSteps},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const store::User u = account("replay" + std::to_string(++n), kReplaySecret);
    const std::string code = codeAt(0s);
    const auto first = c.first(u, code);
    ASSERT_EQ(first.status, 200) << first.body;
    const auto again = c.again(u, code);
    EXPECT_EQ(again.status, 401) << again.body;
    EXPECT_EQ(json(again), errorReply("invalid_mfa_code", "invalid totp code"));
    EXPECT_TRUE(again.setCookies().empty());
    EXPECT_EQ(stored(u).MFALastStep, kStart / 30);
  }
}

// The code that confirms an enrolment does not sign in again, and the enrolled user's sessions
// are exactly the one the confirmation opened and the password sign-in before it.
TEST_F(TOTPReplayTest, TheEnrolmentCodeDoesNotSignInAgain) {
  const store::User u = account("enrolling");
  std::string secret;
  std::string code;
  const auto enrolled = enrol(u, [&](const std::string& s) {
    secret = s;
    code = crypto::generateTOTPCode(s, clock->now()).value_or("");
    return code;
  });
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const auto replayed =
      login({{"identifier", u.Name}, {"password", kPassword}, {"totpCode", code}});
  EXPECT_EQ(replayed.status, 401) << replayed.body;

  clock->advance(30s);
  const auto next = login({{"identifier", u.Name},
                           {"password", kPassword},
                           {"totpCode", crypto::generateTOTPCode(secret, clock->now()).value()}});
  EXPECT_EQ(next.status, 200) << next.body;
}

// Once the code of a step is accepted, the codes of that step and of the steps before it are
// refused, while the window still holds them; a later step is accepted.
TEST_F(TOTPReplayTest, EarlierStepsAreRefusedAfterALaterOne) {
  const store::User u = account("ahead", kReplaySecret);
  ASSERT_EQ(signIn(u, codeAt(30s)).status, 200);
  struct Case {
    const char* name;
    core::Duration offset;
    int status;
  };
  const Case cases[] = {
      {"the same step", 30s, 401},
      {"the current step", 0s, 401},
      {"the previous step", -30s, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signIn(u, codeAt(c.offset)).status, c.status);
  }
  clock->advance(60s);  // now the current step is the one after the accepted one
  EXPECT_EQ(signIn(u, codeAt(0s)).status, 200);
}

// A new secret starts with none of its codes used, so enrolment is not held up by the steps the
// previous secret used.
TEST_F(TOTPReplayTest, ANewSecretStartsAfresh) {
  const store::User u = account("renewing", kReplaySecret);
  ASSERT_EQ(signIn(u, codeAt(30s)).status, 200);
  const std::string session = sessionFor(u);
  ASSERT_EQ(disable(session).status, 200);
  const auto enrolled = enrol(u, [&](const std::string& s) {
    return crypto::generateTOTPCode(s, clock->now()).value_or("");
  });
  EXPECT_EQ(enrolled.status, 200) << enrolled.body;
}

// A secret provisioned while a code of the one before is being accepted: the code proved the old
// secret only, so it spends none of the new one's steps and confirms nothing.
TEST_F(TOTPReplayTest, ACodeOfAReplacedSecretSpendsNothingOfTheNewOne) {
  const store::User u = account("reprovisioned");
  const auto signedIn = loginWithPassword(u);
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  const std::string token = json(signedIn).value("mfaToken", "");
  const auto provisioned = provision(token);
  ASSERT_EQ(provisioned.status, 200) << provisioned.body;
  const std::string oldSecret = json(provisioned).value("secret", "");
  constexpr const char* kNewSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  bool replaced = false;
  failing->before("UpdateUser", [&] {
    if (!replaced) {
      replaced = true;
      store::User moved = stored(u);
      moved.MFATOTPSecret = kNewSecret;
      EXPECT_TRUE(st->UpdateUser(core::Context::background(), moved).has_value());
    }
    return false;
  });
  const auto stale = verify(token, crypto::generateTOTPCode(oldSecret, clock->now()).value());
  failing->heal();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(stale.status, 401) << stale.body;
  const store::User after = stored(u);
  EXPECT_EQ(after.MFALastStep, 0) << "the old secret's code spent a step of the new one";
  EXPECT_FALSE(after.MFAEnabled);
  EXPECT_EQ(after.MFATOTPSecret, kNewSecret);
}

// Two instances over one store: a code raced through both at once is accepted exactly once.
TEST_F(TOTPReplayTest, InstancesSharingAStoreAcceptACodeOnce) {
  const store::User u = account("raced", kReplaySecret);
  auto other = newHandler({WithStore(failing), WithClock(clock)});
  web::Router otherRouter;
  mountRoutes(otherRouter, other);

  const std::string body = Json{{"email", u.Email}, {"totpCode", codeAt(0s)}}.dump();
  constexpr int kAttempts = 8;
  std::atomic<int> accepted = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] {
      web::Request req{.method = "POST",
                       .target = "/api/auth/login",
                       .body = body,
                       .remoteAddress = "198.51.100." + std::to_string(i + 1) + ":40000"};
      req.headers.add("Content-Type", "application/json");
      const auto res = (i % 2 == 0 ? *router : otherRouter).serve(req);
      if (res.status == 200) ++accepted;
      if (res.status == 401) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), kAttempts - 1);
}

}  // namespace
}  // namespace havrel::api
