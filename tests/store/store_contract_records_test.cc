// The Store contract, subscriptions, identities, agents and the blacklist: every test runs against
// each Store implementation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/store_contract_fixture.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

using Strings = std::vector<std::string>;
using nlohmann::json;

// Subscriptions of one user, created before each test.
template <class Factory>
class StoreContractSubscriptionTest : public StoreContractTest<Factory> {
 protected:
  // The early return in the base SetUp, by GTEST_SKIP or a failed ASSERT, ends only that function,
  // not this one. The check after the base call is therefore needed: without it, create would go
  // through a null store_.
  void SetUp() override {
    StoreContractTest<Factory>::SetUp();
    // A skipped base (no PostgreSQL server) leaves no store to write to.
    if (this->HasFatalFailure() || this->IsSkipped()) return;
    // The owner has to be in the store before a subscription is written, because an upsert for an
    // unknown user is refused with ErrUserNotFound. The ID used later is the one the store wrote
    // into the record that create returns.
    owner_ = this->create("Owner", "owner@example.com");
  }

  // Builds the record in memory only. PaymentMethod, Meta and CancelledAt stay unset, so tests
  // that start from here also exercise what the store does with absent values; a test overrides
  // the fields it is about before passing the record to upsert.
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
    // The store writes its results into `sub`, which is this function's own copy. The caller's
    // argument stays as it was, so a test can compare what it sent with what came back.
    const auto written = this->store_->UpsertSubscription(this->ctx_, sub);
    EXPECT_TRUE(written.has_value()) << written.error().message();
    return sub;
  }

  std::vector<Subscription> list() {
    // ASSERT macros need a void function, so a failure is recorded with EXPECT and value_or
    // supplies an empty list instead of reading a value that is not there.
    const auto subs = this->store_->ListSubscriptionsByUser(this->ctx_, owner_.ID);
    EXPECT_TRUE(subs.has_value());
    return subs.value_or(std::vector<Subscription>{});
  }

  User owner_;
};
TYPED_TEST_SUITE(StoreContractSubscriptionTest, StoreTypes, StoreTypeNames);

TYPED_TEST(StoreContractSubscriptionTest, CreateTrimsStoresAndWritesBack) {
  Subscription sub;
  // The owner must be found although the ID is padded, so trimming has to happen before the user
  // look-up and not just before the write.
  sub.UserID = "  " + this->owner_.ID + "\t";
  sub.ExternalID = " ext-1 ";
  sub.Provider = " paypal ";
  sub.PaymentQRCode = " qr ";
  sub.Kind = " subscription ";
  sub.PlanID = " PRO-1M ";
  sub.Status = " active ";
  // A nested object is included so that the meta must come back as structured JSON and not merely
  // as flat strings.
  sub.Meta = {{"note", "hello"}, {"nested", json{{"a", 1}}}};
  const Subscription written = this->upsert(sub);

  EXPECT_TRUE(isCanonicalV4(written.ID)) << written.ID;
  EXPECT_EQ(written.UserID, this->owner_.ID);
  EXPECT_EQ(written.ExternalID, "ext-1");
  EXPECT_EQ(written.Provider, "paypal");
  // PaymentMethod was not set above. It takes the provider after trimming, hence "paypal" and not
  // " paypal ".
  EXPECT_EQ(written.PaymentMethod, "paypal");
  EXPECT_EQ(written.PaymentQRCode, "qr");
  EXPECT_EQ(written.Kind, "subscription");
  EXPECT_EQ(written.PlanID, "PRO-1M");
  EXPECT_EQ(written.Status, "active");
  EXPECT_EQ(written.Meta, sub.Meta);
  // Nothing has advanced the manual clock, so both times are exactly its starting value.
  EXPECT_EQ(written.CreatedAt, kStart);
  EXPECT_EQ(written.UpdatedAt, kStart);
  EXPECT_FALSE(written.CancelledAt.has_value());
  // Comparing whole records ties the two results together: what the store wrote back to the caller
  // is also what a later read returns.
  EXPECT_EQ(this->list(), std::vector<Subscription>{written});
  this->expectConsistent();
}

