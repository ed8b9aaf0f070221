// Counters in process memory: a map split into shards by the key's hash, each behind a lock of its
// own, so hits on different keys rarely wait for each other and never for the identity store.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "store/counters.h"

namespace havrel::store {

class memoryCounters final : public Counters {
 public:
  // At most `maxCounters` live counters at once (split evenly over the shards, at least one
  // each); `clock` must not be null.
  memoryCounters(size_t maxCounters, std::shared_ptr<const core::Clock> clock);

  Result<CounterHit> Hit(const core::Context& ctx, std::string_view key, core::Duration window,
                         int64_t limit) override;
  Result<CounterHit> Get(const core::Context& ctx, std::string_view key) override;
  Result<void> Reset(const core::Context& ctx, std::string_view key) override;
  // Visits the shards in turn, carrying on where the last sweep stopped, so that repeated small
  // sweeps cover the whole table.
  Result<int64_t> Sweep(const core::Context& ctx, int64_t max) override;

  // Counters held, expired ones not yet swept included.
  size_t size() const;

 private:
  static constexpr size_t kShards = 64;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    int64_t count = 0;
    core::Time resetAt;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
  };

  Shard& shardOf(std::string_view key) { return shards_[Hash{}(key) % kShards]; }

  const size_t maxPerShard_;
  const std::shared_ptr<const core::Clock> clock_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> nextSweep_{0};
};

}  // namespace havrel::store
