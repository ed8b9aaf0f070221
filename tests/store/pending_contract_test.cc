// The PendingTables contract, run against every implementation: records and their expiry to the
// nanosecond, what an update does with what it was shown, taking once, removal by key and by
// owner, separate tables, the cap, bounded sweeps, and updates and takes racing in two instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "shared_state_fixture.h"

namespace havrel::store {

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stay outside the one that opens below. Without it a failed comparison
// would not print the fields in readable form.
inline void PrintTo(const PendingRecord& r, std::ostream* os) {
  *os << "PendingRecord{value=" << r.value << " owner=" << r.owner
      << " expiresAt=" << core::formatRFC3339Nano(r.expiresAt) << "}";
}

namespace {

using namespace std::chrono_literals;

// Well above what a test here stores in one table (171 records in the sweep test), so the cap
// plays no part unless a test passes a smaller one.
constexpr size_t kCap = 1000;

// Stores `record` whatever was there.
PendingUpdate putting(PendingRecord record) {
  // The callback copies its record instead of moving it out, so calling it again stores the same
  // record.
  return [record = std::move(record)](std::optional<PendingRecord>& r) -> Result<PendingAction> {
    r = record;
    return PendingAction::kPut;
  };
}

// The base class depends on Factory, so its members (state_, clock_, ctx_, runTogether) must be
// reached through `this->`; a bare name would not be looked up there.
template <class Factory>
class PendingTablesContractTest : public SharedStateTest<Factory, PendingTables> {
 protected:
  // The expiry is counted from the test clock at the moment of this call. A record built before an
  // advance() is that much closer to its end when it is stored afterwards.
  PendingRecord record(std::string value, std::string owner = "", core::Duration ttl = 1min) {
    return PendingRecord{.value = std::move(value),
                         .owner = std::move(owner),
                         .expiresAt = this->clock_->now() + ttl};
  }
  // Stores `r` under `key`, which must be accepted.
  void put(std::string_view table, std::string_view key, const PendingRecord& r,
           size_t cap = kCap) {
    const auto stored = this->state_->Update(this->ctx_, table, key, putting(r), cap);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value. A failed ASSERT returns from put() alone; the calling test runs
    // on.
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(*stored, r);
  }
  // A failed read is reported as a test failure and then answered as nullopt, so it cannot pass
  // unnoticed where a test expects no record. EXPECT is used because ASSERT needs a function
  // returning void.
  std::optional<PendingRecord> get(std::string_view table, std::string_view key) {
    auto got = this->state_->Get(this->ctx_, table, key);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::nullopt);
  }
  int64_t count(std::string_view table) {
    const auto got = this->state_->Count(this->ctx_, table);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    // -1 is a number no table can hold, so a failed count does not match an expected 0 either.
    return got.value_or(-1);
  }
  // The refusal of a new key in `table`, which must be full.
  void expectFull(const Result<std::optional<PendingRecord>>& got, std::string_view table) {
    ASSERT_FALSE(got.has_value()) << "a full table took a new key";
    EXPECT_TRUE(core::Is(got.error(), ErrPendingTableFull)) << got.error().message();
    // The error must name the table. `table` is searched for as plain text, so the tests on full
    // tables use distinctive names such as "mfa challenges".
    EXPECT_NE(got.error().message().find(table), std::string::npos) << got.error().message();
  }
};

using PendingTypes = ::testing::Types<MemoryPendingFactory, PostgresPendingFactory>;
TYPED_TEST_SUITE(PendingTablesContractTest, PendingTypes, StoreTypeNames);

// Keys are compared byte by byte and every text comes back as it went in.
TYPED_TEST(PendingTablesContractTest, KeepsEveryRecordUnderItsOwnKeyAsItWasGiven) {
  // The first three keys differ only in case or in a trailing space, and the others try non-ASCII
  // text, quotes, backslashes, wildcards, an empty key and a 64 KiB value.
  const std::vector<std::pair<std::string, PendingRecord>> records = {
      {"code", this->record(R"({"user":"u1","attempts":0})", "u1")},
      {"Code", this->record("upper case key", "U1")},
      {"code ", this->record("trailing space", "u1 ")},
      {"ключ-🔑", this->record("ünïcödé ✓ 🔑", "владелец")},
      {R"(q'uo"te\s%_*)", this->record(R"('; DROP TABLE havrel_pending; --)", R"(o'w"n\er)")},
      {"", this->record("empty key")},
      {"long", this->record(std::string(64 * 1024, 'x'), std::string(512, 'o'), 3h)},
  };
  // All records are written before the first is read. If two keys were folded into one, the later
  // put would overwrite the earlier record and the count would fall below 7.
  for (const auto& [key, r] : records) this->put("t", key, r);
  EXPECT_EQ(this->count("t"), static_cast<int64_t>(records.size()));
  for (const auto& [key, r] : records) {
    SCOPED_TRACE(key);
    EXPECT_EQ(this->get("t", key), r);
  }
  EXPECT_EQ(this->get("t", "CODE"), std::nullopt);
  EXPECT_EQ(this->get("t", "missing"), std::nullopt);
}