TYPED_TEST(StoreContractSubscriptionTest, EmptyPaymentMethodTakesTheProvider) {
  struct Case {
    const char* externalID;
    const char* provider;
    const char* paymentMethod;
    const char* want;
  };
  // Row b shows that the method is trimmed before it is tested for being empty: " \t" becomes ""
  // and the provider "trial" is used. Row c keeps its own method, trimmed, and row d stays empty
  // because there is no provider to take.
  const Case cases[] = {
      {"a", " paypal ", "", "paypal"},
      {"b", "trial", " \t", "trial"},
      {"c", "paypal", " card ", "card"},
      {"d", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.externalID);
    Subscription sub = this->make(c.externalID);
    sub.Provider = c.provider;
    sub.PaymentMethod = c.paymentMethod;
    EXPECT_EQ(this->upsert(sub).PaymentMethod, c.want);
  }
  // A second pass reads the records back, since a correct write-back alone does not show that the
  // default was stored too.
  const std::vector<Subscription> all = this->list();
  ASSERT_EQ(all.size(), std::size(cases));
  for (const Subscription& stored : all) {
    SCOPED_TRACE(stored.ExternalID);
    // Rows are matched by external ID, not by position: the clock did not move between the
    // upserts, so the creation times are equal and give no order to rely on.
    for (const auto& c : cases) {
      if (stored.ExternalID == c.externalID) {
        EXPECT_EQ(stored.PaymentMethod, c.want);
      }
    }
  }
}

TYPED_TEST(StoreContractSubscriptionTest, SecondUpsertKeepsIdentityAndReplacesTheRest) {
  Subscription first = this->make("ext-1");
  first.Meta = {{"startsAt", "2026-01-01"}, {"note", "trial"}};
  first = this->upsert(first);
  // Moves the clock so that a kept CreatedAt (kStart) and a renewed UpdatedAt (kStart plus one
  // hour) can be told apart.
  this->clock_->advance(1h);

  Subscription second;
  second.UserID = this->owner_.ID;
  // The trailing blank must be trimmed before the existing record is looked up; otherwise this
  // would become a second subscription and the one-element list below would not match.
  second.ExternalID = "ext-1 ";
  second.ID = "caller-id";                          // ignored
  second.CreatedAt = kStart - core::Duration(24h);  // ignored
  second.Provider = "paypal";
  second.Kind = "subscription";
  second.PlanID = "";  // no defaults: stored empty
  second.Status = "past_due";
  second.Meta = {{"invoice", 7}};
  second = this->upsert(second);

  // Owner and external ID select the record. Its ID and CreatedAt survive from the first write,
  // whatever the caller put in those fields.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, kStart);
  EXPECT_EQ(second.UpdatedAt, kStart + core::Duration(1h));
  EXPECT_EQ(second.Provider, "paypal");
  EXPECT_EQ(second.PaymentMethod, "paypal");
  EXPECT_EQ(second.Kind, "subscription");
  EXPECT_EQ(second.PlanID, "");
  EXPECT_EQ(second.Status, "past_due");
  EXPECT_EQ(second.Meta, (MetaMap{{"invoice", 7}}));  // replaced, not merged
  EXPECT_EQ(this->list(), std::vector<Subscription>{second});

  // An upsert without meta leaves an empty map.
  Subscription third = this->make("ext-1");
  EXPECT_TRUE(this->upsert(third).Meta.empty());
  EXPECT_TRUE(this->list().at(0).Meta.empty());
}

TYPED_TEST(StoreContractSubscriptionTest, UpsertNeverClearsCancelledAt) {
  this->upsert(this->make("ext-1"));
  const core::Time cancelled = kStart + core::Duration(2h);
  // Cancelling is the first of two ways to set CancelledAt; the upsert with a value of its own, at
  // the end of this test, is the other.
  ASSERT_TRUE(this->store_->CancelSubscription(this->ctx_, this->owner_.ID, "ext-1", cancelled)
                  .has_value());

  Subscription again = this->make("ext-1");  // no CancelledAt
  again.Status = "active";
  again = this->upsert(again);
  // Status and CancelledAt are independent in an upsert: the status returns to "active" while the
  // cancellation time stays, so an active subscription may carry one.
  EXPECT_EQ(again.Status, "active");
  EXPECT_EQ(again.CancelledAt, cancelled);
  EXPECT_EQ(this->list().at(0).CancelledAt, cancelled);

  // An absent CancelledAt keeps the stored value, but a given one replaces it: here two hours
  // after kStart becomes three.
  Subscription moved = this->make("ext-1");
  moved.CancelledAt = kStart + core::Duration(3h);
  EXPECT_EQ(this->upsert(moved).CancelledAt, kStart + core::Duration(3h));
}

