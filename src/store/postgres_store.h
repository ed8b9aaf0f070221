// postgresStore keeps the identity store in a PostgreSQL database that many havrel-server
// instances share. It keeps the in-memory store's contract to the letter (the same failures in the
// same order, the same normalisation, copies in and out) and, like the SQLite store:
//
// - every operation is one transaction, so a failed operation changes nothing, and a write that
//   returned has been committed;
// - sessions are stored under the SHA-256 digest of their token, never the token itself;
// - every value is a bound parameter.
//
// Uniqueness (names ignoring case, e-mails, ids) is enforced by the database's unique indexes, so
// it holds across instances: an operation that loses a race with another instance runs again and
// answers as if it had run after the winner. Texts that are keys compare byte by byte ("C"
// collation), whatever the database's default collation, so orders match the other stores.
//
// The schema carries its version in the table havrel_schema_migrations, one row per step applied.
// Opening the store brings it up to date inside one transaction under an advisory lock, so
// instances that start together migrate once; a database written by a newer release is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "store/postgres.h"
#include "store/store.h"

namespace havrel::crypto {
class SecretBox;
}

namespace havrel::store {

// The schema this release writes.
inline constexpr int64_t kPostgresSchemaVersion = 4;

struct PostgresStoreOptions {
  std::shared_ptr<const core::Clock> clock = core::systemClock();
  pg::PoolOptions pool;
  // The key TOTP secrets are sealed with in the database (store/sealed_secrets.h); none keeps them
  // in the clear. Opening checks it against the database and seals the secrets still in the clear.
  std::shared_ptr<const crypto::SecretBox> secrets;
};

class postgresStore;

// Connects to the database at `uri` (a libpq connection URI) and migrates it to
// kPostgresSchemaVersion. The error says what is wrong in one line.
Result<std::shared_ptr<postgresStore>> OpenPostgresStore(const std::string& uri,
                                                         PostgresStoreOptions options = {});

class postgresStore final : public Store {
 public:
  postgresStore(const postgresStore&) = delete;
  postgresStore& operator=(const postgresStore&) = delete;

  Result<void> AddToBlacklist(const core::Context& ctx, std::string_view email) override;
  Result<Subscription> CancelSubscription(const core::Context& ctx, std::string_view userID,
                                          std::string_view externalID,
                                          core::Time cancelledAt) override;
  Result<void> CreateIdentity(const core::Context& ctx, Identity& identity) override;
  using Store::CreateSession;
  Result<void> CreateSession(const core::Context& ctx, std::string_view token,
                             std::string_view userID, core::Time expiresAt,
                             size_t perUser) override;
  Result<void> CreateUser(const core::Context& ctx, User& user) override;
  Result<void> DeleteAgent(const core::Context& ctx, std::string_view id) override;
  Result<void> DeleteSession(const core::Context& ctx, std::string_view token) override;
  Result<int64_t> DeleteSessionsByUser(const core::Context& ctx, std::string_view userID,
                                       std::string_view keepToken) override;
  Result<int64_t> DeleteExpiredSessions(const core::Context& ctx, int64_t limit) override;
  Result<int64_t> DeleteStaleAgents(const core::Context& ctx,
                                    core::Duration staleThreshold) override;
  Result<void> DeleteUser(const core::Context& ctx, std::string_view id) override;
  Result<Agent> GetAgent(const core::Context& ctx, std::string_view id) override;
  Result<sessionRecord> GetSession(const core::Context& ctx, std::string_view token) override;
  // One statement for both.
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
  Result<std::vector<User>> ListUsers(const core::Context& ctx) override;
  Result<void> RemoveFromBlacklist(const core::Context& ctx, std::string_view email) override;
  Result<void> UpdateUser(const core::Context& ctx, User& user) override;
  Result<void> UpsertAgent(const core::Context& ctx, Agent& agent) override;
  Result<void> UpsertSubscription(const core::Context& ctx, Subscription& subscription) override;

  // The pool the store runs on, for what shares its database.
  const std::shared_ptr<pg::Pool>& pool() const { return pool_; }

 private:
  friend Result<std::shared_ptr<postgresStore>> OpenPostgresStore(const std::string& uri,
                                                                  PostgresStoreOptions options);
  postgresStore(std::shared_ptr<pg::Pool> pool, PostgresStoreOptions options)
      : pool_(std::move(pool)), options_(std::move(options)) {}

  core::Time now() const { return options_.clock->now(); }
  const crypto::SecretBox* box() const { return options_.secrets.get(); }

  const std::shared_ptr<pg::Pool> pool_;
  const PostgresStoreOptions options_;
};

}  // namespace havrel::store
