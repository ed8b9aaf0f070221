// An API on a router with a manual clock, an in-memory store behind a FailingStore, and helpers to
// seed users and send requests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/handler.h"
#include "core/clock.h"
#include "crypto/bcrypt.h"
#include "store/memory_store.h"
#include "support/failing_store.h"

namespace havrel::api {

// The {"error","message"} reply of a refusal.
inline nlohmann::json errorReply(const char* code, const char* message) {
  return {{"error", code}, {"message", message}};
}

// Captures mail and can be told to fail.
class ScriptedSender final : public EmailSender {
 public:
  std::expected<void, core::Error> Send(const core::Context& ctx, const EmailMessage& m) override {
    std::lock_guard lock(mu);
    contexts.push_back(ctx);
    if (failWith) return std::unexpected(*failWith);
    sent.push_back(m);
    return {};
  }
  std::mutex mu;
  std::vector<EmailMessage> sent;
  std::vector<core::Context> contexts;
  std::optional<core::Error> failWith;
};

// The six-digit code a mail carries; empty when it carries none.
inline std::string codeIn(const EmailMessage& m) {
  std::smatch match;
  static const std::regex kCode("\\b[0-9]{6}\\b");
  return std::regex_search(m.PlainBody, match, kCode) ? match.str() : "";
}

// One row of an endpoint's refusal table: a POST of `body` to `target` and the reply it gets.
struct ReplyCase {
  const char* name;
  std::string target;
  std::string body;
  int status;
  nlohmann::json reply;
};

class APITest : public ::testing::Test {
 protected:
  // 2027-01-15T08:00:00Z, a multiple of 30 seconds.
  static constexpr int64_t kStart = 1'800'000'000;
  // A TOTP secret for users seeded with MFA on.
  static constexpr const char* kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

  void SetUp() override {
    web::setMode(web::Mode::kTest);
    build({});
  }

  // Rebuilds the handler and router with `options` after the fixture's own.
  void build(std::vector<Option> options) {
    std::vector<Option> all = {WithStore(failing), WithClock(clock)};
    for (auto& o : options) all.push_back(std::move(o));
    h = newHandler(std::move(all));
    router = std::make_unique<web::Router>();
    mountRoutes(*router, h);
  }

  // The records a pending table holds, expired ones not yet removed included.
  int64_t pendingCount(std::string_view table) const {
    return h->pending->Count(core::Context::background(), table).value_or(-1);
  }

  // The live record of `Record` under `key` in `table`, or nothing.
  template <class Record>
  std::optional<Record> pendingRecord(std::string_view table, std::string_view key) const {
    auto got = h->pendingTableOf<Record>(table).get(key);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // Puts `record` under `key` in `table` as if the handler had issued it.
  template <class Record>
  void putPending(std::string_view table, std::string_view key, const Record& record) {
    auto put = h->pendingTableOf<Record>(table).put(key, record);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }

  store::User seedUser(std::string name, std::string email, std::string role = "user") {
    store::User u{.Name = std::move(name),
                  .Email = std::move(email),
                  .Role = std::move(role),
                  .EmailVerified = true};
    auto ok = st->CreateUser(core::Context::background(), u);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
    return u;
  }

  // A user with a bcrypt hash (cost 4) of `password`.
  store::User seedUserWithPassword(std::string name, std::string email, const std::string& password,
                                   bool verified = true) {
    auto hash = crypto::hashPassword(password, 4);
    EXPECT_TRUE(hash.has_value());
    store::User u{.Name = std::move(name),
                  .Email = std::move(email),
                  .EmailVerified = verified,
                  .PasswordHash = hash.value_or("")};
    EXPECT_TRUE(st->CreateUser(core::Context::background(), u).has_value());
    return u;
  }

  std::string sessionFor(const store::User& u) {
    auto created = h->createSession(u.ID);
    EXPECT_TRUE(created.has_value());
    return created ? created->first : std::string();
  }

  std::string challengeFor(const store::User& u) {
    auto token = h->createMFAChallenge(u.ID);
    EXPECT_TRUE(token.has_value());
    return token.value_or("");
  }

  web::Response call(std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string body = {}, bool tls = false) {
    web::Request req{.method = std::move(method),
                     .target = std::move(target),
                     .body = std::move(body),
                     .tls = tls};
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return router->serve(req);
  }

  static nlohmann::json json(const web::Response& res) {
    return nlohmann::json::parse(res.body, nullptr, false);
  }

  std::shared_ptr<core::ManualClock> clock =
      std::make_shared<core::ManualClock>(core::Time::fromUnix(kStart));
  std::shared_ptr<store::memoryStore> st = store::newMemoryStore(false, clock);
  std::shared_ptr<testing::FailingStore> failing = std::make_shared<testing::FailingStore>(st);
  std::shared_ptr<handler> h;
  std::unique_ptr<web::Router> router;
};

}  // namespace havrel::api