TYPED_TEST(StoreContractSubscriptionTest, UpsertRefusesAndStoresNothing) {
  struct Case {
    const char* what;
    std::string userID;
    const char* externalID;
    // Points at the error to look for with core::Is. The missing external ID is recognised by its
    // message text instead, which makes that text part of the contract.
    const core::Error* want;  // null: "external id is required"
  };
  // The fourth row has both faults at once and expects the user error, which fixes the order of
  // the checks. The last row uses a no-break space (U+00A0), so trimming must cover more than
  // ASCII blanks.
  const Case cases[] = {
      {"empty user id", "", "ext-1", &ErrUserNotFound},
      {"blank user id", " \t", "ext-1", &ErrUserNotFound},
      {"unknown user", "no-such-user", "ext-1", &ErrUserNotFound},
      {"user is checked first", "no-such-user", "", &ErrUserNotFound},
      {"empty external id", this->owner_.ID, "", nullptr},
      {"blank external id", this->owner_.ID, "\u00A0 ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Subscription sub = this->make(c.externalID);
    sub.UserID = c.userID;
    const auto written = this->store_->UpsertSubscription(this->ctx_, sub);
    // This must stop the test on failure, because error() may be read only when the result holds
    // no value.
    ASSERT_FALSE(written.has_value());
    if (c.want != nullptr) {
      EXPECT_TRUE(core::Is(written.error(), *c.want)) << written.error().message();
    } else {
      EXPECT_EQ(written.error().message(), "external id is required");
    }
    EXPECT_TRUE(this->list().empty());
    this->expectConsistent();
  }
}

TYPED_TEST(StoreContractSubscriptionTest, ListIsNewestFirst) {
  // The three records are created at zero, one and two minutes after kStart, so newest first is a
  // definite order with no ties.
  for (const char* id : {"first", "second", "third"}) {
    this->upsert(this->make(id));
    this->clock_->advance(1min);
  }
  // Updating the oldest does not move it: the order is by creation.
  this->upsert(this->make("first"));
  // By now "first" has the latest UpdatedAt, three minutes after kStart, and would lead the list
  // if the order were by update.
  Strings order;
  for (const Subscription& sub : this->list()) order.push_back(sub.ExternalID);
  EXPECT_EQ(order, (Strings{"third", "second", "first"}));

  // The listing trims the user ID just as the upsert does, so the padded ID leads to the same
  // three records.
  const auto padded =
      this->store_->ListSubscriptionsByUser(this->ctx_, " " + this->owner_.ID + " ");
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->size(), 3u);
}

TYPED_TEST(StoreContractSubscriptionTest, ListForUnknownOrBlankUser) {
  // Listing does not require the user to exist: an unknown ID gives an empty list and no error.
  // Only a blank ID is refused, unlike the upsert, which refuses both.
  const auto unknown = this->store_->ListSubscriptionsByUser(this->ctx_, "never-subscribed");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
  for (const char* blank : {"", "  "}) {
    SCOPED_TRACE(blank);
    const auto listed = this->store_->ListSubscriptionsByUser(this->ctx_, blank);
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(core::Is(listed.error(), ErrUserNotFound));
  }
}

