// memoryStore keeps every record of the identity store in process memory and loses them when it is
// destroyed. It is safe for concurrent use: one reader-writer lock guards all of its maps, held
// shared by reads and exclusively by writes for the whole operation, and nothing is called out of
// the store while it is held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "store/store.h"

namespace havrel::store {

class memoryStore;

// A new, empty store on the system clock, with super-administrator counting disabled.
std::shared_ptr<Store> NewMemoryStore();

// A new, empty store reading the time from `clock`, which must not be null. CountSuperAdmins works
// only when `allowSuperAdminCounting` is set.
std::shared_ptr<memoryStore> newMemoryStore(bool allowSuperAdminCounting,
                                            std::shared_ptr<const core::Clock> clock);

class memoryStore final : public Store {
 public:
  memoryStore(bool allowSuperAdminCounting, std::shared_ptr<const core::Clock> clock);
  memoryStore(const memoryStore&) = delete;
  memoryStore& operator=(const memoryStore&) = delete;

  // Blacklisted addresses are kept trimmed and lower-cased, so a check matches whatever case and
  // blanks either side was written with; an empty address is never blocked. Listed in order.
  Result<void> AddToBlacklist(const core::Context& ctx, std::string_view email) override;
  Result<Subscription> CancelSubscription(const core::Context& ctx, std::string_view userID,
                                          std::string_view externalID,
                                          core::Time cancelledAt) override;
  // The user id is not checked.
  Result<void> CreateIdentity(const core::Context& ctx, Identity& identity) override;
  using Store::CreateSession;
  Result<void> CreateSession(const core::Context& ctx, std::string_view token,
                             std::string_view userID, core::Time expiresAt,
                             size_t perUser) override;
  Result<void> CreateUser(const core::Context& ctx, User& user) override;
  Result<void> DeleteAgent(const core::Context& ctx, std::string_view id) override;
  // Expired sessions are never removed by the store itself, only by DeleteSession,
  // DeleteSessionsByUser and DeleteExpiredSessions.
  Result<void> DeleteSession(const core::Context& ctx, std::string_view token) override;
  // Costs the number of the user's sessions, not of all sessions.
  Result<int64_t> DeleteSessionsByUser(const core::Context& ctx, std::string_view userID,
                                       std::string_view keepToken) override;
  // Looks at a bounded run of the session table's buckets per call, resuming where the last call
  // stopped, so each call costs about `limit` entries however many sessions there are.
  Result<int64_t> DeleteExpiredSessions(const core::Context& ctx, int64_t limit) override;
  Result<int64_t> DeleteStaleAgents(const core::Context& ctx,
                                    core::Duration staleThreshold) override;
  Result<void> DeleteUser(const core::Context& ctx, std::string_view id) override;
  Result<Agent> GetAgent(const core::Context& ctx, std::string_view id) override;
  Result<sessionRecord> GetSession(const core::Context& ctx, std::string_view token) override;
  bool answersFromMemory() const override { return true; }
  // Both under one hold of the lock.
  Result<sessionUser> GetSessionUser(const core::Context& ctx, std::string_view token) override;
  Result<User> GetUserByEmail(const core::Context& ctx, std::string_view email) override;
  Result<User> GetUserByID(const core::Context& ctx, std::string_view id) override;
  Result<User> GetUserByName(const core::Context& ctx, std::string_view name) override;
  Result<User> GetUserByFeedDigest(const core::Context& ctx, std::string_view digest) override;
  Result<bool> IsBlacklisted(const core::Context& ctx, std::string_view email) override;
  Result<std::vector<Agent>> ListAgents(const core::Context& ctx) override;
  Result<std::vector<std::string>> ListBlacklist(const core::Context& ctx) override;
  Result<std::vector<Subscription>> ListSubscriptionsByUser(const core::Context& ctx,
                                                            std::string_view userID) override;
  // Users with the same CreatedAt come in ID order.
  Result<std::vector<User>> ListUsers(const core::Context& ctx) override;
  Result<void> RemoveFromBlacklist(const core::Context& ctx, std::string_view email) override;
  Result<void> UpdateUser(const core::Context& ctx, User& user) override;
  Result<void> UpsertAgent(const core::Context& ctx, Agent& agent) override;
  Result<void> UpsertSubscription(const core::Context& ctx, Subscription& subscription) override;

