// postgresStore: subscriptions, external identities, agents and the blacklist.
#include "core/text.h"
#include "store/postgres_internal.h"
#include "store/sql_shared.h"

namespace havrel::store {
namespace {

using pg::Connection;
using pg::Rows;

// The column order is a contract: subscriptionFromRow reads by position, and UpsertSubscription
// binds its values in this order. A column added or moved here has to change in both, since only
// the numbers tie them together.
#define HAVREL_SUBSCRIPTION_COLUMNS                                                      \
  "id, user_id, provider, payment_method, payment_qr_code, kind, plan_id, external_id, " \
  "status, meta, created_at, updated_at, cancelled_at"

// Expects a row selected with HAVREL_SUBSCRIPTION_COLUMNS. Meta text that cannot be decoded is
// returned as an error rather than as a partly filled record.
Result<Subscription> subscriptionFromRow(const Rows& r, int row) {
  Subscription sub;
  sub.ID = r.text(row, 0);
  sub.UserID = r.text(row, 1);
  sub.Provider = r.text(row, 2);
  sub.PaymentMethod = r.text(row, 3);
  sub.PaymentQRCode = r.text(row, 4);
  sub.Kind = r.text(row, 5);
  sub.PlanID = r.text(row, 6);
  sub.ExternalID = r.text(row, 7);
  sub.Status = r.text(row, 8);
  auto meta = sql::decodeMeta(r.text(row, 9));
  if (!meta) return std::unexpected(meta.error());
  sub.Meta = std::move(*meta);
  sub.CreatedAt = r.time(row, 10);
  sub.UpdatedAt = r.time(row, 11);
  // The column stays NULL until the subscription is cancelled or upserted with a cancellation
  // time, so it is read as optional.
  sub.CancelledAt = r.optionalTime(row, 12);
  return sub;
}

// The same contract as for subscriptions: agentFromRow reads id at position 0 through updated_at
// at position 8. UpsertAgent binds $1 to $8 in this order, with $8 filling both created_at and
// updated_at.
#define HAVREL_AGENT_COLUMNS                                                                  \
  "id, name, group_list, healthy, last_heartbeat, clients_count, sync_revision, created_at, " \
  "updated_at"

// Groups are kept in one text column, so this has to decode exactly what UpsertAgent wrote with
// sql::encodeList. Text that does not decode fails the whole record.
Result<Agent> agentFromRow(const Rows& r, int row) {
  Agent agent;
  agent.ID = r.text(row, 0);
  agent.Name = r.text(row, 1);
  auto groups = sql::decodeList(r.text(row, 2));
  if (!groups) return std::unexpected(groups.error());
  agent.Groups = std::move(*groups);
  agent.Healthy = r.boolean(row, 3);
  agent.LastHeartbeat = r.optionalTime(row, 4);
  agent.ClientsCount = r.integer(row, 5);
  agent.SyncRevision = r.text(row, 6);
  agent.CreatedAt = r.time(row, 7);
  agent.UpdatedAt = r.time(row, 8);
  return agent;
}

// Every row as a record read by `fromRow`.
template <class T, class FromRow>
Result<std::vector<T>> allRows(const Rows& rows, FromRow fromRow) {
  // One row that fails to decode fails the whole list, so a caller never gets a list with records
  // silently left out. No rows give an empty list, not an error.
  std::vector<T> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto record = fromRow(rows, i);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Runs one statement whose rows are not needed.
Result<void> run(const core::Context& ctx, Connection& c, const char* sql, const pg::Params& p) {
  // The count of affected rows is dropped with the result, so a statement that matched nothing
  // still succeeds. Operations that must tell the difference call query themselves.
  auto done = c.query(ctx, sql, p);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// Inserts the subscription, or overwrites the row with the same user and external id, then hands
// the stored row back through the caller's object. That last step waits for the transaction to
// succeed, so no ID or time from a rolled back write reaches the caller.
Result<void> postgresStore::UpsertSubscription(const core::Context& ctx,
                                               Subscription& subscription) {
  Subscription record = upsertValues(subscription);
  if (record.UserID.empty()) return std::unexpected(ErrUserNotFound);
  // This ID is used only when the row is new. On a conflict the update leaves the id column alone,
  // and RETURNING brings back the existing one.
  auto id = sql::newID();
  if (!id) return std::unexpected(id.error());
  const core::Time t = now();

  // The insert binds 12 values for 13 columns, because $11 is the current time and fills both
  // created_at and updated_at. For example, a row created at 09:00, cancelled at 10:00 and
  // upserted at 11:00 without a cancellation time keeps 09:00 and 10:00 and gets 11:00 as
  // updated_at.
  auto written = pool_->transaction<void>(ctx, [&](Connection& c) -> Result<void> {
    // The user row is locked, so it cannot be deleted before the subscription is stored.
    auto known = c.query(ctx, "SELECT 1 FROM users WHERE id = $1 FOR SHARE", record.UserID);
    if (!known) return std::unexpected(known.error());
    if (known->empty()) return std::unexpected(ErrUserNotFound);
    // The order of the checks decides the answer: an unknown user with an empty external id gets
    // ErrUserNotFound, not this error.
    if (record.ExternalID.empty()) return std::unexpected(core::Error("external id is required"));
    // One statement, so two instances upserting the same subscription cannot both insert it. An
    // existing row keeps its ID and creation time, and an upsert never clears a cancellation.
    auto stored = c.query(
        ctx,
        "INSERT INTO subscriptions (" HAVREL_SUBSCRIPTION_COLUMNS
        ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $11, $12) "
        "ON CONFLICT (user_id, external_id) DO UPDATE SET provider = EXCLUDED.provider, "
        "payment_method = EXCLUDED.payment_method, payment_qr_code = EXCLUDED.payment_qr_code, "
        "kind = EXCLUDED.kind, plan_id = EXCLUDED.plan_id, status = EXCLUDED.status, "
        "meta = EXCLUDED.meta, updated_at = EXCLUDED.updated_at, "
        "cancelled_at = COALESCE(EXCLUDED.cancelled_at, subscriptions.cancelled_at) "
        "RETURNING " HAVREL_SUBSCRIPTION_COLUMNS,
        pg::Params(*id, record.UserID, record.Provider, record.PaymentMethod, record.PaymentQRCode,
                   record.Kind, record.PlanID, record.ExternalID, record.Status,
                   sql::encodeMeta(record.Meta), t, subscription.CancelledAt));
    if (!stored) return std::unexpected(stored.error());
    // DO UPDATE returns the row whether it was inserted or changed, so row 0 exists once the query
    // has succeeded. With DO NOTHING a conflict would return no row.
    auto saved = subscriptionFromRow(*stored, 0);
    if (!saved) return std::unexpected(saved.error());
    record = std::move(*saved);
    return {};
  });
  if (!written) return written;
  assignSubscription(subscription, record);
  return {};
}

// A blank user id is an error, but an id that matches no user gives an empty list, because only
// the subscriptions table is asked. The newest come first, and the id settles ties in created_at,
// so the order does not vary between calls.
Result<std::vector<Subscription>> postgresStore::ListSubscriptionsByUser(const core::Context& ctx,
                                                                         std::string_view userID) {
  const std::string_view key = core::trimSpace(userID);
  if (key.empty()) return std::unexpected(ErrUserNotFound);
  return pool_->read<std::vector<Subscription>>(
      ctx, [&](Connection& c) -> Result<std::vector<Subscription>> {
        auto rows = c.query(ctx,
                            "SELECT " HAVREL_SUBSCRIPTION_COLUMNS
                            " FROM subscriptions WHERE user_id = $1 "
                            "ORDER BY created_at DESC, id COLLATE \"C\"",
                            key);
        if (!rows) return std::unexpected(rows.error());
        return allRows<Subscription>(*rows, subscriptionFromRow);
      });
}

// A single UPDATE both cancels and shows whether the subscription exists. An unknown user
// therefore gets ErrSubscriptionNotFound; only a blank user id gives ErrUserNotFound. Cancelling
// again replaces the earlier cancelled_at, whereas an upsert without a time keeps it.
Result<Subscription> postgresStore::CancelSubscription(const core::Context& ctx,
                                                       std::string_view userID,
                                                       std::string_view externalID,
                                                       core::Time cancelledAt) {
  const std::string_view userKey = core::trimSpace(userID);
  if (userKey.empty()) return std::unexpected(ErrUserNotFound);
  const std::string_view externalKey = core::trimSpace(externalID);
  // Two different times are stored: cancelled_at is the caller's, updated_at comes from the
  // store's clock. The status changes at once, even if cancelledAt lies in the future.
  const core::Time t = now();
  return pool_->transaction<Subscription>(ctx, [&](Connection& c) -> Result<Subscription> {
    auto rows = c.query(ctx,
                        "UPDATE subscriptions SET status = 'cancelled', cancelled_at = $3, "
                        "updated_at = $4 WHERE user_id = $1 AND external_id = $2 "
                        "RETURNING " HAVREL_SUBSCRIPTION_COLUMNS,
                        userKey, externalKey, cancelledAt, t);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(ErrSubscriptionNotFound);
    return subscriptionFromRow(*rows, 0);
  });
}

// Inserts the identity only if its provider and external id are not yet taken; an existing row is
// never changed, whichever user it belongs to.
Result<void> postgresStore::CreateIdentity(const core::Context& ctx, Identity& identity) {
  // These defaults stay in the caller's record even when the identity turns out to be bound.
  if (identity.ID.empty()) {
    auto id = sql::newID();
    if (!id) return std::unexpected(id.error());
    identity.ID = std::move(*id);
  }
  const core::Time t = now();
  // Only zero times are filled in, so a caller that brings its own CreatedAt keeps it. Both
  // defaults use the same clock reading and are therefore equal.
  if (identity.CreatedAt.isZero()) identity.CreatedAt = t;
  if (identity.UpdatedAt.isZero()) identity.UpdatedAt = t;
  return pool_->transaction<void>(ctx, [&](Connection& c) -> Result<void> {
    auto inserted = c.query(
        ctx,
        "INSERT INTO identities (provider, external_id, id, user_id, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (provider, external_id) DO NOTHING",
        identity.Provider, identity.ExternalID, identity.ID, identity.UserID, identity.CreatedAt,
        identity.UpdatedAt);
    if (!inserted) return std::unexpected(inserted.error());
    // DO NOTHING turns a taken pair into zero affected rows instead of a database error, so this
    // count is the only sign of the conflict.
    if (inserted->affected() == 0) return std::unexpected(core::Error("identity already exists"));
    return {};
  });
}

// Inserts or overwrites the agent by id. The caller's CreatedAt is ignored and its UpdatedAt
// replaced; the work happens on a copy, so a failure leaves the caller's agent as it was.
Result<void> postgresStore::UpsertAgent(const core::Context& ctx, Agent& agent) {
  Agent record = agent;
  record.UpdatedAt = now();
  auto written = pool_->transaction<void>(ctx, [&](Connection& c) -> Result<void> {
    auto stored = c.query(
        ctx,
        "INSERT INTO agents (" HAVREL_AGENT_COLUMNS
        ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8) ON CONFLICT (id) DO UPDATE SET "
        "name = EXCLUDED.name, group_list = EXCLUDED.group_list, healthy = EXCLUDED.healthy, "
        "last_heartbeat = EXCLUDED.last_heartbeat, clients_count = EXCLUDED.clients_count, "
        "sync_revision = EXCLUDED.sync_revision, updated_at = EXCLUDED.updated_at "
        "RETURNING created_at",
        record.ID, record.Name, sql::encodeList(record.Groups), record.Healthy,
        record.LastHeartbeat, record.ClientsCount, record.SyncRevision, record.UpdatedAt);
    if (!stored) return std::unexpected(stored.error());
    // A new row returns the time just bound, an existing one its original time. An agent first
    // stored at 09:00 and upserted at 09:05 comes back with CreatedAt 09:00 and UpdatedAt 09:05.
    record.CreatedAt = stored->time(0, 0);
    return {};
  });
  if (!written) return written;
  agent = std::move(record);
  return {};
}

// The id is matched exactly as given, without trimming, and a missing agent is an error rather
// than an empty record.
Result<Agent> postgresStore::GetAgent(const core::Context& ctx, std::string_view id) {
  return pool_->read<Agent>(ctx, [&](Connection& c) -> Result<Agent> {
    auto rows = c.query(ctx, "SELECT " HAVREL_AGENT_COLUMNS " FROM agents WHERE id = $1", id);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(core::Error("agent not found"));
    return agentFromRow(*rows, 0);
  });
}

Result<std::vector<Agent>> postgresStore::ListAgents(const core::Context& ctx) {
  return pool_->read<std::vector<Agent>>(ctx, [&](Connection& c) -> Result<std::vector<Agent>> {
    auto rows = c.query(ctx, "SELECT " HAVREL_AGENT_COLUMNS " FROM agents ORDER BY id");
    if (!rows) return std::unexpected(rows.error());
    return allRows<Agent>(*rows, agentFromRow);
  });
}

// Deleting an agent that does not exist succeeds, because run does not look at the number of rows.
Result<void> postgresStore::DeleteAgent(const core::Context& ctx, std::string_view id) {
  return pool_->transaction<void>(ctx, [&](Connection& c) {
    return run(ctx, c, "DELETE FROM agents WHERE id = $1", pg::Params(id));
  });
}

// Returns how many agents were deleted. Those without any heartbeat go too, however recently they
// were created; they need their own condition because comparing NULL with the cutoff is never true
// in SQL.
Result<int64_t> postgresStore::DeleteStaleAgents(const core::Context& ctx,
                                                 core::Duration staleThreshold) {
  // With the clock at 12:00 and a threshold of 10 minutes the cutoff is 11:50: a heartbeat at
  // 11:49 is deleted, one at exactly 11:50 stays.
  const core::Time cutoff = now() - staleThreshold;
  return pool_->transaction<int64_t>(ctx, [&](Connection& c) -> Result<int64_t> {
    auto deleted = c.query(
        ctx, "DELETE FROM agents WHERE last_heartbeat IS NULL OR last_heartbeat < $1", cutoff);
    if (!deleted) return std::unexpected(deleted.error());
    return deleted->affected();
  });
}

// The address is stored in its normalised form, which the lookup and the removal also compute, so
// all three have to keep using the same function. Adding an address twice succeeds and leaves one
// row.
Result<void> postgresStore::AddToBlacklist(const core::Context& ctx, std::string_view email) {
  const std::string key = core::normalizeEmail(email);
  // An address that normalises to nothing is ignored and reported as success, so no empty key gets
  // into the table this way.
  if (key.empty()) return {};
  return pool_->transaction<void>(ctx, [&](Connection& c) {
    return run(ctx, c, "INSERT INTO blacklist (email) VALUES ($1) ON CONFLICT DO NOTHING",
               pg::Params(key));
  });
}

// Removing an address that is not listed succeeds as well.
Result<void> postgresStore::RemoveFromBlacklist(const core::Context& ctx, std::string_view email) {
  const std::string key = core::normalizeEmail(email);
  return pool_->transaction<void>(ctx, [&](Connection& c) {
    return run(ctx, c, "DELETE FROM blacklist WHERE email = $1", pg::Params(key));
  });
}

Result<bool> postgresStore::IsBlacklisted(const core::Context& ctx, std::string_view email) {
  const std::string key = core::normalizeEmail(email);
  // Answered without asking the database, in line with AddToBlacklist, which stores no empty key.
  if (key.empty()) return false;
  return pool_->read<bool>(ctx, [&](Connection& c) -> Result<bool> {
    auto rows = c.query(ctx, "SELECT 1 FROM blacklist WHERE email = $1", key);
    if (!rows) return std::unexpected(rows.error());
    return !rows->empty();
  });
}

// Returns the addresses as they are stored, which is normalised and not necessarily as they were
// typed.
Result<std::vector<std::string>> postgresStore::ListBlacklist(const core::Context& ctx) {
  return pool_->read<std::vector<std::string>>(
      ctx, [&](Connection& c) -> Result<std::vector<std::string>> {
        auto rows = c.query(ctx, "SELECT email FROM blacklist ORDER BY email");
        if (!rows) return std::unexpected(rows.error());
        std::vector<std::string> emails;
        emails.reserve(static_cast<size_t>(rows->size()));
        for (int i = 0; i < rows->size(); ++i) emails.push_back(rows->text(i, 0));
        return emails;
      });
}

}  // namespace havrel::store