TYPED_TEST(PendingTablesContractTest, ARecordIsLiveUntilItsExpiryIncluded) {
  // The same record goes under three keys, one for each operation, because the take must not
  // disturb what the read and the update find.
  const PendingRecord r = this->record("v", "u", 1min);
  this->put("t", "read", r);
  this->put("t", "taken", r);
  this->put("t", "updated", r);
  this->clock_->advance(1min);
  EXPECT_EQ(this->get("t", "read"), r) << "live at its expiry";

  this->clock_->advance(1ns);
  EXPECT_EQ(this->get("t", "read"), std::nullopt);
  // Starts out as a record, so finding it empty afterwards proves that the callback ran and was
  // given nothing. Had it started empty, a callback that was never called would look the same.
  std::optional<PendingRecord> shown = r;
  const auto kept = this->state_->Update(
      this->ctx_, "t", "updated",
      [&](std::optional<PendingRecord>& rec) -> Result<PendingAction> {
        shown = rec;
        return PendingAction::kKeep;
      },
      kCap);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_EQ(shown, std::nullopt) << "an update is not shown an expired record";
  EXPECT_EQ(this->state_->Take(this->ctx_, "t", "taken"), std::nullopt);
  // A take removes an expired record too: stepping back to when it was live finds nothing.
  this->clock_->advance(-1ns);
  EXPECT_EQ(this->get("t", "taken"), std::nullopt);
  // The record was hidden from the update only because it had expired. With the clock back at the
  // expiry it is live again, so this read can tell a kept record from a removed one.
  EXPECT_EQ(this->get("t", "updated"), r) << "kKeep left the record in place";
}

// Each case runs on a key of its own: what the callback is shown, what Update answers and what
// the table holds afterwards.
TYPED_TEST(PendingTablesContractTest, UpdateKeepsPutsOrRemovesAndAnswersWhatTheTableHolds) {
  const PendingRecord original = this->record("v1", "u1", 1min);
  const PendingRecord changed = this->record("v2", "u2", 2min);
  struct Case {
    const char* key;
    bool present;
    PendingAction action;
    bool fill;  // the callback sets the record to `changed`; else it clears it
    // Whether Update succeeds, not whether a record is stored: the kKeep and kRemove rows have
    // true here as well.
    bool stores;
    std::optional<PendingRecord> answer;  // when it succeeds
    // What a read finds afterwards. It is separate from `answer` because a refused put has no
    // answer yet must leave the old record, as in "put-cleared-present".
    std::optional<PendingRecord> held;
  };
  // The callback changes the record in every row, also for kKeep and kRemove. That shows the
  // action alone decides: "keep-present" sets v2, yet v1 is both answered and held.
  const std::vector<Case> cases = {
      {"keep-present", true, PendingAction::kKeep, true, true, original, original},
      {"keep-missing", false, PendingAction::kKeep, true, true, std::nullopt, std::nullopt},
      {"put-present", true, PendingAction::kPut, true, true, changed, changed},
      {"put-missing", false, PendingAction::kPut, true, true, changed, changed},
      {"remove-present", true, PendingAction::kRemove, true, true, std::nullopt, std::nullopt},
      {"remove-missing", false, PendingAction::kRemove, true, true, std::nullopt, std::nullopt},
      {"keep-cleared", true, PendingAction::kKeep, false, true, original, original},
      // A put must leave a record to store.
      {"put-cleared-present", true, PendingAction::kPut, false, false, std::nullopt, original},
      {"put-nothing-missing", false, PendingAction::kPut, false, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.present) this->put("t", c.key, original);
    std::optional<PendingRecord> shown;
    const auto got = this->state_->Update(
        this->ctx_, "t", c.key,
        [&](std::optional<PendingRecord>& rec) -> Result<PendingAction> {
          // Copied before the record is changed below; afterwards `rec` would show the callback's
          // own work instead of what Update passed in.
          shown = rec;
          if (c.fill) {
            rec = changed;
          } else {
            rec.reset();
          }
          return c.action;
        },
        kCap);
    EXPECT_EQ(shown, c.present ? std::optional(original) : std::nullopt);
    EXPECT_EQ(got.has_value(), c.stores);
    if (got) {
      EXPECT_EQ(*got, c.answer);
    }
    EXPECT_EQ(this->get("t", c.key), c.held);
  }
  // Five rows end with a record: keep-present, put-present, put-missing, keep-cleared and
  // put-cleared-present. The clock stands still here, so no expired record can blur the count.
  const auto held =
      std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.held.has_value(); });
  EXPECT_EQ(this->count("t"), held) << "nothing is left under any other key";
}

