// Text a request would store: names that could pass for another account or hide what they are,
// addresses the mail could not go to, and subscription fields with hidden characters are refused
// before anything is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/registration.h"
#include "api_fixture.h"
#include "core/email_address.h"
#include "core/text.h"
#include "support/address_cases.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;

// Refuses what the real senders refuse, with the rule they use, and keeps what it would deliver.
class StoredTextSender final : public EmailSender {
 public:
  std::expected<void, core::Error> Send(const core::Context&, const EmailMessage& m) override {
    std::lock_guard lock(mu);
    for (const std::string& to : m.To) {
      if (auto ok = core::checkPlainAddress(to); !ok) return std::unexpected(ok.error());
    }
    sent.push_back(m);
    return {};
  }
  std::mutex mu;
  std::vector<EmailMessage> sent;
};

class StoredTextTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    rebuild(true);
  }
  void rebuild(bool verification) {
    build({WithEmailSender(sender), WithEmailVerification(verification),
           WithRateLimits(RateLimits{.enabled = false})});
  }
  web::Response post(const std::string& target, const Json& body) {
    return call("POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }
  int64_t userCount() const {
    auto users = st->ListUsers(core::Context::background());
    EXPECT_TRUE(users.has_value());
    return users ? static_cast<int64_t>(users->size()) : -1;
  }

  std::shared_ptr<StoredTextSender> sender = std::make_shared<StoredTextSender>();
};

TEST_F(StoredTextTest, NamesThatCouldPassForAnotherAccountAreRefused) {
  const store::User root = seedUser("root", "root@example.com", "root");
  ASSERT_EQ(post("/api/auth/register/send", {{"email", "new@example.com"}}).status, 200);
  ASSERT_EQ(sender->sent.size(), 1u);
  const std::string code = codeIn(sender->sent[0]);
  const Json atSign = errorReply("invalid_name", "name must not contain \"@\"");
  const Json hidden = errorReply("invalid_name", "name contains characters that are not allowed");
  struct Case {
    const char* what;
    std::string name;
    Json reply;
  };
  const Case cases[] = {
      {"root's address", "root@example.com", atSign},
      {"root's address in other case", "ROOT@Example.com", atSign},
      {"an at sign anywhere", "eve@", atSign},
      {"fullwidth at sign", "root\uFF20example.com", atSign},
      {"small at sign", "root\uFE6Bexample.com", atSign},
      {"NUL", std::string("ro\0ot", 5), hidden},
      {"escape", "ro\x1Bot", hidden},
      {"right-to-left override", "moc.elpmaxe\u202Eroot", hidden},
      {"zero width space", "ro\u200Bot", hidden},
      {"byte order mark", "\uFEFFroot", hidden},
      {"line separator inside", "ro\u2028ot", hidden},
      {"NEL inside", "ro\u0085ot", hidden},
      {"isolate", "\u2067root\u2069", hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = post("/api/auth/register", {{"name", c.name},
                                                 {"email", "new@example.com"},
                                                 {"password", "longenough"},
                                                 {"code", code}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res), c.reply);
  }
  EXPECT_EQ(userCount(), 1);
  // The names are free for no one: root's address still names root alone.
  EXPECT_TRUE(core::Is(st->GetUserByName(core::Context::background(), "root@example.com").error(),
                       store::ErrUserNotFound));
  EXPECT_EQ(st->GetUserByEmail(core::Context::background(), "root@example.com")->ID, root.ID);

  // No refusal spent the code: it still registers the address.
  EXPECT_TRUE(pendingRecord<registrationVerification>(kRegistrationTable, "new@example.com"));
  const auto res = post("/api/auth/register", {{"name", "Zo\u00EB"},
                                               {"email", "new@example.com"},
                                               {"password", "longenough"},
                                               {"code", code}});
  EXPECT_EQ(res.status, 201) << res.body;
}

TEST_F(StoredTextTest, OrdinaryNamesOfAnyScriptAreKept) {
  rebuild(false);
  struct Case {
    const char* sent;
    const char* stored;
  };
  const Case cases[] = {
      {"Zo\u00EB", "Zo\u00EB"},
      {"\u674E\u96F7", "\u674E\u96F7"},
      {"Jos\u00E9 Mar\u00EDa O'Brien-Smith", "Jos\u00E9 Mar\u00EDa O'Brien-Smith"},
      {"\u0645\u062D\u0645\u062F", "\u0645\u062D\u0645\u062F"},
      // White space at the ends is trimmed before the name is judged, separators included.
      {"\u2028 Dana \u0085", "Dana"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string email = "user" + std::to_string(++n) + "@example.com";
    const auto res = post("/api/auth/register",
                          {{"name", c.sent}, {"email", email}, {"password", "longenough"}});
    ASSERT_EQ(res.status, 201) << res.body;
    const auto user = st->GetUserByEmail(core::Context::background(), email);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->Name, c.stored);
  }
}

TEST_F(StoredTextTest, NameProblemIsTheRuleRegistrationApplies) {
  EXPECT_EQ(nameProblem("root@example.com"), "name must not contain \"@\"");
  EXPECT_EQ(nameProblem("a\u202Eb"), "name contains characters that are not allowed");
  EXPECT_EQ(nameProblem("Zo\u00EB"), std::nullopt);
  EXPECT_EQ(nameProblem("a\xFF"), "name contains characters that are not allowed");
}

// Every endpoint that takes an address refuses, before it keeps or mails anything, each address
// the mail senders refuse; an address it takes, it mails as keyed: trimmed and lower-cased.
TEST_F(StoredTextTest, OnlyAddressesTheMailCanReachAreTaken) {
  const Json invalid = errorReply("invalid_email", "email must be a valid address");
  for (const auto& c : havrel::testing::addressCases()) {
    // The endpoints trim before they judge; the rule's own rows with blanks at the ends are
    // covered below. Invalid UTF-8 cannot travel in a JSON string at all.
    if (c.address.empty() || core::trimSpace(c.address) != c.address ||
        !core::isValidUTF8(c.address)) {
      continue;
    }
    SCOPED_TRACE(core::quoteForError(c.address));
    auto res = post("/api/auth/register/send", {{"email", c.address}});
    if (c.problem == nullptr) {
      EXPECT_EQ(res.status, 200) << res.body;
      ASSERT_FALSE(sender->sent.empty());
      EXPECT_EQ(sender->sent.back().To, std::vector<std::string>{core::toLower(c.address)});
      continue;
    }
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res), invalid);
    res = post("/api/auth/register/verify", {{"email", c.address}, {"code", "123456"}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res), invalid);
    res =
        post("/api/auth/register",
             {{"name", "n"}, {"email", c.address}, {"password", "longenough"}, {"code", "123456"}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json(res), invalid);
  }
  EXPECT_EQ(userCount(), 0);
  EXPECT_EQ(pendingCount(kRegistrationTable),
            static_cast<int64_t>(sender->sent.size()));  // one code per address mailed

  sender->sent.clear();
  ASSERT_EQ(post("/api/auth/register/send", {{"email", " \u2028Mixed.Case@Example.COM\t"}}).status,
            200);
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].To, std::vector<std::string>{"mixed.case@example.com"});
}

