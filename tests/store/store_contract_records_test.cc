// memoryStore: subscriptions, identities, agents and the blacklist.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/memory_store.h"
#include "store/store_contract_fixture.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

using Strings = std::vector<std::string>;
using nlohmann::json;

class MemoryStoreSubscriptionTest : public MemoryStoreFixture {
 protected:
  Subscription make(std::string externalID) {
    Subscription sub;
    sub.UserID = owner_.ID;
    sub.ExternalID = std::move(externalID);
    sub.Provider = "trial";
    sub.Kind = "trial";
    sub.PlanID = "TRIAL-7D";
    sub.Status = "active";
    return sub;
  }

  // Upserts a subscription that must be accepted and returns the caller's record afterwards.
  Subscription upsert(Subscription sub) {
    const auto written = store_->UpsertSubscription(ctx_, sub);
    EXPECT_TRUE(written.has_value()) << written.error().message();
    return sub;
  }

  std::vector<Subscription> list() {
    const auto subs = store_->ListSubscriptionsByUser(ctx_, owner_.ID);
    EXPECT_TRUE(subs.has_value());
    return subs.value_or(std::vector<Subscription>{});
  }

  User owner_ = create("Owner", "owner@example.com");
};

TEST_F(MemoryStoreSubscriptionTest, CreateTrimsStoresAndWritesBack) {
  Subscription sub;
  sub.UserID = "  " + owner_.ID + "\t";
  sub.ExternalID = " ext-1 ";
  sub.Provider = " paypal ";
  sub.PaymentQRCode = " qr ";
  sub.Kind = " subscription ";
  sub.PlanID = " PRO-1M ";
  sub.Status = " active ";
  sub.Meta = {{"note", "hello"}, {"nested", json{{"a", 1}}}};
  const Subscription written = upsert(sub);

  EXPECT_TRUE(isCanonicalV4(written.ID)) << written.ID;
  EXPECT_EQ(written.UserID, owner_.ID);
  EXPECT_EQ(written.ExternalID, "ext-1");
  EXPECT_EQ(written.Provider, "paypal");
  EXPECT_EQ(written.PaymentMethod, "paypal");
  EXPECT_EQ(written.PaymentQRCode, "qr");
  EXPECT_EQ(written.Kind, "subscription");
  EXPECT_EQ(written.PlanID, "PRO-1M");
  EXPECT_EQ(written.Status, "active");
  EXPECT_EQ(written.Meta, sub.Meta);
  EXPECT_EQ(written.CreatedAt, kStart);
  EXPECT_EQ(written.UpdatedAt, kStart);
  EXPECT_FALSE(written.CancelledAt.has_value());
  EXPECT_EQ(list(), std::vector<Subscription>{written});
  expectConsistent();
}

TEST_F(MemoryStoreSubscriptionTest, EmptyPaymentMethodTakesTheProvider) {
  struct Case {
    const char* externalID;
    const char* provider;
    const char* paymentMethod;
    const char* want;
  };
  const Case cases[] = {
      {"a", " paypal ", "", "paypal"},
      {"b", "trial", " \t", "trial"},
      {"c", "paypal", " card ", "card"},
      {"d", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.externalID);
    Subscription sub = make(c.externalID);
    sub.Provider = c.provider;
    sub.PaymentMethod = c.paymentMethod;
    EXPECT_EQ(upsert(sub).PaymentMethod, c.want);
  }
  const std::vector<Subscription> all = list();
  ASSERT_EQ(all.size(), std::size(cases));
  for (const Subscription& stored : all) {
    SCOPED_TRACE(stored.ExternalID);
    for (const auto& c : cases) {
      if (stored.ExternalID == c.externalID) {
        EXPECT_EQ(stored.PaymentMethod, c.want);
      }
    }
  }
}

