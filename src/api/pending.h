// The records of the handler's pending-state tables: MFA challenges, e-mail verification codes and
// password reset tokens. They live only in memory, each table behind its own lock in the handler,
// and each table is bounded: expired records are swept in batches, and past the cap a new record
// is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bucket_sweep.h"
#include "core/error.h"
#include "core/time.h"

namespace havrel::api {

struct mfaChallenge {
  std::string userID;
  core::Time expiresAt;
  std::string totpSecret;
  std::string totpIssuer;
  std::string totpAccount;
  core::Time totpIssuedAt;
  int64_t failedAttempts = 0;
  core::Time lockedUntil;

  friend bool operator==(const mfaChallenge&, const mfaChallenge&) = default;
};

// A code sent to a registered user's address. `issueID` is drawn anew for each code issued and
// names its attempt counters (api/limits.h).
struct emailVerification {
  std::string userID;
  std::string email;
  std::string code;
  core::Time expiresAt;
  std::string issueID;
};

// A code sent to an address before its account exists.
struct registrationVerification {
  std::string email;
  std::string code;
  core::Time expiresAt;
  bool verified = false;
  std::string issueID;
};

struct passwordReset {
  std::string userID;
  std::string email;
  core::Time expiresAt;
};

// How many records one pending table holds at most, expired ones included until swept.
inline constexpr size_t kDefaultPendingTableCap = 100'000;
// Refusal of a new record by a table at its cap.
extern const core::Error ErrPendingTableFull;  // "pending table is full"

// A table of records that expire, keyed by token, code or address, and where its sweeps resume.
template <class Record>
struct pendingTable {
  // What the table holds, in the error of a refusal ("mfa challenges").
  std::string_view name;
  std::unordered_map<std::string, Record> records;
  size_t sweepCursor = 0;

  // Removes at most `limit` records expired at `now` (live until the instant after expiresAt).
  int64_t sweep(core::Time now, int64_t limit) {
    return core::sweepBuckets(
        records, sweepCursor, limit,
        [now](const auto& entry) { return now > entry.second.expiresAt; },
        [](const auto& entry) { return std::string_view(entry.first); },
        [this](std::string_view key) { records.erase(records.find(std::string(key))); });
  }

  // Whether one more key fits under `cap`, sweeping a short batch of expired records first when
  // the table is full; if not, ErrPendingTableFull naming the table. Keys already present always
  // fit.
  std::expected<void, core::Error> makeRoomFor(const std::string& key, size_t cap, core::Time now) {
    if (records.size() < cap || records.contains(key)) return {};
    sweep(now, kSweepWhenFull);
    if (records.size() < cap) return {};
    return std::unexpected(core::wrap(ErrPendingTableFull, name));
  }

  static constexpr int64_t kSweepWhenFull = 64;
};

}  // namespace havrel::api
