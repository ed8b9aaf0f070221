// Counters in process memory: a map split into shards, each behind a lock of its own, so hits on
// different keys rarely wait for each other and never for the identity store.
//
// Keys come from clients (addresses, names, e-mail addresses), so the table is built to stay
// useful when they are chosen to hurt it: a key's shard follows a SipHash under a key drawn at
// construction, which nobody outside the process knows, and keys fall into classes (by their
// name, the text before the first ':'), each with room of its own in every shard, so filling one
// class leaves the others their room. A class with no room left first evicts its expired
// counters, those that closed earliest first; only when none has closed is the hit refused with
// ErrCountersFull, and the caller refuses the request: a full table never reads as a count of 0.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/siphash.h"
#include "store/counters.h"

namespace havrel::store {

// A class of counter keys and the most counters of it held at once.
struct CounterClass {
  std::vector<std::string> names;  // names of its keys (the text before the first ':')
  size_t capacity = 0;
};

class memoryCounters final : public Counters {
 public:
  // One class holding every key, at most `maxCounters` of them (split evenly over the shards, at
  // least one each); `clock` must not be null.
  memoryCounters(size_t maxCounters, std::shared_ptr<const core::Clock> clock);
  // Keys in `classes`, a key whose name no class lists falling into the last one; `classes` must
  // not be empty.
  memoryCounters(std::vector<CounterClass> classes, std::shared_ptr<const core::Clock> clock);

  Result<CounterHit> Hit(const core::Context& ctx, std::string_view key, core::Duration window,
                         int64_t limit) override;
  Result<CounterHit> Get(const core::Context& ctx, std::string_view key) override;
  Result<void> Reset(const core::Context& ctx, std::string_view key) override;
  // Visits the shards in turn, carrying on where the last sweep stopped, so that repeated small
  // sweeps cover the whole table.
  Result<int64_t> Sweep(const core::Context& ctx, int64_t max) override;
  Result<void> Undo(const core::Context& ctx, std::string_view key) override;
  bool answersFromMemory() const override { return true; }

  // Counters held, expired ones not yet swept included: all of them, or those of the class at
  // `classIndex`.
  size_t size() const;
  size_t size(size_t classIndex) const;

 private:
  static constexpr size_t kShards = 64;
  // Expired counters a hit that finds its class full evicts at most.
  static constexpr size_t kEvictBatch = 8;

  struct Hash {
    using is_transparent = void;
    core::SipKey key;
    size_t operator()(std::string_view s) const { return core::sipHash24(key, s); }
  };
  struct Entry {
    int64_t count = 0;
    core::Time resetAt;
    size_t cls = 0;
  };
  // A class's counters in one shard by the instant their window closes, so the first to evict
  // are found without a scan. The key points into the map's node, which never moves.
  using ExpiryIndex = std::set<std::pair<core::Time, const std::string*>>;
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  struct Shard {
    mutable std::mutex mu;
    Map entries;
    std::vector<ExpiryIndex> byExpiry;
  };

  Shard& shardOf(std::string_view key) { return shards_[hash_(key) >> 58]; }
  size_t classOf(std::string_view key) const;
  // Removes up to `max` counters of class `cls` in `shard` closed before `now`; how many went.
  static size_t evictExpired(Shard& shard, size_t cls, core::Time now, size_t max);

  static_assert(kShards == 64, "shardOf takes the top six bits of the hash");
  const Hash hash_;
  // Names are the program's own, not a client's, so the plain hash does for them.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> classByName_;
  std::vector<size_t> perShard_;  // room of each class in each shard
  const std::shared_ptr<const core::Clock> clock_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> nextSweep_{0};
};

}  // namespace havrel::store