TEST_F(MemoryStoreSubscriptionTest, SecondUpsertKeepsIdentityAndReplacesTheRest) {
  Subscription first = make("ext-1");
  first.Meta = {{"startsAt", "2026-01-01"}, {"note", "trial"}};
  first = upsert(first);
  clock_->advance(1h);

  Subscription second;
  second.UserID = owner_.ID;
  second.ExternalID = "ext-1 ";
  second.ID = "caller-id";                          // ignored
  second.CreatedAt = kStart - core::Duration(24h);  // ignored
  second.Provider = "paypal";
  second.Kind = "subscription";
  second.PlanID = "";  // no defaults: stored empty
  second.Status = "past_due";
  second.Meta = {{"invoice", 7}};
  second = upsert(second);

  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, kStart);
  EXPECT_EQ(second.UpdatedAt, kStart + core::Duration(1h));
  EXPECT_EQ(second.Provider, "paypal");
  EXPECT_EQ(second.PaymentMethod, "paypal");
  EXPECT_EQ(second.Kind, "subscription");
  EXPECT_EQ(second.PlanID, "");
  EXPECT_EQ(second.Status, "past_due");
  EXPECT_EQ(second.Meta, (MetaMap{{"invoice", 7}}));  // replaced, not merged
  EXPECT_EQ(list(), std::vector<Subscription>{second});

  // An upsert without meta leaves an empty map.
  Subscription third = make("ext-1");
  EXPECT_TRUE(upsert(third).Meta.empty());
  EXPECT_TRUE(list().at(0).Meta.empty());
}

TEST_F(MemoryStoreSubscriptionTest, UpsertNeverClearsCancelledAt) {
  upsert(make("ext-1"));
  const core::Time cancelled = kStart + core::Duration(2h);
  ASSERT_TRUE(store_->CancelSubscription(ctx_, owner_.ID, "ext-1", cancelled).has_value());

  Subscription again = make("ext-1");  // no CancelledAt
  again.Status = "active";
  again = upsert(again);
  EXPECT_EQ(again.Status, "active");
  EXPECT_EQ(again.CancelledAt, cancelled);
  EXPECT_EQ(list().at(0).CancelledAt, cancelled);

  Subscription moved = make("ext-1");
  moved.CancelledAt = kStart + core::Duration(3h);
  EXPECT_EQ(upsert(moved).CancelledAt, kStart + core::Duration(3h));
}

TEST_F(MemoryStoreSubscriptionTest, UpsertRefusesAndStoresNothing) {
  struct Case {
    const char* what;
    std::string userID;
    const char* externalID;
    const core::Error* want;  // null: "external id is required"
  };
  const Case cases[] = {
      {"empty user id", "", "ext-1", &ErrUserNotFound},
      {"blank user id", " \t", "ext-1", &ErrUserNotFound},
      {"unknown user", "no-such-user", "ext-1", &ErrUserNotFound},
      {"user is checked first", "no-such-user", "", &ErrUserNotFound},
      {"empty external id", owner_.ID, "", nullptr},
      {"blank external id", owner_.ID, "\u00A0 ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Subscription sub = make(c.externalID);
    sub.UserID = c.userID;
    const auto written = store_->UpsertSubscription(ctx_, sub);
    ASSERT_FALSE(written.has_value());
    if (c.want != nullptr) {
      EXPECT_TRUE(core::Is(written.error(), *c.want)) << written.error().message();
    } else {
      EXPECT_EQ(written.error().message(), "external id is required");
    }
    EXPECT_TRUE(list().empty());
    expectConsistent();
  }
}

TEST_F(MemoryStoreSubscriptionTest, ListIsNewestFirst) {
  for (const char* id : {"first", "second", "third"}) {
    upsert(make(id));
    clock_->advance(1min);
  }
  // Updating the oldest does not move it: the order is by creation.
  upsert(make("first"));
  Strings order;
  for (const Subscription& sub : list()) order.push_back(sub.ExternalID);
  EXPECT_EQ(order, (Strings{"third", "second", "first"}));

  const auto padded = store_->ListSubscriptionsByUser(ctx_, " " + owner_.ID + " ");
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->size(), 3u);
}

TEST_F(MemoryStoreSubscriptionTest, ListForUnknownOrBlankUser) {
  const auto unknown = store_->ListSubscriptionsByUser(ctx_, "never-subscribed");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
  for (const char* blank : {"", "  "}) {
    SCOPED_TRACE(blank);
    const auto listed = store_->ListSubscriptionsByUser(ctx_, blank);
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(core::Is(listed.error(), ErrUserNotFound));
  }
}

