/*
 * Keeps expiring records in named tables. A public call resolves its table under tablesMu_,
 * releases that lock, then does its work in one hold of the table's own mutex, which the Table
 * methods expect to be held already. The record map and the two age indexes change together,
 * through insert, replace and erase, so other code must not touch them separately. An expired
 * record counts as absent when read, yet takes up space until Get, Take, Delete, an eviction or a
 * sweep removes it.
 */
#include "store/memory_pending.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/bucket_sweep.h"

namespace havrel::store {

const core::Error ErrPendingTableFull("pending table is full");

memoryPendingTables::memoryPendingTables(std::shared_ptr<const core::Clock> clock)
    : clock_(std::move(clock)) {}

// Any call that names a table creates it, reads included. The reference outlives the lock because
// the Table sits behind a unique_ptr, so adding other names never moves it.
memoryPendingTables::Table& memoryPendingTables::table(std::string_view name) {
  std::lock_guard lock(tablesMu_);
  auto it = tables_.find(name);
  if (it == tables_.end()) it = tables_.emplace(std::string(name), std::make_unique<Table>()).first;
  return *it->second;
}

namespace {

template <class Index>
void pendingIndexUnder(Index& index, const std::string& who, uint64_t created,
                       const std::string& key) {
  // Records with an empty owner or client are left out of that index, so the matching cap never
  // applies to them.
  if (!who.empty()) index[who].emplace(created, key);
}

template <class Index>
void pendingUnindex(Index& index, const std::string& who, uint64_t created) {
  if (who.empty()) return;
  const auto it = index.find(who);
  if (it == index.end()) return;
  it->second.erase(created);
  // Dropping the emptied inner map keeps the index from growing with each owner ever seen. Callers
  // must not hold a reference to it across this call.
  if (it->second.empty()) index.erase(it);
}

}  // namespace

// The key must be absent: emplace would keep the old entry while the indexes gained a second age
// for it. The indexes are filled first because the record is moved from afterwards.
void memoryPendingTables::Table::insert(const std::string& key, PendingRecord record) {
  const uint64_t age = created++;
  pendingIndexUnder(byOwner, record.owner, age, key);
  pendingIndexUnder(byClient, record.client, age, key);
  records.emplace(key, Entry{.record = std::move(record), .created = age});
}

// The creation number survives an update, so rewriting a record does not make it younger. A record
// created as 3 that moves to an owner holding 5 and 7 becomes that owner's oldest. The old owner
// and client are needed for unindexing, so the entry is overwritten last.
void memoryPendingTables::Table::replace(Entry& entry, const std::string& key,
                                         PendingRecord record) {
  if (entry.record.owner != record.owner) {
    pendingUnindex(byOwner, entry.record.owner, entry.created);
    pendingIndexUnder(byOwner, record.owner, entry.created, key);
  }
  if (entry.record.client != record.client) {
    pendingUnindex(byClient, entry.record.client, entry.created);
    pendingIndexUnder(byClient, record.client, entry.created, key);
  }
  entry.record = std::move(record);
}

void memoryPendingTables::Table::erase(std::unordered_map<std::string, Entry>::iterator it) {
  pendingUnindex(byOwner, it->second.record.owner, it->second.created);
  pendingUnindex(byClient, it->second.record.client, it->second.created);
  records.erase(it);
}

void memoryPendingTables::Table::evictOldest(AgeIndex& index, const std::string& who,
                                             const std::string& key, size_t cap) {
  // SIZE_MAX stands for no cap.
  if (who.empty() || cap == SIZE_MAX) return;
  const auto owned = index.find(who);
  if (owned == index.end()) return;
  const auto self = records.find(key);
  // Creation numbers are unique within a table, so finding this one in the list proves that the
  // record under `key` already belongs to `who`.
  const bool holdsKey = self != records.end() && owned->second.contains(self->second.created);
  size_t others = owned->second.size() - (holdsKey ? 1 : 0);
  auto oldest = owned->second.begin();
  std::vector<std::string> doomed;
  // Leaves at most cap - 1 others, so that `key` fits. With ages 1, 4 and 6, `key` at 4 and a cap
  // of 2, there are 2 others: age 1 goes and 6 stays. A cap of 0 acts as 1.
  while (others >= std::max<size_t>(cap, 1) && oldest != owned->second.end()) {
    if (oldest->second != key) {
      doomed.push_back(oldest->second);
      --others;
    }
    ++oldest;
  }
  // Erasing may drop the index entry the loop walked, so it runs once the walk is over.
  for (const std::string& k : doomed) erase(records.find(k));
}

int64_t memoryPendingTables::Table::sweep(core::Time now, int64_t limit) {
  return core::sweepBuckets(
      records, sweepCursor, limit,
      [now](const auto& entry) { return now > entry.second.record.expiresAt; },
      [](const auto& entry) { return std::string_view(entry.first); },
      [this](std::string_view key) { erase(records.find(std::string(key))); });
}

// A key already stored needs no new place, so it passes even in a full table.
bool memoryPendingTables::Table::hasRoom(std::string_view key, size_t cap, core::Time now) {
  if (records.size() < cap || records.contains(std::string(key))) return true;
  sweep(now, kSweepWhenFull);
  return records.size() < cap;
}

Result<std::optional<PendingRecord>> memoryPendingTables::Get(const core::Context& /*ctx*/,
                                                              std::string_view name,
                                                              std::string_view key) {
  Table& t = table(name);
  const core::Time now = clock_->now();
  std::lock_guard lock(t.mu);
  const auto it = t.records.find(std::string(key));
  if (it == t.records.end()) return std::nullopt;
  // A record is still live at exactly expiresAt, here and in the other expiry tests.
  if (now > it->second.record.expiresAt) {
    t.erase(it);
    return std::nullopt;
  }
  return it->second.record;
}

Result<std::optional<PendingRecord>> memoryPendingTables::Update(const core::Context& /*ctx*/,
                                                                 std::string_view name,
                                                                 std::string_view key,
                                                                 const PendingUpdate& update,
                                                                 const PendingCaps& caps) {
  Table& t = table(name);
  const core::Time now = clock_->now();
  const std::string k(key);
  std::lock_guard lock(t.mu);
  auto it = t.records.find(k);
  std::optional<PendingRecord> record;
  if (it != t.records.end() && now <= it->second.record.expiresAt) record = it->second.record;
  // The callback runs with the table's mutex held, so it must not call back into the same table.
  // It sees an empty optional for a missing or expired record, and an error from it leaves the
  // table unchanged.
  auto action = update(record);
  if (!action) return std::unexpected(action.error());
  switch (*action) {
    case PendingAction::kKeep:
      // Answers from the stored entry, so edits the callback made to `record` are dropped.
      return it != t.records.end() && now <= it->second.record.expiresAt
                 ? std::optional<PendingRecord>(it->second.record)
                 : std::nullopt;
    case PendingAction::kRemove:
      if (it != t.records.end()) t.erase(it);
      return std::nullopt;
    case PendingAction::kPut:
      break;
  }
  if (!record) return std::unexpected(core::Error("pending update stored no record"));
  // Caps come before the room check so that evictions count towards it: at 100 records with a
  // table cap of 100, one eviction leaves 99 and the insert needs no sweep.
  t.evictOldest(t.byOwner, record->owner, k, caps.perOwner);
  t.evictOldest(t.byClient, record->client, k, caps.perClient);
  it = t.records.find(k);
  if (it == t.records.end()) {
    if (!t.hasRoom(k, caps.table, now)) {
      return std::unexpected(core::wrap(ErrPendingTableFull, name));
    }
    t.insert(k, *record);
  } else {
    // An expired record still stored under the key also ends up here, needing no room and keeping
    // its creation number.
    t.replace(it->second, k, *record);
  }
  return record;
}

// Copy and removal share one lock hold, so a record goes to at most one caller. An expired one is
// removed too but reported as absent.
Result<std::optional<PendingRecord>> memoryPendingTables::Take(const core::Context& /*ctx*/,
                                                               std::string_view name,
                                                               std::string_view key) {
  Table& t = table(name);
  const core::Time now = clock_->now();
  std::lock_guard lock(t.mu);
  const auto it = t.records.find(std::string(key));
  if (it == t.records.end()) return std::nullopt;
  PendingRecord record = it->second.record;  // erasing needs its owner and client still
  t.erase(it);
  if (now > record.expiresAt) return std::nullopt;
  return record;
}

Result<void> memoryPendingTables::Delete(const core::Context& /*ctx*/, std::string_view name,
                                         std::string_view key) {
  Table& t = table(name);
  std::lock_guard lock(t.mu);
  if (const auto it = t.records.find(std::string(key)); it != t.records.end()) t.erase(it);
  return {};
}

Result<int64_t> memoryPendingTables::DeleteOwnedBy(const core::Context& /*ctx*/,
                                                   std::string_view name, std::string_view owner) {
  if (owner.empty()) return 0;
  Table& t = table(name);
  std::lock_guard lock(t.mu);
  const auto owned = t.byOwner.find(std::string(owner));
  if (owned == t.byOwner.end()) return 0;
  std::vector<std::string> doomed;
  // Keys are copied first because erasing the last record destroys the map being walked. Expired
  // records are included in the returned count.
  for (const auto& [created, key] : owned->second) doomed.push_back(key);
  for (const std::string& key : doomed) t.erase(t.records.find(key));
  return static_cast<int64_t>(doomed.size());
}

// Reserves nothing: another caller may take the place once the lock is released. With a cap of 0
// it always fails.
Result<void> memoryPendingTables::MakeRoom(const core::Context& /*ctx*/, std::string_view name,
                                           size_t cap) {
  Table& t = table(name);
  const core::Time now = clock_->now();
  std::lock_guard lock(t.mu);
  if (t.records.size() < cap) return {};
  t.sweep(now, kSweepWhenFull);
  if (t.records.size() < cap) return {};
  return std::unexpected(core::wrap(ErrPendingTableFull, name));
}

Result<int64_t> memoryPendingTables::Sweep(const core::Context& /*ctx*/, std::string_view name,
                                           int64_t limit) {
  Table& t = table(name);
  const core::Time now = clock_->now();
  std::lock_guard lock(t.mu);
  return t.sweep(now, limit);
}

// Includes expired records that nothing has removed yet.
Result<int64_t> memoryPendingTables::Count(const core::Context& /*ctx*/, std::string_view name) {
  Table& t = table(name);
  std::lock_guard lock(t.mu);
  return static_cast<int64_t>(t.records.size());
}

}  // namespace havrel::store