TYPED_TEST(StoreContractSubscriptionTest, CancelMarksAndMovesForward) {
  const Subscription sub = this->upsert(this->make("ext-1"));
  this->clock_->advance(1h);
  // The cancellation time lies half an hour behind the clock, which separates the two sources:
  // CancelledAt comes from the argument and UpdatedAt from the store's clock.
  const core::Time at = kStart + core::Duration(30min);
  const auto cancelled =
      this->store_->CancelSubscription(this->ctx_, " " + this->owner_.ID, " ext-1 ", at);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->ID, sub.ID);
  EXPECT_EQ(cancelled->Status, "cancelled");
  EXPECT_EQ(cancelled->CancelledAt, at);
  EXPECT_EQ(cancelled->UpdatedAt, kStart + core::Duration(1h));
  // The returned record must equal the stored one, and the list must still hold a single record:
  // cancelling marks the subscription and does not remove it.
  EXPECT_EQ(this->list(), std::vector<Subscription>{*cancelled});

  this->clock_->advance(1h);
  // Cancelling again is accepted and moves the time from 30 to 90 minutes after kStart, while
  // UpdatedAt follows the clock to two hours.
  const auto again = this->store_->CancelSubscription(this->ctx_, this->owner_.ID, "ext-1",
                                                      at + core::Duration(1h));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->CancelledAt, at + core::Duration(1h));
  EXPECT_EQ(again->UpdatedAt, kStart + core::Duration(2h));
}

TYPED_TEST(StoreContractSubscriptionTest, CancelRefusals) {
  this->upsert(this->make("ext-1"));
  // This user exists but has no subscriptions, so its row can be compared with the one for a user
  // that does not exist.
  const User other = this->create("Other", "");
  struct Case {
    const char* what;
    std::string userID;
    const char* externalID;
    const core::Error* want;
  };
  // Unlike the upsert, cancelling answers an unknown user with ErrSubscriptionNotFound, the same
  // as for a known user without a match. Only a blank user ID gives ErrUserNotFound. The last row
  // shows that external IDs are matched with their case.
  const Case cases[] = {
      {"blank user id", " ", "ext-1", &ErrUserNotFound},
      {"user without subscriptions", other.ID, "ext-1", &ErrSubscriptionNotFound},
      {"unknown user", "no-such-user", "ext-1", &ErrSubscriptionNotFound},
      {"external id never stored", this->owner_.ID, "ext-2", &ErrSubscriptionNotFound},
      {"external id differing in case", this->owner_.ID, "EXT-1", &ErrSubscriptionNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cancelled =
        this->store_->CancelSubscription(this->ctx_, c.userID, c.externalID, kStart);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(core::Is(cancelled.error(), *c.want)) << cancelled.error().message();
  }
  EXPECT_EQ(this->list().at(0).Status, "active");
}

TYPED_TEST(StoreContractSubscriptionTest, CopiesAreIndependentOfTheStore) {
  Subscription mine = this->make("ext-1");
  mine.Meta = {{"note", "original"}};
  mine = this->upsert(mine);
  // These edits come after the write. They would appear in the lists below if the store shared the
  // caller's map.
  mine.Meta["note"] = "caller edit";
  mine.Meta["extra"] = true;

  std::vector<Subscription> first = this->list();
  // Taken before `first` is edited, so it serves both as a second independent copy and as the
  // expected content of the store afterwards.
  const std::vector<Subscription> second = this->list();
  first.at(0).Meta["note"] = "copy edit";
  first.at(0).Meta.erase("note");
  first.at(0).Status = "mutated";

  EXPECT_EQ(second.at(0).Meta, (MetaMap{{"note", "original"}}));
  EXPECT_EQ(this->list(), second);

  const auto cancelled =
      this->store_->CancelSubscription(this->ctx_, this->owner_.ID, "ext-1", kStart);
  ASSERT_TRUE(cancelled.has_value());
  // The record returned by a cancel is a copy as well: clearing its meta and time must leave the
  // stored ones in place.
  Subscription copy = *cancelled;
  copy.Meta.clear();
  copy.CancelledAt.reset();
  EXPECT_EQ(this->list().at(0).Meta, (MetaMap{{"note", "original"}}));
  EXPECT_EQ(this->list().at(0).CancelledAt, kStart);
}

// Needs no user set up: the identity tests use IDs such as "user-1" that were never created, and
// the store accepts them.
template <class Factory>
class StoreContractIdentityTest : public StoreContractTest<Factory> {};
TYPED_TEST_SUITE(StoreContractIdentityTest, StoreTypes, StoreTypeNames);

// Leaves the ID and times unset so that the store fills them in; a test that wants its own values
// sets them afterwards.
Identity makeIdentity(std::string userID, std::string provider, std::string externalID) {
  Identity identity;
  identity.UserID = std::move(userID);
  identity.Provider = std::move(provider);
  identity.ExternalID = std::move(externalID);
  return identity;
}

TYPED_TEST(StoreContractIdentityTest, ProviderAndExternalIDAreUniqueExactly) {
  Identity first = makeIdentity("user-1", "google", "123");
  ASSERT_TRUE(this->store_->CreateIdentity(this->ctx_, first).has_value());
  EXPECT_TRUE(isCanonicalV4(first.ID)) << first.ID;
  EXPECT_EQ(first.CreatedAt, kStart);
  EXPECT_EQ(first.UpdatedAt, kStart);

  struct Case {
    const char* provider;
    const char* externalID;
    bool exists;
  };
  // Identities are compared byte for byte, without the trimming that subscriptions get: "Google"
  // differs from "google", and " 123" from "123". Only the identical pair is refused, although it
  // comes from another user.
  const Case cases[] = {
      {"google", "123", true},   {"github", "123", false},  {"Google", "123", false},
      {"google", " 123", false}, {"google", "1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.provider << ":" << c.externalID);
    // A new time for each row shows that CreatedAt was filled in by this very attempt, including
    // the refused one in the first row.
    this->clock_->advance(1s);
    Identity identity = makeIdentity("user-2", c.provider, c.externalID);
    const auto created = this->store_->CreateIdentity(this->ctx_, identity);
    // The caller's record is filled in either way.
    EXPECT_TRUE(isCanonicalV4(identity.ID));
    EXPECT_EQ(identity.CreatedAt, this->clock_->now());
    if (c.exists) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().message(), "identity already exists");
    } else {
      EXPECT_TRUE(created.has_value());
    }
  }
  this->expectConsistent();
}