TEST_F(MemoryStoreSubscriptionTest, CancelMarksAndMovesForward) {
  const Subscription sub = upsert(make("ext-1"));
  clock_->advance(1h);
  const core::Time at = kStart + core::Duration(30min);
  const auto cancelled = store_->CancelSubscription(ctx_, " " + owner_.ID, " ext-1 ", at);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->ID, sub.ID);
  EXPECT_EQ(cancelled->Status, "cancelled");
  EXPECT_EQ(cancelled->CancelledAt, at);
  EXPECT_EQ(cancelled->UpdatedAt, kStart + core::Duration(1h));
  EXPECT_EQ(list(), std::vector<Subscription>{*cancelled});

  clock_->advance(1h);
  const auto again = store_->CancelSubscription(ctx_, owner_.ID, "ext-1", at + core::Duration(1h));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->CancelledAt, at + core::Duration(1h));
  EXPECT_EQ(again->UpdatedAt, kStart + core::Duration(2h));
}

TEST_F(MemoryStoreSubscriptionTest, CancelRefusals) {
  upsert(make("ext-1"));
  const User other = create("Other", "");
  struct Case {
    const char* what;
    std::string userID;
    const char* externalID;
    const core::Error* want;
  };
  const Case cases[] = {
      {"blank user id", " ", "ext-1", &ErrUserNotFound},
      {"user without subscriptions", other.ID, "ext-1", &ErrSubscriptionNotFound},
      {"unknown user", "no-such-user", "ext-1", &ErrSubscriptionNotFound},
      {"external id never stored", owner_.ID, "ext-2", &ErrSubscriptionNotFound},
      {"external id differing in case", owner_.ID, "EXT-1", &ErrSubscriptionNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cancelled = store_->CancelSubscription(ctx_, c.userID, c.externalID, kStart);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(core::Is(cancelled.error(), *c.want)) << cancelled.error().message();
  }
  EXPECT_EQ(list().at(0).Status, "active");
}

TEST_F(MemoryStoreSubscriptionTest, CopiesAreIndependentOfTheStore) {
  Subscription mine = make("ext-1");
  mine.Meta = {{"note", "original"}};
  mine = upsert(mine);
  mine.Meta["note"] = "caller edit";
  mine.Meta["extra"] = true;

  std::vector<Subscription> first = list();
  const std::vector<Subscription> second = list();
  first.at(0).Meta["note"] = "copy edit";
  first.at(0).Meta.erase("note");
  first.at(0).Status = "mutated";

  EXPECT_EQ(second.at(0).Meta, (MetaMap{{"note", "original"}}));
  EXPECT_EQ(list(), second);

  const auto cancelled = store_->CancelSubscription(ctx_, owner_.ID, "ext-1", kStart);
  ASSERT_TRUE(cancelled.has_value());
  Subscription copy = *cancelled;
  copy.Meta.clear();
  copy.CancelledAt.reset();
  EXPECT_EQ(list().at(0).Meta, (MetaMap{{"note", "original"}}));
  EXPECT_EQ(list().at(0).CancelledAt, kStart);
}

using MemoryStoreIdentityTest = MemoryStoreFixture;

Identity makeIdentity(std::string userID, std::string provider, std::string externalID) {
  Identity identity;
  identity.UserID = std::move(userID);
  identity.Provider = std::move(provider);
  identity.ExternalID = std::move(externalID);
  return identity;
}

TEST_F(MemoryStoreIdentityTest, ProviderAndExternalIDAreUniqueExactly) {
  Identity first = makeIdentity("user-1", "google", "123");
  ASSERT_TRUE(store_->CreateIdentity(ctx_, first).has_value());
  EXPECT_TRUE(isCanonicalV4(first.ID)) << first.ID;
  EXPECT_EQ(first.CreatedAt, kStart);
  EXPECT_EQ(first.UpdatedAt, kStart);

  struct Case {
    const char* provider;
    const char* externalID;
    bool exists;
  };
  const Case cases[] = {
      {"google", "123", true},   {"github", "123", false},  {"Google", "123", false},
      {"google", " 123", false}, {"google", "1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.provider << ":" << c.externalID);
    clock_->advance(1s);
    Identity identity = makeIdentity("user-2", c.provider, c.externalID);
    const auto created = store_->CreateIdentity(ctx_, identity);
    // The caller's record is filled in either way.
    EXPECT_TRUE(isCanonicalV4(identity.ID));
    EXPECT_EQ(identity.CreatedAt, clock_->now());
    if (c.exists) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().message(), "identity already exists");
    } else {
      EXPECT_TRUE(created.has_value());
    }
  }
  expectConsistent();
}

