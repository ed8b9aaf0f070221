// memoryStore: subscriptions, external identities, agents and the (stateless) blacklist.
#include <algorithm>
#include <mutex>

#include "core/text.h"
#include "store/memory_store.h"

namespace havrel::store {

// Creates or updates the record under (user id, external id). An existing record keeps its ID and
// CreatedAt; the stored result is handed back through the caller's struct once the lock is
// released.
Result<void> memoryStore::UpsertSubscription(const core::Context& /*ctx*/,
                                             Subscription& subscription) {
  // The caller's values, prepared before the lock is taken.
  Subscription incoming = upsertValues(subscription);
  // References into `incoming`: the moves below take its other fields only, so both keys stay
  // readable to the end.
  const std::string& userID = incoming.UserID;
  const std::string& externalID = incoming.ExternalID;

  Subscription stored;
  {
    std::unique_lock lock(mu_);
    // Checked under the same lock as the write, so the user cannot be deleted in between. It comes
    // before the external id check: with both empty the caller gets ErrUserNotFound.
    if (userID.empty() || !byID_.contains(userID)) return std::unexpected(ErrUserNotFound);
    if (externalID.empty()) return std::unexpected(core::Error("external id is required"));
    // One clock reading for the whole call, so a new record has equal CreatedAt and UpdatedAt.
    const core::Time t = now();
    Map<Subscription>& owned = subscriptions_[userID];
    auto it = owned.find(externalID);
    if (it == owned.end()) {
      auto id = newID();
      if (!id) return std::unexpected(id.error());
      Subscription created;
      created.ID = std::move(*id);
      created.UserID = userID;
      created.ExternalID = externalID;
      created.CreatedAt = t;
      it = owned.emplace(externalID, std::move(created)).first;
    }
    // New and existing records share this path. Each field is overwritten, also by an empty value.
    Subscription& record = it->second;
    record.Provider = std::move(incoming.Provider);
    record.PaymentMethod = std::move(incoming.PaymentMethod);
    record.PaymentQRCode = std::move(incoming.PaymentQRCode);
    record.Kind = std::move(incoming.Kind);
    record.PlanID = std::move(incoming.PlanID);
    record.Status = std::move(incoming.Status);
    record.Meta = std::move(incoming.Meta);
    record.UpdatedAt = t;
    // An upsert never clears a cancellation time.
    if (subscription.CancelledAt) record.CancelledAt = subscription.CancelledAt;
    // Copied while the lock is held; after that another writer may change `record`.
    stored = record;
  }
  assignSubscription(subscription, stored);
  return {};
}

// A blank user id is ErrUserNotFound, but an unknown user, or one without subscriptions, gives an
// empty list.
Result<std::vector<Subscription>> memoryStore::ListSubscriptionsByUser(const core::Context& /*ctx*/,
                                                                       std::string_view userID) {
  const std::string_view key = core::trimSpace(userID);
  if (key.empty()) return std::unexpected(ErrUserNotFound);
  std::vector<Subscription> subs;
  {
    std::shared_lock lock(mu_);
    const auto it = subscriptions_.find(key);
    if (it != subscriptions_.end()) {
      subs.reserve(it->second.size());
      for (const auto& entry : it->second) subs.push_back(cloneSubscription(entry.second));
    }
  }
  // Newest first. The hash map has no order of its own, so equal times fall back to the ID to give
  // the same list on each call.
  std::sort(subs.begin(), subs.end(), [](const Subscription& a, const Subscription& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID < b.ID;
  });
  return subs;
}

// An unknown user and an unknown external id both give ErrSubscriptionNotFound. Cancelling again
// succeeds and replaces the earlier cancellation time.
Result<Subscription> memoryStore::CancelSubscription(const core::Context& /*ctx*/,
                                                     std::string_view userID,
                                                     std::string_view externalID,
                                                     core::Time cancelledAt) {
  const std::string_view userKey = core::trimSpace(userID);
  if (userKey.empty()) return std::unexpected(ErrUserNotFound);
  const std::string_view externalKey = core::trimSpace(externalID);

  std::unique_lock lock(mu_);
  const auto owned = subscriptions_.find(userKey);
  if (owned == subscriptions_.end()) return std::unexpected(ErrSubscriptionNotFound);
  const auto it = owned->second.find(externalKey);
  if (it == owned->second.end()) return std::unexpected(ErrSubscriptionNotFound);
  Subscription& record = it->second;
  record.Status = "cancelled";
  record.CancelledAt = cancelledAt;
  // The store's clock, whereas CancelledAt is the caller's value, so the two may differ.
  record.UpdatedAt = now();
  return cloneSubscription(record);
}

// Binds (Provider, ExternalID) once: a second identity with the same pair is refused and the first
// stays unchanged.
Result<void> memoryStore::CreateIdentity(const core::Context& /*ctx*/, Identity& identity) {
  // These defaults stay in the caller's record even when the identity turns out to be bound.
  if (identity.ID.empty()) {
    auto id = newID();
    if (!id) return std::unexpected(id.error());
    identity.ID = std::move(*id);
  }
  const core::Time t = now();
  // Only zero times are filled in; times the caller has set are stored as given.
  if (identity.CreatedAt.isZero()) identity.CreatedAt = t;
  if (identity.UpdatedAt.isZero()) identity.UpdatedAt = t;
  // The key and the copy are built before locking, which keeps their allocations out of the
  // exclusive section.
  IdentityKey key{identity.Provider, identity.ExternalID};
  Identity record = identity;

  std::unique_lock lock(mu_);
  // Lookup and insertion are one step, so of two concurrent calls for one pair exactly one
  // succeeds.
  if (!identities_.try_emplace(std::move(key), std::move(record)).second) {
    return std::unexpected(core::Error("identity already exists"));
  }
  return {};
}

// The caller's agent is replaced by the stored record, so it also receives the original CreatedAt
// and the new UpdatedAt.
Result<void> memoryStore::UpsertAgent(const core::Context& /*ctx*/, Agent& agent) {
  Agent stored;
  {
    std::unique_lock lock(mu_);
    const core::Time t = now();
    // Inserts a blank record when the ID is new; `created` tells the cases apart, and only a new
    // record gets its ID and CreatedAt set.
    auto [it, created] = agents_.try_emplace(agent.ID);
    Agent& record = it->second;
    if (created) {
      record.ID = agent.ID;
      record.CreatedAt = t;
    }
    record.Name = agent.Name;
    record.Groups = cloneStringSlice(agent.Groups);
    record.Healthy = agent.Healthy;
    // Taken from the caller, not from the clock. DeleteStaleAgents judges by this field, not by
    // UpdatedAt.
    record.LastHeartbeat = agent.LastHeartbeat;
    record.ClientsCount = agent.ClientsCount;
    record.SyncRevision = agent.SyncRevision;
    record.UpdatedAt = t;
    stored = record;
  }
  agent = std::move(stored);
  return {};
}

// The copy is made before the lock is released, so the caller never holds a reference into the
// map.
Result<Agent> memoryStore::GetAgent(const core::Context& /*ctx*/, std::string_view id) {
  std::shared_lock lock(mu_);
  const auto it = agents_.find(id);
  if (it == agents_.end()) return std::unexpected(core::Error("agent not found"));
  return it->second;
}

Result<std::vector<Agent>> memoryStore::ListAgents(const core::Context& /*ctx*/) {
  std::vector<Agent> agents;
  {
    std::shared_lock lock(mu_);
    agents.reserve(agents_.size());
    for (const auto& entry : agents_) agents.push_back(entry.second);
  }
  // std::string compares as unsigned bytes, which is the order callers rely on.
  std::sort(agents.begin(), agents.end(),
            [](const Agent& a, const Agent& b) { return a.ID < b.ID; });
  return agents;
}

// Deleting an unknown agent succeeds too, so the call can be repeated.
Result<void> memoryStore::DeleteAgent(const core::Context& /*ctx*/, std::string_view id) {
  std::unique_lock lock(mu_);
  if (const auto it = agents_.find(id); it != agents_.end()) agents_.erase(it);
  return {};
}

Result<int64_t> memoryStore::DeleteStaleAgents(const core::Context& /*ctx*/,
                                               core::Duration staleThreshold) {
  std::unique_lock lock(mu_);
  // With now at 1000 s and a threshold of 60 s the cutoff is 940 s: a heartbeat at 940 s stays,
  // one at 939 s goes.
  const core::Time cutoff = now() - staleThreshold;
  const auto removed = std::erase_if(agents_, [cutoff](const auto& entry) {
    const auto& heartbeat = entry.second.LastHeartbeat;
    // An agent without a heartbeat counts as stale, however recently it was created.
    return !heartbeat || *heartbeat < cutoff;
  });
  return static_cast<int64_t>(removed);
}

// An empty address is accepted but not stored, and adding an address twice leaves one entry.
Result<void> memoryStore::AddToBlacklist(const core::Context& /*ctx*/, std::string_view email) {
  std::string key = core::normalizeEmail(email);
  if (key.empty()) return {};
  std::unique_lock lock(mu_);
  blacklist_.insert(std::move(key));
  return {};
}

Result<void> memoryStore::RemoveFromBlacklist(const core::Context& /*ctx*/,
                                              std::string_view email) {
  // Normalised as in AddToBlacklist, so any spelling removes the entry. An address that is not
  // listed is no error.
  const std::string key = core::normalizeEmail(email);
  std::unique_lock lock(mu_);
  blacklist_.erase(key);
  return {};
}

Result<bool> memoryStore::IsBlacklisted(const core::Context& /*ctx*/, std::string_view email) {
  const std::string key = core::normalizeEmail(email);
  if (key.empty()) return false;
  std::shared_lock lock(mu_);
  return blacklist_.contains(key);
}

Result<std::vector<std::string>> memoryStore::ListBlacklist(const core::Context& /*ctx*/) {
  std::shared_lock lock(mu_);
  // The set is already sorted, so the copy needs no sort of its own.
  return std::vector<std::string>(blacklist_.begin(), blacklist_.end());
}

}  // namespace havrel::store
