#include "store/memory_counters.h"

#include <algorithm>

namespace havrel::store {

const core::Error ErrCountersFull("counter table is full");

memoryCounters::memoryCounters(size_t maxCounters, std::shared_ptr<const core::Clock> clock)
    : maxPerShard_(std::max<size_t>(1, maxCounters / kShards)), clock_(std::move(clock)) {}

Result<CounterHit> memoryCounters::Hit(const core::Context& /*ctx*/, std::string_view key,
                                       core::Duration window, int64_t limit) {
  Shard& shard = shardOf(key);
  const core::Time now = clock_->now();
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) {
    if (shard.entries.size() >= maxPerShard_) return std::unexpected(ErrCountersFull);
    it = shard.entries.emplace(std::string(key), Entry{}).first;
  }
  Entry& entry = it->second;
  // A window is open until its closing instant, included; a new entry has none open.
  if (now > entry.resetAt) entry = Entry{.count = 0, .resetAt = now + window};
  if (limit > 0 && entry.count >= limit) {
    return CounterHit{.count = entry.count, .resetAt = entry.resetAt, .counted = false};
  }
  ++entry.count;
  return CounterHit{.count = entry.count, .resetAt = entry.resetAt, .counted = true};
}

Result<CounterHit> memoryCounters::Get(const core::Context& /*ctx*/, std::string_view key) {
  Shard& shard = shardOf(key);
  const core::Time now = clock_->now();
  std::lock_guard lock(shard.mu);
  const auto it = shard.entries.find(key);
  if (it == shard.entries.end() || now > it->second.resetAt) return CounterHit{};
  return CounterHit{.count = it->second.count, .resetAt = it->second.resetAt};
}

Result<void> memoryCounters::Reset(const core::Context& /*ctx*/, std::string_view key) {
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mu);
  if (const auto it = shard.entries.find(key); it != shard.entries.end()) shard.entries.erase(it);
  return {};
}

Result<int64_t> memoryCounters::Sweep(const core::Context& /*ctx*/, int64_t max) {
  const core::Time now = clock_->now();
  int64_t removed = 0;
  for (size_t visited = 0; visited < kShards && removed < max; ++visited) {
    Shard& shard = shards_[nextSweep_.fetch_add(1) % kShards];
    std::lock_guard lock(shard.mu);
    for (auto it = shard.entries.begin(); it != shard.entries.end() && removed < max;) {
      if (now > it->second.resetAt) {
        it = shard.entries.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

size_t memoryCounters::size() const {
  size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    total += shard.entries.size();
  }
  return total;
}

}  // namespace havrel::store
