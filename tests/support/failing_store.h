// A Store that forwards to a real one but fails the operations a test names, so the 500 rows of
// the endpoints' reply tables can be reached.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "store/store.h"

namespace havrel::testing {

// Every override asks failing() about its own name first and reaches the inner store only when
// that returns false. An injected failure therefore leaves the real data untouched, and tests can
// still inspect it through the inner store.
class FailingStore final : public store::Store {
 public:
  // Ownership is shared, so a test may keep its own pointer to the inner store and set up data
  // behind the wrapper's back. The pointer must not be null, as calls are forwarded without a
  // check.
  explicit FailingStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}

  // From now on, `operation` (e.g. "GetUserByID") fails with "injected failure".
  void fail(const std::string& operation) {
    // The name has to equal the override's string exactly. A misspelt one is stored without
    // complaint and matches nothing, so the call simply succeeds.
    std::lock_guard lock(mu_);
    failing_.insert(operation);
  }
  // From now on, `hook` runs before each call of `operation` (outside the store's lock, so it may
  // act on the API); the call fails with "injected failure" when the hook returns true.
  void before(const std::string& operation, std::function<bool()> hook) {
    // One hook is kept per operation, and a second call replaces the first. A name also given to
    // fail() fails before its hook is looked up, so the hook does not run.
    std::lock_guard lock(mu_);
    hooks_[operation] = std::move(hook);
  }
  // Ends failures and hooks but keeps the blocked addresses, which last as long as this object.
  void heal() {
    std::lock_guard lock(mu_);
    failing_.clear();
    hooks_.clear();
  }
  // From now on, IsBlacklisted reports `email` as blocked.
  void block(const std::string& email) {
    // Addresses are kept byte for byte, with no trimming or case folding, so the test must block
    // the same form that the server later asks about.
    std::lock_guard lock(mu_);
    blocked_.insert(email);
  }

  template <class T>
  using Result = store::Result<T>;
  using Ctx = core::Context;

