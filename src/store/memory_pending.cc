#include "store/memory_pending.h"

#include <utility>

#include "core/bucket_sweep.h"

namespace havrel::store {

const core::Error ErrPendingTableFull("pending table is full");

memoryPendingTables::memoryPendingTables(std::shared_ptr<const core::Clock> clock)
    : clock_(std::move(clock)) {}

memoryPendingTables::Table& memoryPendingTables::table(std::string_view name) {
  std::lock_guard lock(tablesMu_);
  auto it = tables_.find(name);
  if (it == tables_.end()) it = tables_.emplace(std::string(name), std::make_unique<Table>()).first;
  return *it->second;
}

int64_t memoryPendingTables::Table::sweep(core::Time now, int64_t limit) {
  return core::sweepBuckets(
      records, sweepCursor, limit,
      [now](const auto& entry) { return now > entry.second.expiresAt; },
      [](const auto& entry) { return std::string_view(entry.first); },
      [this](std::string_view key) { records.erase(records.find(std::string(key))); });
}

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
  if (now > it->second.expiresAt) {
    t.records.erase(it);
    return std::nullopt;
  }
  return it->second;
}

Result<std::optional<PendingRecord>> memoryPendingTables::Update(const core::Context& /*ctx*/,
                                                                 std::string_view name,
                                                                 std::string_view key,
                                                                 const PendingUpdate& update,
                                                                 size_t cap) {
  Table& t = table(name);
  const core::Time now = clock_->now();
  const std::string k(key);
  std::lock_guard lock(t.mu);
  auto it = t.records.find(k);
  std::optional<PendingRecord> record;
  if (it != t.records.end() && now <= it->second.expiresAt) record = it->second;
  auto action = update(record);
  if (!action) return std::unexpected(action.error());
  switch (*action) {
    case PendingAction::kKeep:
      return it != t.records.end() && now <= it->second.expiresAt
                 ? std::optional<PendingRecord>(it->second)
                 : std::nullopt;
    case PendingAction::kRemove:
      if (it != t.records.end()) t.records.erase(it);
      return std::nullopt;
    case PendingAction::kPut:
      break;
  }
  if (!record) return std::unexpected(core::Error("pending update stored no record"));
  if (it == t.records.end()) {
    if (!t.hasRoom(k, cap, now)) return std::unexpected(core::wrap(ErrPendingTableFull, name));
    t.records.emplace(k, *record);
  } else {
    it->second = *record;
  }
  return record;
}

Result<std::optional<PendingRecord>> memoryPendingTables::Take(const core::Context& /*ctx*/,
                                                               std::string_view name,
                                                               std::string_view key) {
  Table& t = table(name);
  const core::Time now = clock_->now();
  std::lock_guard lock(t.mu);
  const auto it = t.records.find(std::string(key));
  if (it == t.records.end()) return std::nullopt;
  PendingRecord record = std::move(it->second);
  t.records.erase(it);
  if (now > record.expiresAt) return std::nullopt;
  return record;
}

Result<void> memoryPendingTables::Delete(const core::Context& /*ctx*/, std::string_view name,
                                         std::string_view key) {
  Table& t = table(name);
  std::lock_guard lock(t.mu);
  t.records.erase(std::string(key));
  return {};
}

Result<int64_t> memoryPendingTables::DeleteOwnedBy(const core::Context& /*ctx*/,
                                                   std::string_view name, std::string_view owner) {
  if (owner.empty()) return 0;
  Table& t = table(name);
  std::lock_guard lock(t.mu);
  return static_cast<int64_t>(
      std::erase_if(t.records, [owner](const auto& entry) { return entry.second.owner == owner; }));
}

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

Result<int64_t> memoryPendingTables::Count(const core::Context& /*ctx*/, std::string_view name) {
  Table& t = table(name);
  std::lock_guard lock(t.mu);
  return static_cast<int64_t>(t.records.size());
}

}  // namespace havrel::store