TYPED_TEST(StoreContractIdentityTest, PairsThatJoinToTheSameTextAreDistinct) {
  // Each row joins to one text with ":" between provider and external id: "a:b:c", "x::y", ":p:q".
  const std::pair<const char*, const char*> pairs[] = {
      {"a:b", "c"}, {"a", "b:c"}, {"x:", "y"}, {"x", ":y"}, {"", "p:q"}, {":p", "q"},
  };
  // All six must be accepted. A store that used the joined text as its key would refuse the second
  // row of each couple, for example "a" with "b:c" after "a:b" with "c".
  for (const auto& [provider, externalID] : pairs) {
    SCOPED_TRACE(::testing::Message() << provider << " / " << externalID);
    Identity identity = makeIdentity("user-1", provider, externalID);
    const auto created = this->store_->CreateIdentity(this->ctx_, identity);
    EXPECT_TRUE(created.has_value()) << created.error().message();
  }
  // The second pass proves that each pair was really stored under its own key: repeating it is
  // refused, even for a different user.
  for (const auto& [provider, externalID] : pairs) {
    SCOPED_TRACE(::testing::Message() << provider << " / " << externalID << " again");
    Identity identity = makeIdentity("user-2", provider, externalID);
    const auto created = this->store_->CreateIdentity(this->ctx_, identity);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), "identity already exists");
  }
  this->expectConsistent();
}

TYPED_TEST(StoreContractIdentityTest, CallerGivenIDAndTimesAreKept) {
  const core::Time created = kStart - core::Duration(1h);
  Identity identity = makeIdentity("user-1", "github", "9");
  identity.ID = "mine";
  identity.CreatedAt = created;
  ASSERT_TRUE(this->store_->CreateIdentity(this->ctx_, identity).has_value());
  EXPECT_EQ(identity.ID, "mine");
  EXPECT_EQ(identity.CreatedAt, created);
  // Only the ID and CreatedAt are taken from the caller. UpdatedAt is the store's clock, so here
  // it is one hour later than the creation.
  EXPECT_EQ(identity.UpdatedAt, kStart);
}