TEST_F(MemoryStoreIdentityTest, PairsThatJoinToTheSameTextAreDistinct) {
  // Each row joins to one text with ":" between provider and external id: "a:b:c", "x::y", ":p:q".
  const std::pair<const char*, const char*> pairs[] = {
      {"a:b", "c"}, {"a", "b:c"}, {"x:", "y"}, {"x", ":y"}, {"", "p:q"}, {":p", "q"},
  };
  for (const auto& [provider, externalID] : pairs) {
    SCOPED_TRACE(testing::Message() << provider << " / " << externalID);
    Identity identity = makeIdentity("user-1", provider, externalID);
    const auto created = store_->CreateIdentity(ctx_, identity);
    EXPECT_TRUE(created.has_value()) << created.error().message();
  }
  for (const auto& [provider, externalID] : pairs) {
    SCOPED_TRACE(testing::Message() << provider << " / " << externalID << " again");
    Identity identity = makeIdentity("user-2", provider, externalID);
    const auto created = store_->CreateIdentity(ctx_, identity);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), "identity already exists");
  }
  expectConsistent();
}

TEST_F(MemoryStoreIdentityTest, CallerGivenIDAndTimesAreKept) {
  const core::Time created = kStart - core::Duration(1h);
  Identity identity = makeIdentity("user-1", "github", "9");
  identity.ID = "mine";
  identity.CreatedAt = created;
  ASSERT_TRUE(store_->CreateIdentity(ctx_, identity).has_value());
  EXPECT_EQ(identity.ID, "mine");
  EXPECT_EQ(identity.CreatedAt, created);
  EXPECT_EQ(identity.UpdatedAt, kStart);
}

class MemoryStoreAgentTest : public MemoryStoreFixture {
 protected:
  void upsert(std::string id, std::optional<core::Time> heartbeat) {
    Agent agent;
    agent.ID = std::move(id);
    agent.LastHeartbeat = heartbeat;
    ASSERT_TRUE(store_->UpsertAgent(ctx_, agent).has_value());
  }
  Strings ids() {
    Strings out;
    const auto agents = store_->ListAgents(ctx_);
    EXPECT_TRUE(agents.has_value());
    for (const Agent& agent : agents.value_or(std::vector<Agent>{})) out.push_back(agent.ID);
    return out;
  }
};

TEST_F(MemoryStoreAgentTest, UpsertCreatesThenReplacesAndKeepsCreatedAt) {
  Agent agent;
  agent.ID = "node-1";
  agent.Name = "Frankfurt";
  agent.Groups = {"User"};
  agent.Healthy = true;
  agent.LastHeartbeat = kStart;
  agent.ClientsCount = 3;
  agent.SyncRevision = "r1";
  agent.CreatedAt = kStart - core::Duration(99h);  // the store's value wins
  ASSERT_TRUE(store_->UpsertAgent(ctx_, agent).has_value());
  EXPECT_EQ(agent.CreatedAt, kStart);
  EXPECT_EQ(agent.UpdatedAt, kStart);
  EXPECT_EQ(store_->GetAgent(ctx_, "node-1"), agent);

  clock_->advance(5min);
  Agent update;  // every field the caller may set, cleared but for these
  update.ID = "node-1";
  update.Name = "FRA";
  update.ClientsCount = 7;
  Agent want = update;
  want.CreatedAt = kStart;
  want.UpdatedAt = kStart + core::Duration(5min);
  ASSERT_TRUE(store_->UpsertAgent(ctx_, update).has_value());
  EXPECT_EQ(update, want);
  EXPECT_EQ(store_->GetAgent(ctx_, "node-1"), want);
}