  // The number of users for which isSuperAdmin holds; ErrSuperAdminCountingDisabled on a store
  // built without counting.
  Result<int64_t> CountSuperAdmins(const core::Context& ctx);

  // For tests: every broken invariant of the indexes and maps, one sentence each; empty when the
  // store is consistent. Takes the lock shared, so it may run alongside other operations.
  std::vector<std::string> checkInvariants() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  // An external identity is keyed by its two parts as they are: joined into one text, ("a:b", "c")
  // and ("a", "b:c") would be the same key.
  using IdentityKey = std::pair<std::string, std::string>;
  struct IdentityKeyHash {
    size_t operator()(const IdentityKey& key) const {
      const size_t h = Hash{}(key.first);
      return h ^ (Hash{}(key.second) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2));
    }
  };
  // Stored users are immutable: a write replaces the record, so all the indexes share it.
  using UserPtr = std::shared_ptr<const User>;

  // The key a session is stored and found under. The tokens the API makes, 64 lower-case
  // hexadecimal characters, are kept as their 32 bytes behind the byte 1; a token that starts with
  // byte 0 or 1 is kept behind byte 0; any other token as it is. Distinct tokens have distinct
  // keys.
  class SessionKey {
   public:
    explicit SessionKey(std::string_view token);
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
    std::string_view view() const { return view_; }

   private:
    std::array<char, 33> packed_;
    std::string escaped_;
    std::string_view view_;
  };

  // A stored session keeps its key and user id in one buffer, a single allocation besides its
  // hash node, because sessions outnumber every other record.
  class StoredSession {
   public:
    StoredSession(std::string_view key, std::string_view userID, core::Time expiresAt);
    std::string_view key() const { return {text_.get(), keySize_}; }
    std::string_view userID() const { return {text_.get() + keySize_, userIDSize_}; }
    core::Time expiresAt() const { return expiresAt_; }

   private:
    std::unique_ptr<char[]> text_;  // the key, then the user id
    uint32_t keySize_;
    uint32_t userIDSize_;
    core::Time expiresAt_;
  };
  struct SessionHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return Hash{}(key); }
    size_t operator()(const StoredSession& s) const { return Hash{}(s.key()); }
  };
  struct SessionEq {
    using is_transparent = void;
    static std::string_view key(std::string_view key) { return key; }
    static std::string_view key(const StoredSession& s) { return s.key(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };

  core::Time now() const { return clock_->now(); }
  // The live session under `token` and, when `user` is given, its user (left empty when gone),
  // both under one hold of the lock.
  Result<sessionRecord> readSession(std::string_view token, UserPtr* user) const;
  // Erases the session at `it` and its entry in sessionsByUser_; the caller holds mu_ exclusively.
  void eraseSession(std::unordered_set<StoredSession, SessionHash, SessionEq>::iterator it);
  // A random version 4 UUID in canonical text form.
  static Result<std::string> newID();

  const bool allowSuperAdminCounting_;
  const std::shared_ptr<const core::Clock> clock_;

  mutable std::shared_mutex mu_;
  Map<UserPtr> byID_;     // user ID -> user
  Map<UserPtr> byEmail_;  // trimmed, lower-cased e-mail -> user; no entry for an empty e-mail
  Map<UserPtr> byName_;   // name key (see nameKey in memory_store.cc) -> user
  Map<UserPtr> byProxy_;  // proxyKey -> user
  Map<UserPtr> byFeed_;   // FeedDigest -> user; no entry for an empty digest
  Map<Map<Subscription>> subscriptions_;  // trimmed user id -> trimmed external id -> record
  Map<Agent> agents_;                     // agent ID -> record
  std::set<std::string, std::less<>> blacklist_;  // trimmed, lower-cased addresses
  std::unordered_set<StoredSession, SessionHash, SessionEq> sessions_;  // by SessionKey
  // user id -> that user's sessions; set nodes never move, so the pointers stay valid until erased
  Map<std::vector<const StoredSession*>> sessionsByUser_;
  size_t sweepBucket_ = 0;  // where the next DeleteExpiredSessions starts; guarded by mu_
  // (Provider, ExternalID) -> record
  std::unordered_map<IdentityKey, Identity, IdentityKeyHash> identities_;
};

}  // namespace havrel::store