template <class Factory>
class StoreContractAgentTest : public StoreContractTest<Factory> {
 protected:
  // Returns void because ASSERT_TRUE needs that; a failure ends this helper only, and the calling
  // test goes on.
  void upsert(std::string id, std::optional<core::Time> heartbeat) {
    Agent agent;
    agent.ID = std::move(id);
    agent.LastHeartbeat = heartbeat;
    ASSERT_TRUE(this->store_->UpsertAgent(this->ctx_, agent).has_value());
  }
  // Keeps the order in which the store lists the agents, so comparisons with this result check the
  // order as well as the content.
  Strings ids() {
    Strings out;
    const auto agents = this->store_->ListAgents(this->ctx_);
    EXPECT_TRUE(agents.has_value());
    for (const Agent& agent : agents.value_or(std::vector<Agent>{})) out.push_back(agent.ID);
    return out;
  }
};
TYPED_TEST_SUITE(StoreContractAgentTest, StoreTypes, StoreTypeNames);

TYPED_TEST(StoreContractAgentTest, UpsertCreatesThenReplacesAndKeepsCreatedAt) {
  Agent agent;
  agent.ID = "node-1";
  agent.Name = "Frankfurt";
  agent.Groups = {"User"};
  agent.Healthy = true;
  agent.LastHeartbeat = kStart;
  agent.ClientsCount = 3;
  agent.SyncRevision = "r1";
  agent.CreatedAt = kStart - core::Duration(99h);  // the store's value wins
  ASSERT_TRUE(this->store_->UpsertAgent(this->ctx_, agent).has_value());
  EXPECT_EQ(agent.CreatedAt, kStart);
  EXPECT_EQ(agent.UpdatedAt, kStart);
  // An expected result equals a plain value only when it holds one, so this line checks both
  // success and content.
  EXPECT_EQ(this->store_->GetAgent(this->ctx_, "node-1"), agent);

  this->clock_->advance(5min);
  Agent update;  // every field the caller may set, cleared but for these
  update.ID = "node-1";
  update.Name = "FRA";
  update.ClientsCount = 7;
  // Copied before the call, so Groups, Healthy, LastHeartbeat and SyncRevision are expected at
  // their defaults. A store that merged the update into the old record would keep "User" or "r1"
  // and fail.
  Agent want = update;
  want.CreatedAt = kStart;
  want.UpdatedAt = kStart + core::Duration(5min);
  ASSERT_TRUE(this->store_->UpsertAgent(this->ctx_, update).has_value());
  EXPECT_EQ(update, want);
  EXPECT_EQ(this->store_->GetAgent(this->ctx_, "node-1"), want);
}

TYPED_TEST(StoreContractAgentTest, GetListAndDelete) {
  const auto none = this->store_->ListAgents(this->ctx_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Added out of order on purpose. In byte order "B" (0x42) comes before "a" (0x61), and the UTF-8
  // form of U+00E9 starts with 0xC3 and comes last; a language-aware or case-insensitive sort
  // would give another order.
  for (const char* id : {"b", "a", "c", "B", "\u00E9", ""}) this->upsert(id, kStart);
  EXPECT_EQ(this->ids(), (Strings{"", "B", "a", "b", "c", "\u00E9"}));  // byte order
  EXPECT_TRUE(this->store_->GetAgent(this->ctx_, "").has_value());      // the empty id is an id

  // Both "a" and "B" exist, so this fails to find anything only if IDs are matched with their
  // case.
  const auto missing = this->store_->GetAgent(this->ctx_, "A");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "agent not found");

  EXPECT_TRUE(this->store_->DeleteAgent(this->ctx_, "b").has_value());
  // Deleting an agent that is not there counts as success, so a delete can be repeated without a
  // special case.
  EXPECT_TRUE(this->store_->DeleteAgent(this->ctx_, "no-such-agent").has_value());
  EXPECT_EQ(this->ids(), (Strings{"", "B", "a", "c", "\u00E9"}));
}

