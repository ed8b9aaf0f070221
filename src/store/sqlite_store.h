// sqliteStore keeps the identity store in one SQLite file, so accounts, sessions and
// subscriptions outlive the process. It keeps the in-memory store's contract to the letter (the
// same failures in the same order, the same normalisation, copies in and out) and adds:
//
// - every operation is one transaction, so a failed operation changes nothing on disk, and a
//   write that returned has reached the disk (WAL with synchronous=FULL);
// - sessions are stored under the SHA-256 digest of their token, never the token itself, so a
//   copy of the file gives no live session;
// - expired sessions are removed in bounded batches whenever a session is created;
// - one writer connection (writes queue on it, as SQLite allows one writer at a time) and a pool
//   of reader connections, so reads never wait for each other or, in WAL mode, for the writer;
// - the schema carries its version in PRAGMA user_version and is brought up to date at open; a
//   file written by a newer release is refused.
//
// Safe for concurrent use. Operations honour the caller's context: one that is already done
// fails at once, and a statement still running when it ends is interrupted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "store/store.h"

struct sqlite3;

namespace havrel::crypto {
class SecretBox;
}

namespace havrel::store {

// The schema this release writes. Version 0 is a file without the store's tables (a new file, or
// one that held only the permission matrix of an earlier release).
inline constexpr int64_t kSQLiteSchemaVersion = 4;

struct SQLiteStoreOptions {
  std::shared_ptr<const core::Clock> clock = core::systemClock();
  // Reader connections open at most at once; a read beyond them waits for one to come back.
  size_t maxReaders = 8;
  // How long a statement waits for a lock held by another connection or process.
  std::chrono::milliseconds busyTimeout{5000};
  // Expired sessions removed at most per CreateSession.
  int64_t sessionSweepBatch = 256;
  // Each commit waits until it is on the disk (synchronous=FULL). Off (synchronous=NORMAL), a
  // commit survives the process being killed but the last ones may be lost if the machine loses
  // power: only for loading data in bulk, as the benchmarks do.
  bool durableCommits = true;
  // The key TOTP secrets are sealed with on disk (store/sealed_secrets.h); none keeps them in the
  // clear. Opening checks it against the file and seals the secrets still in the clear.
  std::shared_ptr<const crypto::SecretBox> secrets;
};

class sqliteStore;

// Opens (creating when missing) the database file at `path` and migrates it to
// kSQLiteSchemaVersion. The path is a plain file name, never interpreted as a URI. The error
// says what is wrong with the file in one line.
Result<std::shared_ptr<sqliteStore>> OpenSQLiteStore(const std::string& path,
                                                     SQLiteStoreOptions options = {});

class sqliteStore final : public Store {
 public:
  ~sqliteStore() override;
  sqliteStore(const sqliteStore&) = delete;
  sqliteStore& operator=(const sqliteStore&) = delete;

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
  // One statement, so one read transaction, for both.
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

  const std::string& path() const { return path_; }

  // One connection and the statements prepared on it; defined in sqlite_store.cc.
  struct Connection;

 private:
  friend Result<std::shared_ptr<sqliteStore>> OpenSQLiteStore(const std::string& path,
                                                              SQLiteStoreOptions options);
  sqliteStore(std::string path, SQLiteStoreOptions options);
  Result<std::unique_ptr<Connection>> openConnection(bool reader);

  // Runs `work` inside one write transaction on the writer connection, committed when it
  // succeeds and rolled back when it fails.
  template <class T, class F>
  Result<T> write(const core::Context& ctx, F&& work);
  // Runs `work` on a reader connection taken from the pool.
  template <class T, class F>
  Result<T> read(const core::Context& ctx, F&& work);
  // An idle reader, or null when the caller may open one more (its slot is then counted).
  Result<std::unique_ptr<Connection>> takeReader(const core::Context& ctx);
  // Returns a reader to the pool; null gives back the slot of one that could not be opened.
  void giveBackReader(std::unique_ptr<Connection> conn);

  core::Time now() const { return options_.clock->now(); }
  const crypto::SecretBox* box() const { return options_.secrets.get(); }

  const std::string path_;
  const SQLiteStoreOptions options_;

  std::mutex writerMu_;  // held for one write transaction
  std::unique_ptr<Connection> writer_;

  std::mutex readersMu_;  // guards the pool only; never held across a statement
  std::condition_variable readerReturned_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  size_t openReaders_ = 0;
};

}  // namespace havrel::store
