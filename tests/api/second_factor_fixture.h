// Sign-in with a second factor end to end through the router: accounts with a password and, when
// asked, TOTP on; the requests of login, TOTP enrolment, MFA status and password reset, all from
// one client address; the TOTP codes of the fixture's clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "crypto/totp.h"

namespace havrel::api {

class SecondFactorTest : public APITest {
 protected:
  static constexpr const char* kPassword = "right-password";
  static constexpr const char* kClientIP = "203.0.113.9";

  void SetUp() override {
    APITest::SetUp();
    rebuild();
  }

  // The handler with the fixture's sender and, when set, `pendingTables`, then `options`.
  void rebuild(std::vector<Option> options = {}) {
    std::vector<Option> all = {WithEmailSender(sender)};
    if (pendingTables) all.push_back(WithPendingTables(pendingTables));
    for (auto& o : options) all.push_back(std::move(o));
    build(std::move(all));
  }

  web::Response send(const std::string& method, const std::string& target, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::Request req{.method = method,
                     .target = target,
                     .body = body,
                     .remoteAddress = std::string(kClientIP) + ":40000"};
    req.headers.add("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return router->serve(req);
  }
  web::Response post(const std::string& target, const nlohmann::json& body) {
    return send("POST", target, body.dump());
  }

  web::Response login(const nlohmann::json& body) { return post("/api/auth/login", body); }
  web::Response loginWithPassword(const store::User& u) {
    return login({{"identifier", u.Name}, {"password", kPassword}});
  }
  web::Response verify(const std::string& token, const std::string& code) {
    return post("/api/auth/mfa/totp/verify", {{"token", token}, {"code", code}});
  }
  web::Response provision(const std::string& token) {
    return post("/api/auth/mfa/totp/provision", {{"token", token}});
  }
  web::Response status(const std::string& token) {
    return send("GET", "/api/auth/mfa/status?token=" + token, "");
  }
  web::Response disable(const std::string& session) {
    return send("POST", "/api/auth/mfa/disable", "", {{"Authorization", "Bearer " + session}});
  }

  // Asks for a reset of `u` and returns the mailed token.
  std::string resetToken(const store::User& u) {
    const size_t before = sender->sent.size();
    const auto res = post("/api/auth/password/reset", {{"email", u.Email}});
    EXPECT_EQ(res.status, 202) << res.body;
    if (sender->sent.size() != before + 1) return "";
    std::smatch match;
    static const std::regex kToken("[a-f0-9]{64}");
    const std::string body = sender->sent.back().PlainBody;
    return std::regex_search(body, match, kToken) ? match.str() : "";
  }
  web::Response confirmReset(const std::string& token, const std::string& password) {
    return post("/api/auth/password/reset/confirm", {{"token", token}, {"password", password}});
  }

  // A user with kPassword; with `secret`, TOTP is on with it.
  store::User account(const std::string& name, const std::string& secret = "") {
    store::User u = seedUserWithPassword(name, name + "@example.com", kPassword);
    if (!secret.empty()) {
      u.MFATOTPSecret = secret;
      u.MFAEnabled = true;
      u.MFASecretIssuedAt = clock->now() - std::chrono::hours(1);
      u.MFAConfirmedAt = clock->now() - std::chrono::hours(1);
      EXPECT_TRUE(st->UpdateUser(core::Context::background(), u).has_value());
    }
    return u;
  }

  store::User stored(const store::User& u) {
    auto found = st->GetUserByID(core::Context::background(), u.ID);
    EXPECT_TRUE(found.has_value());
    return found.value_or(store::User{});
  }

  // The code an authenticator with `secret` shows now.
  std::string codeOf(const std::string& secret) {
    auto code = crypto::generateTOTPCode(secret, clock->now());
    EXPECT_TRUE(code.has_value());
    return code.value_or("");
  }
  // Six digits that no step near now accepts for `secret`.
  std::string missOf(const std::string& secret) {
    std::set<std::string> near;
    for (int step = -2; step <= 2; ++step) {
      near.insert(crypto::generateTOTPCode(secret, clock->now() + std::chrono::seconds(30 * step))
                      .value_or(""));
    }
    for (const char* candidate : {"000000", "111111", "222222", "333333", "444444", "555555"}) {
      if (!near.contains(candidate)) return candidate;
    }
    ADD_FAILURE() << "no code that misses";
    return "";
  }

  // How many failed sign-ins are counted against the account and against the fixture's client.
  int64_t accountFailures(const store::User& u) {
    return h->counters->Get(core::Context::background(), limitKey(kSignInAccountLimit, u.ID))
        .value_or(store::CounterHit{.count = -1})
        .count;
  }
  int64_t clientFailures() {
    return h->counters->Get(core::Context::background(), limitKey(kSignInClientLimit, kClientIP))
        .value_or(store::CounterHit{.count = -1})
        .count;
  }

  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // Where the handler keeps pending records; none keeps the built-in in-memory tables.
  std::shared_ptr<store::PendingTables> pendingTables;
};

}  // namespace havrel::api
