// The PendingTables contract, the caps of one owner and one client: run against every
// implementation, with racing writers on two instances.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "shared_state_fixture.h"

namespace havrel::store {
namespace {

using namespace std::chrono_literals;

template <class Factory>
class PendingOwnerCapsTest : public SharedStateTest<Factory, PendingTables> {
 protected:
  static PendingUpdate putRecord(PendingRecord record) {
    return [record = std::move(record)](std::optional<PendingRecord>& r) -> Result<PendingAction> {
      r = record;
      return PendingAction::kPut;
    };
  }
  PendingRecord owned(std::string owner, std::string client, core::Duration ttl = 1h) {
    return PendingRecord{.value = "v",
                         .owner = std::move(owner),
                         .expiresAt = this->clock_->now() + ttl,
                         .client = std::move(client)};
  }
  // The keys of `universe` under which `table` holds a live record.
  std::set<std::string> held(std::string_view table, const std::vector<std::string>& universe) {
    std::set<std::string> out;
    for (const std::string& key : universe) {
      auto got = this->state_->Get(this->ctx_, table, key);
      EXPECT_TRUE(got.has_value()) << got.error().message();
      if (got && *got) out.insert(key);
    }
    return out;
  }
};

using PendingCapTypes = ::testing::Types<MemoryPendingFactory, PostgresPendingFactory>;
TYPED_TEST_SUITE(PendingOwnerCapsTest, PendingCapTypes, StoreTypeNames);

// Steps on one table with three records per owner and per client: each puts (or takes) a key and
// the table then holds exactly `after` of the keys ever used. An owner's or a client's oldest key
// (by when it was created, not when it was last written) makes way for a new one; a key written
// again keeps its age and adds nothing to the count; a key given to another owner leaves the first
// one's count; other owners, owners differing only in case, and records without an owner or
// client are not touched.
TYPED_TEST(PendingOwnerCapsTest, AnOwnerOrClientAtItsCapLosesItsOldestRecord) {
  const PendingCaps caps(1000, 3, 3);
  struct Step {
    const char* key;
    const char* owner;
    const char* client;
    bool take;  // takes the key instead of putting it
    std::set<std::string> after;
  };
  const std::vector<Step> steps = {
      {"a1", "alice", "10.0.0.1", false, {"a1"}},
      {"a2", "alice", "", false, {"a1", "a2"}},
      {"a3", "alice", "", false, {"a1", "a2", "a3"}},
      {"A1", "Alice", "", false, {"a1", "a2", "a3", "A1"}},
      {"n1", "", "", false, {"a1", "a2", "a3", "A1", "n1"}},
      {"a4", "alice", "", false, {"a2", "a3", "a4", "A1", "n1"}},
      {"a2", "alice", "", false, {"a2", "a3", "a4", "A1", "n1"}},
      {"a5", "alice", "", false, {"a3", "a4", "a5", "A1", "n1"}},
      // a4 goes to erin: alice is below her cap again.
      {"a4", "erin", "", false, {"a3", "a4", "a5", "A1", "n1"}},
      {"a6", "alice", "", false, {"a3", "a4", "a5", "a6", "A1", "n1"}},
      {"a3", nullptr, nullptr, true, {"a4", "a5", "a6", "A1", "n1"}},
      {"a7", "alice", "", false, {"a4", "a5", "a6", "a7", "A1", "n1"}},
      // One client, many owners (and none).
      {"c1", "bob", "192.0.2.7", false, {"a4", "a5", "a6", "a7", "A1", "n1", "c1"}},
      {"c2", "carol", "192.0.2.7", false, {"a4", "a5", "a6", "a7", "A1", "n1", "c1", "c2"}},
      {"c3", "", "192.0.2.7", false, {"a4", "a5", "a6", "a7", "A1", "n1", "c1", "c2", "c3"}},
      {"c4", "dave", "192.0.2.7", false, {"a4", "a5", "a6", "a7", "A1", "n1", "c2", "c3", "c4"}},
      // Both caps at once: alice's oldest (a5) and the client's oldest (c2) make way.
      {"c5", "alice", "192.0.2.7", false, {"a4", "a6", "a7", "A1", "n1", "c3", "c4", "c5"}},
  };
  std::vector<std::string> universe;
  for (const Step& s : steps) {
    if (std::find(universe.begin(), universe.end(), s.key) == universe.end()) {
      universe.push_back(s.key);
    }
  }
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.take ? "take " : "put ") + s.key);
    if (s.take) {
      ASSERT_TRUE(this->state_->Take(this->ctx_, "t", s.key).has_value());
    } else {
      const auto put = this->state_->Update(this->ctx_, "t", s.key,
                                            this->putRecord(this->owned(s.owner, s.client)), caps);
      ASSERT_TRUE(put.has_value()) << put.error().message();
    }
    EXPECT_EQ(this->held("t", universe), s.after);
  }
  EXPECT_EQ(this->state_->Count(this->ctx_, "other").value_or(-1), 0);
}

