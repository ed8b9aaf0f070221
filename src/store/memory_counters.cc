/*
 * Keeps fixed-window hit counts in sharded hash maps and refuses a hit once its limit or its
 * class's room is used up. Each counter lives in two places, its shard's map and that shard's
 * expiry index for its class, and both change together under the shard's lock. The index orders
 * eviction and its size is also the class's fill level, so an entry missing from either side would
 * break both. Expired counters stay until a hit reopens them, or until a full class, a sweep or a
 * reset removes them.
 */
#include "store/memory_counters.h"

#include <algorithm>

namespace havrel::store {

const core::Error ErrCountersFull("counter table is full");

// With no names listed, every key falls through to the last class, which here is the only one.
memoryCounters::memoryCounters(size_t maxCounters, std::shared_ptr<const core::Clock> clock)
    : memoryCounters(std::vector<CounterClass>{{.names = {}, .capacity = maxCounters}},
                     std::move(clock)) {}

memoryCounters::memoryCounters(std::vector<CounterClass> classes,
                               std::shared_ptr<const core::Clock> clock)
    : hash_{core::randomSipKey()}, clock_(std::move(clock)) {
  if (classes.empty()) classes.push_back({});
  for (size_t i = 0; i < classes.size(); ++i) {
    // Division rounds down: a capacity of 1000 gives 15 per shard, 960 in all, while 10 still
    // gives one per shard.
    perShard_.push_back(std::max<size_t>(1, classes[i].capacity / kShards));
    for (const std::string& name : classes[i].names) classByName_.emplace(name, i);
  }
  for (Shard& shard : shards_) {
    // The maps must be rebuilt with the drawn key; default-made ones would not hash with it.
    shard.entries = Map(0, hash_);
    shard.byExpiry.resize(classes.size());
  }
}

// A key without ':' is its own name, since substr then takes the whole key.
size_t memoryCounters::classOf(std::string_view key) const {
  const auto found = classByName_.find(key.substr(0, key.find(':')));
  return found != classByName_.end() ? found->second : perShard_.size() - 1;
}

// The caller holds the shard's lock. The index entry goes first because its pointer leads into the
// map node that the next erase frees.
size_t memoryCounters::evictExpired(Shard& shard, size_t cls, core::Time now, size_t max) {
  ExpiryIndex& index = shard.byExpiry[cls];
  size_t removed = 0;
  while (removed < max && !index.empty() && now > index.begin()->first) {
    const std::string* key = index.begin()->second;
    index.erase(index.begin());
    shard.entries.erase(*key);
    ++removed;
  }
  return removed;
}

Result<CounterHit> memoryCounters::Hit(const core::Context& /*ctx*/, std::string_view key,
                                       core::Duration window, int64_t limit) {
  const size_t cls = classOf(key);
  Shard& shard = shardOf(key);
  const core::Time now = clock_->now();
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) {
    ExpiryIndex& index = shard.byExpiry[cls];
    // Evicting even one counter makes room, so the hit fails only when nothing has expired.
    if (index.size() >= perShard_[cls] && evictExpired(shard, cls, now, kEvictBatch) == 0) {
      return std::unexpected(ErrCountersFull);
    }
    it =
        shard.entries.emplace(std::string(key), Entry{.count = 0, .resetAt = {}, .cls = cls}).first;
    // Indexed as closed at the zero time; the window opened below moves it.
    index.emplace(core::Time{}, &it->first);
  }
  Entry& entry = it->second;
  // A window is open until its closing instant, included; a new entry has none open.
  if (now > entry.resetAt) {
    ExpiryIndex& index = shard.byExpiry[entry.cls];
    // Erased under the old resetAt, before it changes: the set finds the pair by that value.
    index.erase({entry.resetAt, &it->first});
    entry.count = 0;
    entry.resetAt = now + window;
    index.emplace(entry.resetAt, &it->first);
  }
  // With a limit of 3, the fourth hit returns count 3 and counted false, and leaves the window's
  // end alone.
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
  if (const auto it = shard.entries.find(key); it != shard.entries.end()) {
    shard.byExpiry[it->second.cls].erase({it->second.resetAt, &it->first});
    shard.entries.erase(it);
  }
  return {};
}

Result<void> memoryCounters::Undo(const core::Context& /*ctx*/, std::string_view key) {
  Shard& shard = shardOf(key);
  const core::Time now = clock_->now();
  std::lock_guard lock(shard.mu);
  const auto it = shard.entries.find(key);
  // The counter keeps its window and its room even when the count drops to 0.
  if (it != shard.entries.end() && now <= it->second.resetAt && it->second.count > 0) {
    --it->second.count;
  }
  return {};
}

Result<int64_t> memoryCounters::Sweep(const core::Context& /*ctx*/, int64_t max) {
  const core::Time now = clock_->now();
  int64_t removed = 0;
  // At most one round of the shards, locking one at a time. A shard cut short by `max` waits until
  // the cursor comes round again.
  for (size_t visited = 0; visited < kShards && removed < max; ++visited) {
    Shard& shard = shards_[nextSweep_.fetch_add(1) % kShards];
    std::lock_guard lock(shard.mu);
    for (size_t cls = 0; cls < shard.byExpiry.size() && removed < max; ++cls) {
      removed +=
          static_cast<int64_t>(evictExpired(shard, cls, now, static_cast<size_t>(max - removed)));
    }
  }
  return removed;
}

// Shards are locked one after another, so under concurrent hits the total may match no single
// instant.
size_t memoryCounters::size() const {
  size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    total += shard.entries.size();
  }
  return total;
}

size_t memoryCounters::size(size_t classIndex) const {
  size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    if (classIndex < shard.byExpiry.size()) total += shard.byExpiry[classIndex].size();
  }
  return total;
}

}  // namespace havrel::store