TYPED_TEST(PendingTablesContractTest, AnUpdateWhoseCallbackFailsChangesNothing) {
  static const core::Error kRefused("refused by the caller");
  const PendingRecord original = this->record("v1", "u1");
  this->put("t", "present", original);
  for (const char* key : {"present", "missing"}) {
    SCOPED_TRACE(key);
    const auto got = this->state_->Update(
        this->ctx_, "t", key,
        [&](std::optional<PendingRecord>& rec) -> Result<PendingAction> {
          // The record is changed before the error is returned, so an implementation that let the
          // callback work directly on its stored record would be caught with "half-done" in the
          // table.
          rec = this->record("half-done", "u2");
          return std::unexpected(kRefused);
        },
        kCap);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(core::Is(got.error(), kRefused)) << got.error().message();
  }
  EXPECT_EQ(this->get("t", "present"), original);
  EXPECT_EQ(this->get("t", "missing"), std::nullopt);
  EXPECT_EQ(this->count("t"), 1);
}

TYPED_TEST(PendingTablesContractTest, TakeHandsARecordOutOnce) {
  const PendingRecord r = this->record("v", "u");
  this->put("t", "k", r);
  EXPECT_EQ(this->state_->Take(this->ctx_, "t", "k"), r);
  EXPECT_EQ(this->state_->Take(this->ctx_, "t", "k"), std::nullopt);
  EXPECT_EQ(this->get("t", "k"), std::nullopt);
  EXPECT_EQ(this->state_->Take(this->ctx_, "t", "never-there"), std::nullopt);
  // Count includes expired records, so 0 means the record is really gone and not merely hidden
  // from reads.
  EXPECT_EQ(this->count("t"), 0);
}

// Takers race in two instances for each of several records: exactly one gets each.
TYPED_TEST(PendingTablesContractTest, ConcurrentTakersGetARecordExactlyOnce) {
  // A race can turn out right by luck, so it is run several times, each round with a key and a
  // value of its own.
  constexpr int kRounds = 5;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "token-" + std::to_string(round);
    const PendingRecord r = this->record("v" + std::to_string(round), "u");
    this->put("t", key, r);
    std::atomic<int> winners{0};
    std::atomic<int> failed{0};
    std::atomic<int> wrong{0};
    this->runTogether(kThreads, [&](PendingTables& tables) {
      const auto got = tables.Take(this->ctx_, "t", key);
      // Losing the race is not an error: the loser gets a successful result with no record in it.
      // Only a missing result counts as failed.
      if (!got) {
        failed.fetch_add(1);
      } else if (*got) {
        winners.fetch_add(1);
        if (**got != r) wrong.fetch_add(1);
      }
    });
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
  }
  EXPECT_EQ(this->count("t"), 0);
}