  Result<void> AddToBlacklist(const Ctx& ctx, std::string_view email) override {
    if (failing("AddToBlacklist")) return injected();
    return inner_->AddToBlacklist(ctx, email);
  }
  Result<store::Subscription> CancelSubscription(const Ctx& ctx, std::string_view userID,
                                                 std::string_view externalID,
                                                 core::Time cancelledAt) override {
    if (failing("CancelSubscription")) return injected();
    return inner_->CancelSubscription(ctx, userID, externalID, cancelledAt);
  }
  Result<void> CreateIdentity(const Ctx& ctx, store::Identity& identity) override {
    if (failing("CreateIdentity")) return injected();
    return inner_->CreateIdentity(ctx, identity);
  }
  using store::Store::CreateSession;
  // Declaring this override would hide the base class's other CreateSession overloads from callers
  // holding a FailingStore; the using-declaration above keeps them visible.
  Result<void> CreateSession(const Ctx& ctx, std::string_view token, std::string_view userID,
                             core::Time expiresAt, size_t perUser) override {
    if (failing("CreateSession")) return injected();
    return inner_->CreateSession(ctx, token, userID, expiresAt, perUser);
  }
  // The user is passed on by mutable reference, so whatever the inner store writes into it reaches
  // the caller. On an injected failure the object keeps the values it came with.
  Result<void> CreateUser(const Ctx& ctx, store::User& user) override {
    if (failing("CreateUser")) return injected();
    return inner_->CreateUser(ctx, user);
  }
  Result<void> DeleteAgent(const Ctx& ctx, std::string_view id) override {
    if (failing("DeleteAgent")) return injected();
    return inner_->DeleteAgent(ctx, id);
  }
  Result<void> DeleteSession(const Ctx& ctx, std::string_view token) override {
    if (failing("DeleteSession")) return injected();
    return inner_->DeleteSession(ctx, token);
  }
  Result<int64_t> DeleteSessionsByUser(const Ctx& ctx, std::string_view userID,
                                       std::string_view keepToken) override {
    if (failing("DeleteSessionsByUser")) return injected();
    return inner_->DeleteSessionsByUser(ctx, userID, keepToken);
  }
  Result<int64_t> DeleteExpiredSessions(const Ctx& ctx, int64_t limit) override {
    if (failing("DeleteExpiredSessions")) return injected();
    return inner_->DeleteExpiredSessions(ctx, limit);
  }
  Result<int64_t> DeleteStaleAgents(const Ctx& ctx, core::Duration threshold) override {
    if (failing("DeleteStaleAgents")) return injected();
    return inner_->DeleteStaleAgents(ctx, threshold);
  }
  Result<void> DeleteUser(const Ctx& ctx, std::string_view id) override {
    if (failing("DeleteUser")) return injected();
    return inner_->DeleteUser(ctx, id);
  }
  Result<store::Agent> GetAgent(const Ctx& ctx, std::string_view id) override {
    if (failing("GetAgent")) return injected();
    return inner_->GetAgent(ctx, id);
  }
  Result<store::sessionRecord> GetSession(const Ctx& ctx, std::string_view token) override {
    if (failing("GetSession")) return injected();
    return inner_->GetSession(ctx, token);
  }
  Result<store::User> GetUserByEmail(const Ctx& ctx, std::string_view email) override {
    if (failing("GetUserByEmail")) return injected();
    return inner_->GetUserByEmail(ctx, email);
  }
  Result<store::User> GetUserByID(const Ctx& ctx, std::string_view id) override {
    if (failing("GetUserByID")) return injected();
    return inner_->GetUserByID(ctx, id);
  }
  Result<store::User> GetUserByName(const Ctx& ctx, std::string_view name) override {
    if (failing("GetUserByName")) return injected();
    return inner_->GetUserByName(ctx, name);
  }
  Result<store::User> GetUserByFeedDigest(const Ctx& ctx, std::string_view digest) override {
    if (failing("GetUserByFeedDigest")) return injected();
    return inner_->GetUserByFeedDigest(ctx, digest);
  }
  // A named failure wins over a blocked address, and a blocked address over the inner store. An
  // address that is not blocked here can still be reported as blacklisted by the inner store.
  Result<bool> IsBlacklisted(const Ctx& ctx, std::string_view email) override {
    if (failing("IsBlacklisted")) return injected();
    {
      // The extra scope releases the lock before the call is forwarded, so a slow inner store does
      // not hold up other threads that use the wrapper.
      std::lock_guard lock(mu_);
      // The set's default comparison takes only std::string keys, hence the conversion from the
      // view.
      if (blocked_.contains(std::string(email))) return true;
    }
    return inner_->IsBlacklisted(ctx, email);
  }
  Result<std::vector<store::Agent>> ListAgents(const Ctx& ctx) override {
    if (failing("ListAgents")) return injected();
    return inner_->ListAgents(ctx);
  }
  // Addresses given to block() are not added to this list; it shows only what the inner store
  // holds.
  Result<std::vector<std::string>> ListBlacklist(const Ctx& ctx) override {
    if (failing("ListBlacklist")) return injected();
    return inner_->ListBlacklist(ctx);
  }
  Result<std::vector<store::Subscription>> ListSubscriptionsByUser(
      const Ctx& ctx, std::string_view userID) override {
    if (failing("ListSubscriptionsByUser")) return injected();
    return inner_->ListSubscriptionsByUser(ctx, userID);
  }
  Result<std::vector<store::User>> ListUsers(const Ctx& ctx) override {
    if (failing("ListUsers")) return injected();
    return inner_->ListUsers(ctx);
  }
  Result<void> RemoveFromBlacklist(const Ctx& ctx, std::string_view email) override {
    if (failing("RemoveFromBlacklist")) return injected();
    return inner_->RemoveFromBlacklist(ctx, email);
  }
  // A hook that returns false suits races: it can delete or change the user just before the update
  // is forwarded, and the inner store then works on the changed data.
  Result<void> UpdateUser(const Ctx& ctx, store::User& user) override {
    if (failing("UpdateUser")) return injected();
    return inner_->UpdateUser(ctx, user);
  }
  Result<void> UpsertAgent(const Ctx& ctx, store::Agent& agent) override {
    if (failing("UpsertAgent")) return injected();
    return inner_->UpsertAgent(ctx, agent);
  }
  Result<void> UpsertSubscription(const Ctx& ctx, store::Subscription& subscription) override {
    if (failing("UpsertSubscription")) return injected();
    return inner_->UpsertSubscription(ctx, subscription);
  }

 private:
  // Decides for all overrides whether a call fails. The lock covers only the lookup; the hook runs
  // after it is released, because std::mutex is not recursive and a hook that came back into this
  // store would deadlock. Hooks can thus run on several threads at once, and one that calls its
  // own operation must stop the recursion itself.
  bool failing(const std::string& operation) const {
    std::function<bool()> hook;
    {
      std::lock_guard lock(mu_);
      if (failing_.contains(operation)) return true;
      // Copied, not referenced, so that heal() or a new before() can erase or replace the entry
      // while this call is still running the old hook.
      if (const auto it = hooks_.find(operation); it != hooks_.end()) hook = it->second;
    }
    // Without a hook the std::function is empty and tests as false; calling it unchecked would
    // throw std::bad_function_call.
    return hook && hook();
  }
  // Returning std::unexpected instead of a Result lets one helper serve every override, whatever
  // its value type.
  static std::unexpected<core::Error> injected() {
    static const core::Error err("injected failure");
    return std::unexpected(err);
  }

  std::shared_ptr<store::Store> inner_;
  // Guards the three containers below but not inner_, which is set once in the constructor. It is
  // mutable because failing() is const and still has to lock it.
  mutable std::mutex mu_;
  std::set<std::string> failing_;
  std::map<std::string, std::function<bool()>> hooks_;
  std::set<std::string> blocked_;
};

}  // namespace havrel::testing
