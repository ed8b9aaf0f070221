// Pending state: short-lived records that wait for a user's next step (MFA challenges, e-mailed
// codes, password reset tokens, OAuth exchange codes). Each lives in a named table under a key
// (a token, a code or an address) until it expires, is taken or is removed. The value is the
// caller's own encoding; the store only keeps it, with the user it belongs to and its expiry.
//
// Every operation on one record is one atomic step, also across processes for a shared
// implementation: two instances updating one challenge see each other's updates in some order,
// and a record taken once is gone for every other taker. Implementations are safe for concurrent
// use; the in-memory one is memoryPendingTables, shared ones sit beside the stores whose database
// they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/time.h"
#include "store/store.h"

namespace havrel::store {

// Refusal of a new record by a table at its cap.
extern const core::Error ErrPendingTableFull;  // "pending table is full"

struct PendingRecord {
  std::string value;     // the caller's encoding
  std::string owner;     // the user the record belongs to; may be empty
  core::Time expiresAt;  // live until this instant, included
  // The client (its network address) that asked for the record; may be empty. A second owner, so
  // that records without a user, or many users' records asked for by one client, are bounded too.
  std::string client;

  friend bool operator==(const PendingRecord&, const PendingRecord&) = default;
};

// What an update does with the record it was shown.
enum class PendingAction {
  kKeep,    // leaves the table as it was
  kPut,     // stores the record as the update left it, creating it when there was none
  kRemove,  // removes the record
};

// Shown the live record under the key (nothing when there is none or it has expired), changes it
// or fills it in, and says what to do. It may run more than once for one Update (a shared table
// runs it again when another instance wrote the record meanwhile), so it only computes: no I/O,
// no other table. An error leaves the table as it was and is Update's error.
using PendingUpdate = std::function<Result<PendingAction>(std::optional<PendingRecord>& record)>;

// How many records one table holds, and how many of them one owner and one client hold. An owner
// or a client at its cap loses its oldest record to a new one, so that only many owners together
// fill a table. SIZE_MAX is no cap; a bare number caps the table alone.
struct PendingCaps {
  size_t table = SIZE_MAX;
  size_t perOwner = SIZE_MAX;   // records of one non-empty owner; at least 1
  size_t perClient = SIZE_MAX;  // records of one non-empty client; at least 1

  PendingCaps(size_t tableCap) : table(tableCap) {}  // NOLINT: a bare cap converts
  PendingCaps(size_t tableCap, size_t ownerCap, size_t clientCap)
      : table(tableCap), perOwner(ownerCap), perClient(clientCap) {}
};

class PendingTables {
 public:
  virtual ~PendingTables() = default;

  // The live record under `key`; nothing when missing or expired.
  virtual Result<std::optional<PendingRecord>> Get(const core::Context& ctx, std::string_view table,
                                                   std::string_view key) = 0;
  // Runs `update` on the live record under `key` in one atomic step and returns the record as the
  // table then holds it (nothing when removed or absent). A kPut first makes room for the record
  // among its owner's and its client's: when its owner (client) already holds `caps.perOwner`
  // (`caps.perClient`) other records of the table, live or expired, the oldest of them (by when
  // their keys were created) are removed, in the same atomic step, also across instances. Then a
  // kPut that creates a key in a table holding `caps.table` records removes expired ones; if that
  // leaves no room it is refused with ErrPendingTableFull (the records removed so far stay
  // removed). A key already present always fits the table and keeps its age.
  virtual Result<std::optional<PendingRecord>> Update(const core::Context& ctx,
                                                      std::string_view table, std::string_view key,
                                                      const PendingUpdate& update,
                                                      const PendingCaps& caps) = 0;
  // Removes the record under `key` and returns it if it was live: of many takers of one record,
  // exactly one gets it.
  virtual Result<std::optional<PendingRecord>> Take(const core::Context& ctx,
                                                    std::string_view table,
                                                    std::string_view key) = 0;
  // Removes the record under `key`, live or not.
  virtual Result<void> Delete(const core::Context& ctx, std::string_view table,
                              std::string_view key) = 0;
  // Removes every record of `table` whose owner is `owner` (not empty) and returns how many.
  virtual Result<int64_t> DeleteOwnedBy(const core::Context& ctx, std::string_view table,
                                        std::string_view owner) = 0;
  // Whether `table` has room for one more key under `cap`, removing expired records first when it
  // is full: ErrPendingTableFull when it has none.
  virtual Result<void> MakeRoom(const core::Context& ctx, std::string_view table, size_t cap) = 0;
  // Removes at most `limit` records of `table` that expired before now and returns how many.
  virtual Result<int64_t> Sweep(const core::Context& ctx, std::string_view table,
                                int64_t limit) = 0;
  // The records `table` holds, expired ones not yet removed included.
  virtual Result<int64_t> Count(const core::Context& ctx, std::string_view table) = 0;
};

}  // namespace havrel::store