TYPED_TEST(PendingTablesContractTest, DeleteRemovesLiveAndExpiredRecords) {
  this->put("t", "live", this->record("v", "u", 1h));
  this->put("t", "stale", this->record("v", "u", 1s));
  this->put("t", "kept", this->record("v", "u", 1h));
  this->clock_->advance(2s);
  // Deleting a key that was never stored must succeed too, so callers need not check for it first.
  for (const char* key : {"live", "stale", "never-there"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(this->state_->Delete(this->ctx_, "t", key).has_value());
  }
  EXPECT_EQ(this->count("t"), 1) << "Count includes expired records, so the stale one is gone";
  EXPECT_NE(this->get("t", "kept"), std::nullopt);
}

TYPED_TEST(PendingTablesContractTest, DeleteOwnedByRemovesOnlyThatOwnersRecordsOfThatTable) {
  this->put("codes", "a1", this->record("v", "alice", 1h));
  this->put("codes", "a2", this->record("v", "alice", 1h));
  this->put("codes", "a3", this->record("v", "alice", 1s));  // expired below, removed all the same
  this->put("codes", "b1", this->record("v", "bob", 1h));
  this->put("codes", "A1", this->record("v", "Alice", 1h));
  this->put("codes", "n1", this->record("v", "", 1h));
  this->put("resets", "a1", this->record("v", "alice", 1h));
  this->clock_->advance(2s);

  // The three are a1, a2 and the expired a3. "Alice" is another owner, and the a1 in "resets"
  // belongs to another table.
  EXPECT_EQ(this->state_->DeleteOwnedBy(this->ctx_, "codes", "alice"), 3);
  EXPECT_EQ(this->state_->DeleteOwnedBy(this->ctx_, "codes", "alice"), 0);
  EXPECT_EQ(this->state_->DeleteOwnedBy(this->ctx_, "codes", ""), 0)
      << "records without an owner are no one's";
  EXPECT_EQ(this->count("codes"), 3);
  for (const char* key : {"b1", "A1", "n1"}) EXPECT_NE(this->get("codes", key), std::nullopt);
  EXPECT_EQ(this->get("codes", "a1"), std::nullopt);
  EXPECT_NE(this->get("resets", "a1"), std::nullopt);
}

TYPED_TEST(PendingTablesContractTest, TablesAreSeparate) {
  const PendingRecord mfa = this->record("challenge", "u");
  const PendingRecord reset = this->record("token", "u");
  this->put("mfa", "k", mfa);
  this->put("reset", "k", reset);
  EXPECT_EQ(this->get("mfa", "k"), mfa);
  EXPECT_EQ(this->get("reset", "k"), reset);
  EXPECT_EQ(this->state_->Take(this->ctx_, "mfa", "k"), mfa);
  EXPECT_EQ(this->get("reset", "k"), reset);
  EXPECT_EQ(this->count("mfa"), 0);
  EXPECT_EQ(this->count("reset"), 1);
  // A table needs no setting up: one that was never written to counts 0 instead of failing.
  EXPECT_EQ(this->count("never-used"), 0);
}

TYPED_TEST(PendingTablesContractTest, AFullTableRefusesNewKeysUntilRecordsExpire) {
  constexpr size_t kSmall = 3;
  const std::string table = "mfa challenges";
  // Only k0 is short-lived, so the clock steps below expire it alone while k1 and k2 keep their
  // places.
  this->put(table, "k0", this->record("v0", "u", 1min), kSmall);
  this->put(table, "k1", this->record("v1", "u", 1h), kSmall);
  this->put(table, "k2", this->record("v2", "u", 1h), kSmall);

  this->expectFull(
      this->state_->Update(this->ctx_, table, "k3", putting(this->record("v3")), kSmall), table);
  EXPECT_EQ(this->count(table), 3);
  EXPECT_EQ(this->get(table, "k3"), std::nullopt);
  // A key already there always fits; another table has room of its own.
  this->put(table, "k1", this->record("v1 again", "u", 1h), kSmall);
  this->put("other", "k3", this->record("v3"), kSmall);

  // An expired record still present under its key is replaced in place.
  this->clock_->advance(2min);
  // k0 ran out at minute 1 and is rewritten at minute 2, to last until minute 3. All three records
  // are live again, so k3 is refused once more.
  this->put(table, "k0", this->record("v0 again", "u", 1min), kSmall);
  this->expectFull(
      this->state_->Update(this->ctx_, table, "k3", putting(this->record("v3")), kSmall), table);

  // Once a record has expired, a new key takes its room.
  this->clock_->advance(2min);
  this->put(table, "k3", this->record("v3"), kSmall);
  // Still 3 at minute 4: k3 came in and the expired k0 was removed, not just hidden, since Count
  // would include it.
  EXPECT_EQ(this->count(table), 3);
  EXPECT_EQ(this->get(table, "k0"), std::nullopt);
}

TYPED_TEST(PendingTablesContractTest, MakeRoomSaysWhetherANewKeyFits) {
  const std::string table = "reset tokens";
  EXPECT_TRUE(this->state_->MakeRoom(this->ctx_, table, 2).has_value());
  // Stored with the default cap, so the limit of 2 is applied by the MakeRoom calls alone.
  this->put(table, "a", this->record("v", "u", 1min));
  EXPECT_TRUE(this->state_->MakeRoom(this->ctx_, table, 2).has_value());
  this->put(table, "b", this->record("v", "u", 1h));

  const auto full = this->state_->MakeRoom(this->ctx_, table, 2);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(core::Is(full.error(), ErrPendingTableFull)) << full.error().message();
  EXPECT_NE(full.error().message().find(table), std::string::npos) << full.error().message();
  EXPECT_EQ(this->count(table), 2) << "MakeRoom stores nothing";

  this->clock_->advance(2min);
  EXPECT_TRUE(this->state_->MakeRoom(this->ctx_, table, 2).has_value());
  // Nothing was put since the count of 2, so it was MakeRoom itself that removed "a", which
  // expired at minute 1.
  EXPECT_EQ(this->count(table), 1) << "the expired record made the room";
  EXPECT_NE(this->get(table, "b"), std::nullopt);
}

TYPED_TEST(PendingTablesContractTest, SweepRemovesExactlyTheExpiredRecordsInBoundedBatches) {
  for (int i = 0; i < 150; ++i) this->put("t", "old-" + std::to_string(i), this->record("v"));
  for (int i = 0; i < 20; ++i)
    this->put("t", "live-" + std::to_string(i), this->record("v", "", 1h));
  this->put("t", "edge", this->record("v", "", 2min));  // expires exactly when the sweeps run
  for (int i = 0; i < 10; ++i) this->put("other", "old-" + std::to_string(i), this->record("v"));
  this->clock_->advance(2min);
  // 150 old, 20 live and the edge record: expired ones stay in the count until something removes
  // them.
  EXPECT_EQ(this->count("t"), 171);
  EXPECT_EQ(this->state_->Sweep(this->ctx_, "t", 0), 0);

  int64_t removed = 0;
  // At 40 a call, 150 records take at least four sweeps (40, 40, 40, 30). A sweep may remove fewer
  // than its limit, so more rounds are allowed, but not without end.
  for (int round = 0; round < 100 && removed < 150; ++round) {
    const auto swept = this->state_->Sweep(this->ctx_, "t", 40);
    ASSERT_TRUE(swept.has_value()) << swept.error().message();
    EXPECT_LE(*swept, 40);
    removed += *swept;
  }
  EXPECT_EQ(removed, 150);
  EXPECT_EQ(this->state_->Sweep(this->ctx_, "t", 1000), 0);
  // The 20 live records and "edge", whose expiry is exactly now and so still counts as live.
  EXPECT_EQ(this->count("t"), 21);
  for (int i = 0; i < 20; ++i) EXPECT_NE(this->get("t", "live-" + std::to_string(i)), std::nullopt);
  EXPECT_NE(this->get("t", "edge"), std::nullopt);
  EXPECT_EQ(this->count("other"), 10) << "a sweep stays in its table";
}

// Every thread adds one to a number kept in one record, half of them through a second instance,
// starting from no record at all: the sum is exact and exactly one update sees the threshold
// reached (as a lockout after so many wrong codes must be taken once).
TYPED_TEST(PendingTablesContractTest, ConcurrentUpdatesOfOneRecordAllCount) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 10;
  constexpr int kThreshold = kThreads * kPerThread / 2;
  const core::Time expiry = this->clock_->now() + 1h;
  // All threads share this one callback, so it must not change anything it captures; it only reads
  // `expiry`. The running number lives in the record alone.
  const PendingUpdate increment = [&](std::optional<PendingRecord>& rec) -> Result<PendingAction> {
    if (!rec) {
      rec = PendingRecord{.value = "1", .owner = "u", .expiresAt = expiry};
    } else {
      rec->value = std::to_string(std::stoi(rec->value) + 1);
    }
    return PendingAction::kPut;
  };
  std::atomic<int> failed{0};
  std::atomic<int> reachedThreshold{0};
  this->runTogether(kThreads, [&](PendingTables& tables) {
    for (int n = 0; n < kPerThread; ++n) {
      const auto got = tables.Update(this->ctx_, "t", "attempts", increment, kCap);
      if (!got || !*got) {
        // An empty answer is a failure as well, because a kPut must answer the record it stored.
        failed.fetch_add(1);
      } else if ((*got)->value == std::to_string(kThreshold)) {
        reachedThreshold.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(reachedThreshold.load(), 1);
  const auto final = this->get("t", "attempts");
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(final->value, std::to_string(kThreads * kPerThread));
}

}  // namespace
}  // namespace havrel::store
