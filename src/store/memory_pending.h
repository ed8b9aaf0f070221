// memoryPendingTables keeps pending records in process memory, each table a hash map behind a
// lock of its own, swept in bounded batches that resume where the last one stopped, with each
// owner's and each client's records indexed by age so a cap per owner costs a look at that owner's
// records only. The default of a single instance; lost at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "store/pending.h"

namespace havrel::store {

class memoryPendingTables final : public PendingTables {
 public:
  explicit memoryPendingTables(std::shared_ptr<const core::Clock> clock);

  Result<std::optional<PendingRecord>> Get(const core::Context& ctx, std::string_view table,
                                           std::string_view key) override;
  Result<std::optional<PendingRecord>> Update(const core::Context& ctx, std::string_view table,
                                              std::string_view key, const PendingUpdate& update,
                                              const PendingCaps& caps) override;
  Result<std::optional<PendingRecord>> Take(const core::Context& ctx, std::string_view table,
                                            std::string_view key) override;
  Result<void> Delete(const core::Context& ctx, std::string_view table,
                      std::string_view key) override;
  Result<int64_t> DeleteOwnedBy(const core::Context& ctx, std::string_view table,
                                std::string_view owner) override;
  Result<void> MakeRoom(const core::Context& ctx, std::string_view table, size_t cap) override;
  Result<int64_t> Sweep(const core::Context& ctx, std::string_view table, int64_t limit) override;
  Result<int64_t> Count(const core::Context& ctx, std::string_view table) override;

  // Expired records a full table removes before it refuses a new key.
  static constexpr int64_t kSweepWhenFull = 64;

 private:
  struct Entry {
    PendingRecord record;
    uint64_t created;  // the table's count of keys created when this one was
  };
  // Owner (or client) -> creation number -> key, for the records that name one.
  using AgeIndex = std::unordered_map<std::string, std::map<uint64_t, std::string>>;
  struct Table {
    std::mutex mu;
    std::unordered_map<std::string, Entry> records;
    AgeIndex byOwner;
    AgeIndex byClient;
    uint64_t created = 0;
    size_t sweepCursor = 0;  // where the next sweep resumes

    int64_t sweep(core::Time now, int64_t limit);
    bool hasRoom(std::string_view key, size_t cap, core::Time now);
    void insert(const std::string& key, PendingRecord record);
    void replace(Entry& entry, const std::string& key, PendingRecord record);
    void erase(std::unordered_map<std::string, Entry>::iterator it);
    // Removes the oldest records of `who` in `index` but the one under `key` until `who` holds
    // fewer than `cap` others.
    void evictOldest(AgeIndex& index, const std::string& who, const std::string& key, size_t cap);
  };
  // The table named `name`, made on first use; tables are never removed.
  Table& table(std::string_view name);

  const std::shared_ptr<const core::Clock> clock_;
  std::mutex tablesMu_;  // guards the map only, never held with a table's lock
  std::map<std::string, std::unique_ptr<Table>, std::less<>> tables_;
};

}  // namespace havrel::store
