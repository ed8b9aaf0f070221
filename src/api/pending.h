// The records of the handler's pending-state tables: MFA challenges, e-mail verification codes,
// password reset tokens and OAuth exchange codes. They are kept in store::PendingTables (in
// memory, or in the database instances share), each table bounded: expired records are swept in
// batches, and past the cap a new record is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "store/pending.h"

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
  // When the challenge was opened: no refresh keeps it alive for longer than a fixed time after
  // this (zero in records written before it was kept; the next update sets it).
  core::Time issuedAt;
  // The pending-record key (pendingClientKey) of the client that opened it; empty when unknown.
  std::string client;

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
  std::string client;  // as in mfaChallenge
};

// A code sent to an address before its account exists.
struct registrationVerification {
  std::string email;
  std::string code;
  core::Time expiresAt;
  bool verified = false;
  std::string issueID;
  std::string client;  // as in mfaChallenge
};

struct passwordReset {
  std::string userID;
  std::string email;
  core::Time expiresAt;
  std::string client;  // as in mfaChallenge
};

struct oauthExchangeCode {
  std::string userID;
  core::Time expiresAt;
};

// How many records one pending table holds at most, expired ones included until swept.
inline constexpr size_t kDefaultPendingTableCap = 100'000;
using store::ErrPendingTableFull;

// The pending tables, by the names their refusals carry.
inline constexpr std::string_view kMFAChallengeTable = "mfa challenges";
inline constexpr std::string_view kVerificationTable = "verification codes";
inline constexpr std::string_view kRegistrationTable = "registration codes";
inline constexpr std::string_view kPasswordResetTable = "password reset tokens";
inline constexpr std::string_view kOAuthExchangeTable = "oauth exchange codes";
inline constexpr std::array<std::string_view, 5> kPendingTables{
    kMFAChallengeTable, kVerificationTable, kRegistrationTable, kPasswordResetTable,
    kOAuthExchangeTable};

// Each record as the pending tables keep it: its fields but the expiry and the client as a JSON
// object, its expiry, owning user and client beside it. A value that does not decode is an error
// naming the table.
store::PendingRecord encodePending(const mfaChallenge& record);
store::PendingRecord encodePending(const emailVerification& record);
store::PendingRecord encodePending(const registrationVerification& record);
store::PendingRecord encodePending(const passwordReset& record);
store::PendingRecord encodePending(const oauthExchangeCode& record);
template <class Record>
std::expected<Record, core::Error> decodePending(const store::PendingRecord& stored);

// A read of a pending table that failed holds no record for the caller: the request fails as for
// an unknown code, token or challenge, never as if it had been let through. The error is logged
// with the table's name.
template <class Record>
std::optional<Record> recordOrNone(const std::expected<std::optional<Record>, core::Error>& got,
                                   std::string_view table) {
  if (got) return *got;
  core::log::error("cannot read a pending table", {{"table", table}, {"err", got.error()}});
  return std::nullopt;
}

// One table of `Record`s on the handler's pending tables, read and written with a background
// context (these records outlive the request that made them).
template <class Record>
class typedPendingTable {
 public:
  typedPendingTable(store::PendingTables& tables, std::string_view name, store::PendingCaps caps)
      : tables_(tables), name_(name), cap_(caps) {}

  // The live record under `key`, or nothing.
  std::expected<std::optional<Record>, core::Error> get(std::string_view key) const {
    auto stored = tables_.Get(core::Context::background(), name_, key);
    if (!stored) return std::unexpected(stored.error());
    return decoded(*stored);
  }
  // Stores `record` under `key`, refused with ErrPendingTableFull when the key is new and the
  // table is full; its owner's and client's oldest records past their caps make way for it.
  std::expected<void, core::Error> put(std::string_view key, const Record& record) const {
    auto stored = tables_.Update(
        core::Context::background(), name_, key,
        [&](std::optional<store::PendingRecord>& current) -> store::Result<store::PendingAction> {
          current = encodePending(record);
          return store::PendingAction::kPut;
        },
        cap_);
    if (!stored) return std::unexpected(stored.error());
    return {};
  }
  // Runs `update` on the live record (nothing when there is none) in one atomic step: it returns
  // kKeep, or kPut with the record it filled in or changed, or kRemove. The record after it.
  template <class Update>
  std::expected<std::optional<Record>, core::Error> update(std::string_view key,
                                                           const Update& update) const {
    auto stored = tables_.Update(
        core::Context::background(), name_, key,
        [&](std::optional<store::PendingRecord>& current) -> store::Result<store::PendingAction> {
          std::optional<Record> record;
          if (current) {
            auto read = decodePending<Record>(*current);
            if (!read) return std::unexpected(read.error());
            record = std::move(*read);
          }
          const store::PendingAction action = update(record);
          if (action == store::PendingAction::kPut) {
            if (!record) return std::unexpected(core::Error("pending update stored no record"));
            current = encodePending(*record);
          }
          return action;
        },
        cap_);
    if (!stored) return std::unexpected(stored.error());
    return decoded(*stored);
  }
  // Removes the record under `key` and returns it when it was live.
  std::expected<std::optional<Record>, core::Error> take(std::string_view key) const {
    auto stored = tables_.Take(core::Context::background(), name_, key);
    if (!stored) return std::unexpected(stored.error());
    return decoded(*stored);
  }
  std::expected<void, core::Error> remove(std::string_view key) const {
    return tables_.Delete(core::Context::background(), name_, key);
  }

 private:
  std::expected<std::optional<Record>, core::Error> decoded(
      const std::optional<store::PendingRecord>& stored) const {
    if (!stored) return std::nullopt;
    auto record = decodePending<Record>(*stored);
    if (!record) return std::unexpected(record.error());
    return std::move(*record);
  }

  store::PendingTables& tables_;
  std::string_view name_;
  store::PendingCaps cap_;
};

}  // namespace havrel::api
