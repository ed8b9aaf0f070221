// sqliteStore: subscriptions, external identities, agents and the blacklist.
#include "core/text.h"
#include "store/sql_shared.h"
#include "store/sqlite_internal.h"

namespace havrel::store {
namespace {

using sqlite::Query;

// One list serves both the SELECTs and the INSERT, so its order is a contract: subscriptionFromRow
// reads by position 0 to 12 and saveSubscription binds ?1 to ?13 in the same order. It is a macro
// so that it can be joined to the neighbouring string literals. A change here needs the same
// change in both functions.
#define HAVREL_SUBSCRIPTION_COLUMNS                                                      \
  "id, user_id, provider, payment_method, payment_qr_code, kind, plan_id, external_id, " \
  "status, meta, created_at, updated_at, cancelled_at"

// Needs q to stand on a row, that is, after next() has returned true. Column indexes start at 0,
// while the SQL parameters start at 1, so external_id is column 7 here and ?8 in saveSubscription.
Result<Subscription> subscriptionFromRow(const Query& q) {
  Subscription sub;
  sub.ID = q.text(0);
  sub.UserID = q.text(1);
  sub.Provider = q.text(2);
  sub.PaymentMethod = q.text(3);
  sub.PaymentQRCode = q.text(4);
  sub.Kind = q.text(5);
  sub.PlanID = q.text(6);
  sub.ExternalID = q.text(7);
  sub.Status = q.text(8);
  // Meta is stored as encoded text. A value that does not decode fails the whole record rather
  // than yielding a subscription with empty meta.
  auto meta = sql::decodeMeta(q.text(9));
  if (!meta) return std::unexpected(meta.error());
  sub.Meta = std::move(*meta);
  sub.CreatedAt = q.time(10);
  sub.UpdatedAt = q.time(11);
  sub.CancelledAt = q.optionalTime(12);
  return sub;
}

// The user's subscription under `externalID`, or nothing.
Result<std::optional<Subscription>> findSubscription(sqliteStore::Connection& c,
                                                     std::string_view userID,
                                                     std::string_view externalID) {
  Query q(c, "SELECT " HAVREL_SUBSCRIPTION_COLUMNS
             " FROM subscriptions WHERE user_id = ?1 AND external_id = ?2");
  q.bind(userID, externalID);
  auto row = q.next();
  if (!row) return std::unexpected(row.error());
  // A missing row is a success holding an empty optional, so callers have to test two levels: the
  // Result for a database error, then the optional for presence.
  if (!*row) return std::nullopt;
  auto sub = subscriptionFromRow(q);
  if (!sub) return std::unexpected(sub.error());
  return std::move(*sub);
}

// Writes the whole row. REPLACE deletes a row that conflicts on a unique key and inserts this one,
// so nothing of the old row survives unless the caller copied it into `sub` first. Both callers
// therefore read the stored record earlier in the same transaction.
Result<void> saveSubscription(sqliteStore::Connection& c, const Subscription& sub) {
  Query q(c, "INSERT OR REPLACE INTO subscriptions (" HAVREL_SUBSCRIPTION_COLUMNS
             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  q.bind(sub.ID, sub.UserID, sub.Provider, sub.PaymentMethod, sub.PaymentQRCode, sub.Kind,
         sub.PlanID, sub.ExternalID, sub.Status, sql::encodeMeta(sub.Meta), sub.CreatedAt,
         sub.UpdatedAt, sub.CancelledAt);
  return q.run();
}

// Same contract as the subscription list: agentFromRow reads positions 0 to 8 and UpsertAgent
// binds ?1 to ?9 in this order.
#define HAVREL_AGENT_COLUMNS                                                                  \
  "id, name, group_list, healthy, last_heartbeat, clients_count, sync_revision, created_at, " \
  "updated_at"

Result<Agent> agentFromRow(const Query& q) {
  Agent agent;
  agent.ID = q.text(0);
  agent.Name = q.text(1);
  auto groups = sql::decodeList(q.text(2));
  if (!groups) return std::unexpected(groups.error());
  agent.Groups = std::move(*groups);
  agent.Healthy = q.integer(3) != 0;
  agent.LastHeartbeat = q.optionalTime(4);
  agent.ClientsCount = q.integer(5);
  agent.SyncRevision = q.text(6);
  agent.CreatedAt = q.time(7);
  agent.UpdatedAt = q.time(8);
  return agent;
}

}  // namespace

// Works on a separate record and copies it back to the caller only once the write has succeeded,
// so a failed call leaves `subscription` as it was. The lookup and the save share one transaction,
// so no other writer can add or remove the row between them.
Result<void> sqliteStore::UpsertSubscription(const core::Context& ctx, Subscription& subscription) {
  Subscription record = upsertValues(subscription);
  const std::string userID = record.UserID;
  const std::string externalID = record.ExternalID;

  auto written = write<void>(ctx, [&](Connection& c) -> Result<void> {
    if (userID.empty()) return std::unexpected(ErrUserNotFound);
    {
      // Checked inside the transaction, so the user cannot be deleted between this test and the
      // save.
      Query q(c, sqlite::kUserExists);
      q.bind(userID);
      auto known = q.exists();
      if (!known) return std::unexpected(known.error());
      if (!*known) return std::unexpected(ErrUserNotFound);
    }
    // Comes after the user checks on purpose of order: a call with both an unknown user and an
    // empty external id reports ErrUserNotFound.
    if (externalID.empty()) return std::unexpected(core::Error("external id is required"));
    const core::Time t = now();
    auto existing = findSubscription(c, userID, externalID);
    if (!existing) return std::unexpected(existing.error());
    // The stored row decides identity and creation time, whatever the caller passed. For example,
    // a row created at 100 and cancelled at 150, upserted at 200 with no cancellation time, keeps
    // 100 and 150 and gets UpdatedAt 200.
    if (*existing) {
      record.ID = (*existing)->ID;
      record.CreatedAt = (*existing)->CreatedAt;
      record.CancelledAt = (*existing)->CancelledAt;
    } else {
      auto id = sql::newID();
      if (!id) return std::unexpected(id.error());
      record.ID = std::move(*id);
      // Uses the same clock reading as UpdatedAt, so a new row starts with the two times equal.
      record.CreatedAt = t;
    }
    record.UpdatedAt = t;
    // An upsert never clears a cancellation time.
    if (subscription.CancelledAt) record.CancelledAt = subscription.CancelledAt;
    return saveSubscription(c, record);
  });
  if (!written) return written;
  assignSubscription(subscription, record);
  return {};
}

Result<std::vector<Subscription>> sqliteStore::ListSubscriptionsByUser(const core::Context& ctx,
                                                                       std::string_view userID) {
  // A blank user id is an error, but an id that matches no rows gives an empty list, since the
  // user's existence is not looked up here.
  const std::string_view key = core::trimSpace(userID);
  if (key.empty()) return std::unexpected(ErrUserNotFound);
  return read<std::vector<Subscription>>(
      ctx, [&](Connection& c) -> Result<std::vector<Subscription>> {
        // Newest first; id breaks ties, so subscriptions created at the same instant still come
        // back in a stable order.
        Query q(c, "SELECT " HAVREL_SUBSCRIPTION_COLUMNS
                   " FROM subscriptions WHERE user_id = ?1 ORDER BY created_at DESC, id");
        q.bind(key);
        std::vector<Subscription> subs;
        for (;;) {
          auto row = q.next();
          if (!row) return std::unexpected(row.error());
          if (!*row) return subs;
          auto sub = subscriptionFromRow(q);
          // One unreadable row fails the whole listing; the rows already gathered are dropped.
          if (!sub) return std::unexpected(sub.error());
          subs.push_back(std::move(*sub));
        }
      });
}

// Reads, changes and saves the record in one write transaction, so a concurrent upsert cannot be
// overwritten with stale fields. The row is kept, with a new status, and not deleted.
Result<Subscription> sqliteStore::CancelSubscription(const core::Context& ctx,
                                                     std::string_view userID,
                                                     std::string_view externalID,
                                                     core::Time cancelledAt) {
  const std::string_view userKey = core::trimSpace(userID);
  if (userKey.empty()) return std::unexpected(ErrUserNotFound);
  // A blank external id gets no error of its own: it goes into the lookup like any other key, and
  // without a match ends as ErrSubscriptionNotFound.
  const std::string_view externalKey = core::trimSpace(externalID);
  return write<Subscription>(ctx, [&](Connection& c) -> Result<Subscription> {
    auto existing = findSubscription(c, userKey, externalKey);
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) return std::unexpected(ErrSubscriptionNotFound);
    Subscription record = std::move(**existing);
    record.Status = "cancelled";
    // Cancelling again is allowed and replaces the earlier cancellation time with the one given
    // now.
    record.CancelledAt = cancelledAt;
    record.UpdatedAt = now();
    if (auto ok = saveSubscription(c, record); !ok) return std::unexpected(ok.error());
    return record;
  });
}

Result<void> sqliteStore::CreateIdentity(const core::Context& ctx, Identity& identity) {
  // These defaults stay in the caller's record even when the identity turns out to be bound.
  if (identity.ID.empty()) {
    auto id = sql::newID();
    if (!id) return std::unexpected(id.error());
    identity.ID = std::move(*id);
  }
  const core::Time t = now();
  // Each time is defaulted on its own, so a value the caller set is kept. With neither set, both
  // get the same instant.
  if (identity.CreatedAt.isZero()) identity.CreatedAt = t;
  if (identity.UpdatedAt.isZero()) identity.UpdatedAt = t;
  return write<void>(ctx, [&](Connection& c) -> Result<void> {
    // DO NOTHING covers only a clash on the (provider, external_id) pair. A violation of another
    // uniqueness rule still surfaces as an error from run().
    Query q(c,
            "INSERT INTO identities (provider, external_id, id, user_id, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (provider, external_id) DO NOTHING");
    q.bind(identity.Provider, identity.ExternalID, identity.ID, identity.UserID, identity.CreatedAt,
           identity.UpdatedAt);
    if (auto ok = q.run(); !ok) return ok;
    // The skipped insert is not an error to SQLite, so the count of changed rows is the only sign
    // that the pair was already bound. An existing binding is never moved to another user.
    if (q.changes() == 0) return std::unexpected(core::Error("identity already exists"));
    return {};
  });
}

// Saves a copy and hands it back to the caller after the write has succeeded, so on failure
// `agent` keeps its old timestamps.
Result<void> sqliteStore::UpsertAgent(const core::Context& ctx, Agent& agent) {
  Agent record = agent;
  auto written = write<void>(ctx, [&](Connection& c) -> Result<void> {
    const core::Time t = now();
    {
      Query q(c, "SELECT created_at FROM agents WHERE id = ?1");
      q.bind(agent.ID);
      auto row = q.next();
      if (!row) return std::unexpected(row.error());
      // The caller's CreatedAt is ignored: an agent first saved at 100 and saved again at 200
      // keeps 100, and a new one gets the current time. This must be read before the REPLACE
      // below, which discards the old row.
      record.CreatedAt = *row ? q.time(0) : t;
    }
    record.UpdatedAt = t;
    Query q(c, "INSERT OR REPLACE INTO agents (" HAVREL_AGENT_COLUMNS
               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    q.bind(record.ID, record.Name, sql::encodeList(record.Groups), record.Healthy,
           record.LastHeartbeat, record.ClientsCount, record.SyncRevision, record.CreatedAt,
           record.UpdatedAt);
    return q.run();
  });
  if (!written) return written;
  agent = std::move(record);
  return {};
}

Result<Agent> sqliteStore::GetAgent(const core::Context& ctx, std::string_view id) {
  return read<Agent>(ctx, [&](Connection& c) -> Result<Agent> {
    Query q(c, "SELECT " HAVREL_AGENT_COLUMNS " FROM agents WHERE id = ?1");
    q.bind(id);
    auto row = q.next();
    if (!row) return std::unexpected(row.error());
    // The id is matched exactly as given, without the trimming applied to subscription keys.
    if (!*row) return std::unexpected(core::Error("agent not found"));
    return agentFromRow(q);
  });
}

Result<std::vector<Agent>> sqliteStore::ListAgents(const core::Context& ctx) {
  return read<std::vector<Agent>>(ctx, [](Connection& c) -> Result<std::vector<Agent>> {
    // Text compares byte by byte (BINARY), the order callers rely on.
    Query q(c, "SELECT " HAVREL_AGENT_COLUMNS " FROM agents ORDER BY id");
    std::vector<Agent> agents;
    for (;;) {
      auto row = q.next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return agents;
      auto agent = agentFromRow(q);
      if (!agent) return std::unexpected(agent.error());
      agents.push_back(std::move(*agent));
    }
  });
}

// Succeeds even when no agent has this id, because the number of deleted rows is not checked.
Result<void> sqliteStore::DeleteAgent(const core::Context& ctx, std::string_view id) {
  return write<void>(ctx, [&](Connection& c) {
    Query q(c, "DELETE FROM agents WHERE id = ?1");
    q.bind(id);
    return q.run();
  });
}

Result<int64_t> sqliteStore::DeleteStaleAgents(const core::Context& ctx,
                                               core::Duration staleThreshold) {
  return write<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    // The NULL test is needed because a comparison with NULL is never true in SQL; without it,
    // agents that never sent a heartbeat would stay for good.
    Query q(c, "DELETE FROM agents WHERE last_heartbeat IS NULL OR last_heartbeat < ?1");
    // The limit itself is not stale: at time 1000 with a threshold of 300 the cut-off is 700, so a
    // heartbeat at 699 is deleted and one at 700 stays.
    q.bind(now() - staleThreshold);
    if (auto ok = q.run(); !ok) return std::unexpected(ok.error());
    return q.changes();
  });
}