TEST_F(MemoryStoreAgentTest, GetListAndDelete) {
  const auto none = store_->ListAgents(ctx_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  for (const char* id : {"b", "a", "c", "B", "\u00E9", ""}) upsert(id, kStart);
  EXPECT_EQ(ids(), (Strings{"", "B", "a", "b", "c", "\u00E9"}));  // byte order
  EXPECT_TRUE(store_->GetAgent(ctx_, "").has_value());            // the empty id is an id

  const auto missing = store_->GetAgent(ctx_, "A");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "agent not found");

  EXPECT_TRUE(store_->DeleteAgent(ctx_, "b").has_value());
  EXPECT_TRUE(store_->DeleteAgent(ctx_, "no-such-agent").has_value());
  EXPECT_EQ(ids(), (Strings{"", "B", "a", "c", "\u00E9"}));
}

TEST_F(MemoryStoreAgentTest, DeleteStaleAgentsKeepsAHeartbeatExactlyAtTheCutoff) {
  const core::Time cutoff = kStart - core::Duration(1h);
  upsert("never", std::nullopt);
  upsert("two-hours", kStart - core::Duration(2h));
  upsert("just-before-cutoff", cutoff - core::Duration(1ns));
  upsert("at-cutoff", cutoff);
  upsert("ten-minutes", kStart - core::Duration(10min));
  upsert("future", kStart + core::Duration(1h));

  EXPECT_EQ(store_->DeleteStaleAgents(ctx_, 1h), 3);
  EXPECT_EQ(ids(), (Strings{"at-cutoff", "future", "ten-minutes"}));
  EXPECT_EQ(store_->DeleteStaleAgents(ctx_, 1h), 0);

  clock_->advance(1ns);
  EXPECT_EQ(store_->DeleteStaleAgents(ctx_, 1h), 1);
  EXPECT_EQ(ids(), (Strings{"future", "ten-minutes"}));
}

TEST_F(MemoryStoreAgentTest, CopiesAreIndependentOfTheStore) {
  Agent agent;
  agent.ID = "node-1";
  agent.Groups = {"User"};
  ASSERT_TRUE(store_->UpsertAgent(ctx_, agent).has_value());
  agent.Groups.push_back("caller");
  Agent copy = store_->GetAgent(ctx_, "node-1").value();
  copy.Groups.push_back("copy");
  std::vector<Agent> listed = store_->ListAgents(ctx_).value();
  listed.at(0).Groups.clear();
  EXPECT_EQ(store_->GetAgent(ctx_, "node-1").value().Groups, Strings{"User"});
}

TEST(MemoryStoreBlacklistTest, BlocksAddressesWhateverTheirCaseAndBlanks) {
  const auto store = NewMemoryStore();
  const auto ctx = core::Context::background();
  for (const char* email : {" Spam@Example.COM ", "other@example.com", "spam@example.com", "  "}) {
    EXPECT_TRUE(store->AddToBlacklist(ctx, email).has_value()) << email;
  }
  EXPECT_EQ(store->ListBlacklist(ctx),
            (std::vector<std::string>{"other@example.com", "spam@example.com"}));
  const struct {
    const char* email;
    bool blocked;
  } checks[] = {{"spam@example.com", true},
                {"  SPAM@example.com\t", true},
                {"spam@example.org", false},
                {"", false},
                {"   ", false}};
  for (const auto& c : checks) EXPECT_EQ(store->IsBlacklisted(ctx, c.email), c.blocked) << c.email;

  EXPECT_TRUE(store->RemoveFromBlacklist(ctx, "SPAM@EXAMPLE.COM ").has_value());
  EXPECT_TRUE(store->RemoveFromBlacklist(ctx, "never@example.com").has_value());
  EXPECT_EQ(store->IsBlacklisted(ctx, "spam@example.com"), false);
  EXPECT_EQ(store->ListBlacklist(ctx), (std::vector<std::string>{"other@example.com"}));
}

}  // namespace
}  // namespace havrel::store