// An expired record still counts for its owner until it is removed: with it the owner is at its
// cap, so it (the oldest) makes way.
TYPED_TEST(PendingOwnerCapsTest, AnExpiredRecordStillCountsForItsOwner) {
  const PendingCaps caps(1000, 2, SIZE_MAX);
  ASSERT_TRUE(this->state_->Update(this->ctx_, "t", "old",
                                   this->putRecord(this->owned("u", "", 1s)), caps));
  ASSERT_TRUE(this->state_->Update(this->ctx_, "t", "mid",
                                   this->putRecord(this->owned("u", "", 1h)), caps));
  this->clock_->advance(2s);
  ASSERT_TRUE(this->state_->Update(this->ctx_, "t", "new",
                                   this->putRecord(this->owned("u", "", 1h)), caps));
  EXPECT_EQ(this->state_->Count(this->ctx_, "t").value_or(-1), 2);
  EXPECT_NE(this->state_->Get(this->ctx_, "t", "mid").value_or(std::nullopt), std::nullopt);
}

// In a full table an owner at its cap makes its own room; a new owner is still refused.
TYPED_TEST(PendingOwnerCapsTest, AnOwnerAtItsCapMakesRoomInAFullTable) {
  const PendingCaps caps(3, 2, SIZE_MAX);
  for (const auto& [key, owner] : std::vector<std::pair<const char*, const char*>>{
           {"a1", "alice"}, {"a2", "alice"}, {"b1", "bob"}}) {
    ASSERT_TRUE(
        this->state_->Update(this->ctx_, "t", key, this->putRecord(this->owned(owner, "")), caps));
  }
  const auto mine =
      this->state_->Update(this->ctx_, "t", "a3", this->putRecord(this->owned("alice", "")), caps);
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_EQ(this->state_->Get(this->ctx_, "t", "a1").value_or(std::nullopt), std::nullopt);

  const auto stranger =
      this->state_->Update(this->ctx_, "t", "c1", this->putRecord(this->owned("carol", "")), caps);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_TRUE(core::Is(stranger.error(), ErrPendingTableFull)) << stranger.error().message();
  EXPECT_EQ(this->state_->Count(this->ctx_, "t").value_or(-1), 3);
}

// Writers racing on two instances for one owner, and for one client, never leave more than the
// cap, and none of them fails.
TYPED_TEST(PendingOwnerCapsTest, RacingWritersOnTwoInstancesKeepToTheCaps) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5;
  const PendingCaps caps(1000, 4, 3);
  std::atomic<int> counter{0};
  std::atomic<int> failed{0};
  this->runTogether(kThreads, [&](PendingTables& tables) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string key = "k" + std::to_string(counter.fetch_add(1));
      // One table by owner, the other by client (each record with an owner of its own there).
      const auto byOwner = tables.Update(this->ctx_, "by owner", key,
                                         this->putRecord(this->owned("racer", "")), caps);
      const auto byClient = tables.Update(this->ctx_, "by client", key,
                                          this->putRecord(this->owned(key, "198.51.100.9")), caps);
      if (!byOwner || !byClient) failed.fetch_add(1);
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(this->state_->Count(this->ctx_, "by owner").value_or(-1), 4);
  EXPECT_EQ(this->state_->Count(this->ctx_, "by client").value_or(-1), 3);
}

}  // namespace
}  // namespace havrel::store