Result<void> sqliteStore::AddToBlacklist(const core::Context& ctx, std::string_view email) {
  const std::string key = core::normalizeEmail(email);
  // An address that normalises to nothing is accepted as a success without touching the database,
  // so no empty entry is stored by this call.
  if (key.empty()) return {};
  return write<void>(ctx, [&](Connection& c) {
    // Adding an address twice is a success; IGNORE leaves the existing row alone.
    Query q(c, "INSERT OR IGNORE INTO blacklist (email) VALUES (?1)");
    q.bind(key);
    return q.run();
  });
}

Result<void> sqliteStore::RemoveFromBlacklist(const core::Context& ctx, std::string_view email) {
  // Must use the same normalisation as AddToBlacklist, or the stored key would not match. Removing
  // an address that is not listed also succeeds.
  const std::string key = core::normalizeEmail(email);
  return write<void>(ctx, [&](Connection& c) {
    Query q(c, "DELETE FROM blacklist WHERE email = ?1");
    q.bind(key);
    return q.run();
  });
}

Result<bool> sqliteStore::IsBlacklisted(const core::Context& ctx, std::string_view email) {
  const std::string key = core::normalizeEmail(email);
  // Answers without a query, in line with AddToBlacklist, which does not store an empty key.
  if (key.empty()) return false;
  return read<bool>(ctx, [&](Connection& c) {
    Query q(c, "SELECT 1 FROM blacklist WHERE email = ?1");
    q.bind(key);
    return q.exists();
  });
}

Result<std::vector<std::string>> sqliteStore::ListBlacklist(const core::Context& ctx) {
  return read<std::vector<std::string>>(ctx, [](Connection& c) -> Result<std::vector<std::string>> {
    // Returns the stored, normalised addresses, which may differ from the spelling passed to
    // AddToBlacklist.
    Query q(c, "SELECT email FROM blacklist ORDER BY email");
    std::vector<std::string> emails;
    for (;;) {
      auto row = q.next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return emails;
      emails.push_back(q.text(0));
    }
  });
}

}  // namespace havrel::store