TYPED_TEST(StoreContractAgentTest, DeleteStaleAgentsKeepsAHeartbeatExactlyAtTheCutoff) {
  // The same instant the store has to work out for a maximum age of one hour while the clock
  // stands at kStart.
  const core::Time cutoff = kStart - core::Duration(1h);
  this->upsert("never", std::nullopt);
  this->upsert("two-hours", kStart - core::Duration(2h));
  this->upsert("just-before-cutoff", cutoff - core::Duration(1ns));
  this->upsert("at-cutoff", cutoff);
  this->upsert("ten-minutes", kStart - core::Duration(10min));
  this->upsert("future", kStart + core::Duration(1h));

  // The three removed are the agent without a heartbeat, the one two hours old and the one a
  // nanosecond before the cutoff. The comparison is strict, so "at-cutoff" stays, and it has to be
  // exact to the nanosecond.
  EXPECT_EQ(this->store_->DeleteStaleAgents(this->ctx_, 1h), 3);
  EXPECT_EQ(this->ids(), (Strings{"at-cutoff", "future", "ten-minutes"}));
  EXPECT_EQ(this->store_->DeleteStaleAgents(this->ctx_, 1h), 0);

  // One nanosecond is enough to move the cutoff past the heartbeat of "at-cutoff", which is now
  // the single stale agent.
  this->clock_->advance(1ns);
  EXPECT_EQ(this->store_->DeleteStaleAgents(this->ctx_, 1h), 1);
  EXPECT_EQ(this->ids(), (Strings{"future", "ten-minutes"}));
}

TYPED_TEST(StoreContractAgentTest, CopiesAreIndependentOfTheStore) {
  Agent agent;
  agent.ID = "node-1";
  agent.Groups = {"User"};
  ASSERT_TRUE(this->store_->UpsertAgent(this->ctx_, agent).has_value());
  agent.Groups.push_back("caller");
  Agent copy = this->store_->GetAgent(this->ctx_, "node-1").value();
  copy.Groups.push_back("copy");
  std::vector<Agent> listed = this->store_->ListAgents(this->ctx_).value();
  listed.at(0).Groups.clear();
  // Groups is read afresh after three edits: to the caller's record, to a fetched copy and to a
  // listed copy. None of them may reach the stored list.
  EXPECT_EQ(this->store_->GetAgent(this->ctx_, "node-1").value().Groups, Strings{"User"});
}

template <class Factory>
class StoreContractBlacklistTest : public StoreContractTest<Factory> {};
TYPED_TEST_SUITE(StoreContractBlacklistTest, StoreTypes, StoreTypeNames);

TYPED_TEST(StoreContractBlacklistTest, BlocksAddressesWhateverTheirCaseAndBlanks) {
  Store& store = *this->store_;
  const core::Context& ctx = this->ctx_;
  // Four accepted calls leave two entries: the first and third normalise to the same address, and
  // the blank one succeeds without storing anything. The list is sorted, since "other" comes first
  // although it was added second.
  for (const char* email : {" Spam@Example.COM ", "other@example.com", "spam@example.com", "  "}) {
    EXPECT_TRUE(store.AddToBlacklist(ctx, email).has_value()) << email;
  }
  EXPECT_EQ(store.ListBlacklist(ctx),
            (std::vector<std::string>{"other@example.com", "spam@example.com"}));
  const struct {
    const char* email;
    bool blocked;
  } checks[] = {{"spam@example.com", true},
                {"  SPAM@example.com\t", true},
                {"spam@example.org", false},
                {"", false},
                {"   ", false}};
  // The result of IsBlacklisted equals a bool only if the call succeeded, so an error would fail
  // the rows that expect false too. Blank addresses are simply not blocked.
  for (const auto& c : checks) EXPECT_EQ(store.IsBlacklisted(ctx, c.email), c.blocked) << c.email;

  // Removal normalises the address as adding does, so another spelling removes the entry, and
  // removing an address that was never listed succeeds.
  EXPECT_TRUE(store.RemoveFromBlacklist(ctx, "SPAM@EXAMPLE.COM ").has_value());
  EXPECT_TRUE(store.RemoveFromBlacklist(ctx, "never@example.com").has_value());
  EXPECT_EQ(store.IsBlacklisted(ctx, "spam@example.com"), false);
  EXPECT_EQ(store.ListBlacklist(ctx), (std::vector<std::string>{"other@example.com"}));
}

}  // namespace
}  // namespace havrel::store