TEST_F(StoredTextTest, AnAddressTheMailerRefusesLeavesNoCode) {
  const int64_t before = pendingCount(kRegistrationTable);
  const auto res = post("/api/auth/register/send", {{"email", "a(b)@c"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json(res), errorReply("invalid_email", "email must be a valid address"));
  EXPECT_TRUE(sender->sent.empty());
  EXPECT_EQ(pendingCount(kRegistrationTable), before);
  EXPECT_FALSE(pendingRecord<registrationVerification>(kRegistrationTable, "a(b)@c"));
}

// Issuing a code refuses, for any caller, an address the mail cannot reach (a registered user's
// may have been stored before the rule), and keeps no code for it.
TEST_F(StoredTextTest, IssuingRefusesAnAddressTheMailCannotReach) {
  store::User legacy{.Name = "legacy", .Email = "le(gacy)@example.com", .EmailVerified = false};
  ASSERT_TRUE(st->CreateUser(core::Context::background(), legacy).has_value());
  const auto res = post("/api/auth/register/send", {{"email", "le(gacy)@example.com"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json(res), errorReply("invalid_email", "email must be a valid address"));

  const auto issued = h->enqueueEmailVerification(core::Context::background(), legacy);
  ASSERT_FALSE(issued);
  EXPECT_THAT(issued.error().message(), ::testing::HasSubstr("invalid address"));
  const auto direct = h->issueRegistrationVerification(core::Context::background(), "a(b)@c");
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().message(), ::testing::HasSubstr("invalid address"));
  EXPECT_EQ(pendingCount(kVerificationTable), 0);
  EXPECT_EQ(pendingCount(kRegistrationTable), 0);
  EXPECT_TRUE(sender->sent.empty());
}

TEST_F(StoredTextTest, SubscriptionTextWithHiddenCharactersIsRefused) {
  const store::User alice = seedUser("alice", "alice@example.com");
  const std::string token = sessionFor(alice);
  struct Case {
    const char* member;
    std::string value;
    bool refused;
  };
  const Case cases[] = {
      {"externalId", "ext\u202E1", true},
      {"provider", "pay\u200Bpal", true},
      {"paymentMethod", std::string("card\0", 5), true},
      {"paymentQr", "pay\u202Eme", true},
      // A payment QR code's payload is lines (bank transfers' are); only its breaks are allowed.
      {"paymentQr", "BCD\n002\r\n1\nSCT", false},
      {"paymentQr", "BCD\n\x01", true},
      {"kind", "sub\u2028scription", true},
      {"planId", "PL\u0085AN", true},
      {"status", "\uFEFFactive", true},
      {"planId", "Zo\u00EB \u674E\u96F7 plan", false},
      // Trimmed away before the text is judged and stored.
      {"planId", "plan\u2028", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + core::quoteForError(c.value));
    Json body = {{"externalId", "ext-1"}};
    body[c.member] = c.value;
    const auto res = call("POST", "/api/auth/subscriptions", {{"Authorization", "Bearer " + token}},
                          body.dump());
    if (!c.refused) {
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(json(res)["subscription"][c.member].get<std::string>(), core::trimSpace(c.value));
      continue;
    }
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(
        json(res),
        errorReply("invalid_text",
                   (std::string(c.member) + " contains characters that are not allowed").c_str()));
  }
  const auto stored = st->ListSubscriptionsByUser(core::Context::background(), alice.ID);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);  // the accepted rows all wrote ext-1
  EXPECT_EQ((*stored)[0].PlanID, "plan");

  // The free-form meta map is the client's own and stored as sent.
  const Json body = {{"externalId", "ext-2"}, {"meta", {{"note", "a\u2028b"}}}};
  const auto res =
      call("POST", "/api/auth/subscriptions", {{"Authorization", "Bearer " + token}}, body.dump());
  EXPECT_EQ(res.status, 200) << res.body;
}

}  // namespace
}  // namespace havrel::api
