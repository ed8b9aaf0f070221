/*
 * Turns records into the one form that store implementations compare, index and hand out. Roles
 * pass through one trimming and lower-casing helper before they are matched against the tables in
 * the header, and normalizeUserRoleFields builds on that to make role and level agree. The copying
 * helpers for users end in that normalisation, while those for subscriptions and metadata copy
 * values as they are. The functions keep no state between calls; the combined session lookup at
 * the end works purely through the store's own virtual reads.
 */
#include "store/store.h"

#include <algorithm>

#include "core/text.h"
#include "core/uuid.h"

namespace havrel::store {
namespace {

// Matches exactly, so the role must already have been through canonicalRole: "operator" gives 10,
// while " Operator" gives nothing.
std::optional<int64_t> levelOfRole(std::string_view role) {
  for (const auto& [name, level] : roleToLevel) {
    if (name == role) return level;
  }
  return std::nullopt;
}

// Only the levels in the table match, with no rounding to a neighbour: 10 gives "operator", 15
// gives nothing.
std::optional<std::string_view> roleOfLevel(int64_t level) {
  for (const auto& [value, role] : levelToRole) {
    if (value == level) return role;
  }
  return std::nullopt;
}

std::string canonicalRole(std::string_view role) { return core::toLower(core::trimSpace(role)); }

}  // namespace

// Does no trimming itself, so callers must trim before both storing and looking up, or the two
// keys can differ.
std::string nameKey(std::string_view trimmedName) { return core::foldCase(trimmedName); }

std::string proxyKey(const User& user) {
  // Trimmed first, as the node list does: a blank proxy UUID stands for none.
  std::string_view held = core::trimSpace(user.ProxyUUID);
  // Falling back to the ID before parsing puts both sources in one key space, so one user's
  // ProxyUUID also collides with the ID of another user who has none.
  if (held.empty()) held = core::trimSpace(user.ID);
  if (const auto parsed = core::Uuid::parse(held)) return parsed->toString();
  // Text that is no UUID is lower-cased for ASCII letters only; other bytes stay as they are.
  std::string key(held);
  for (char& ch : key) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return key;
}

const core::Error ErrEmailExists("email already exists");
const core::Error ErrNameExists("name already exists");
const core::Error ErrInvalidName("invalid user name");
const core::Error ErrUserNotFound("user not found");
const core::Error ErrSuperAdminCountingDisabled("super administrator counting is disabled");
const core::Error ErrSubscriptionNotFound("subscription not found");
const core::Error ErrSessionNotFound("session not found");
const core::Error ErrUserChanged("user changed since it was read");
const core::Error ErrProxyUUIDExists("proxy uuid already exists");
const core::Error ErrFeedDigestExists("feed digest already exists");

bool IsRootRole(std::string_view role) { return canonicalRole(role) == "root"; }

bool IsAdminRole(std::string_view role) {
  const std::string canonical = canonicalRole(role);
  return canonical == "root" || canonical == "admin";
}

bool IsOperatorRole(std::string_view role) { return canonicalRole(role) == "operator"; }

// The role wins over the level: " Operator " with level 20 becomes "operator" with 10. An unknown
// role "boss" with level 10 also becomes "operator", and with level 15 it ends as "user" with 20.
// A second pass changes nothing, as the role is then recognised.
void normalizeUserRoleFields(User& user) {
  std::string role = canonicalRole(user.Role);
  if (const auto level = levelOfRole(role)) {
    user.Role = std::move(role);
    user.Level = *level;
  } else if (const auto mapped = roleOfLevel(user.Level)) {
    user.Role = std::string(*mapped);
  } else {
    user.Role = "user";
    user.Level = LevelUser;
  }
  user.Groups = normalizeStringSlice(user.Groups);
  user.Permissions = normalizeStringSlice(user.Permissions);
}

std::vector<std::string> normalizeStringSlice(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    // A view into the caller's string, copied only when kept. The values " a", "a", "" and "A"
    // give "a" and "A", since case counts here.
    const std::string_view trimmed = core::trimSpace(value);
    // Lists are a handful of labels, so a linear search beats building a set.
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

bool isSuperAdmin(const User& user) {
  // The level is tested beside the role because the record may not have been normalised yet, when
  // the two can disagree.
  if (!IsAdminRole(user.Role) && user.Level != LevelAdmin) return false;
  const bool wildcard = std::any_of(user.Permissions.begin(), user.Permissions.end(),
                                    [](const std::string& p) { return core::trimSpace(p) == "*"; });
  if (!wildcard) return false;
  return std::any_of(user.Groups.begin(), user.Groups.end(), [](const std::string& g) {
    return core::equalFold(core::trimSpace(g), "Admin");
  });
}

std::vector<std::string> cloneStringSlice(const std::vector<std::string>& values) { return values; }

User cloneUser(const User& user) {
  User copy = user;
  normalizeUserRoleFields(copy);
  return copy;
}

void assignUser(User& dst, const User& src) {
  dst = src;
  normalizeUserRoleFields(dst);
}

MetaMap cloneSubscriptionMeta(const MetaMap& meta) { return meta; }

Subscription cloneSubscription(const Subscription& sub) { return sub; }

// Starts from an empty record instead of a copy, so a field added to Subscription is dropped here
// until it gets its own line.
Subscription upsertValues(const Subscription& sub) {
  Subscription values;
  values.UserID = core::trimSpace(sub.UserID);
  values.ExternalID = core::trimSpace(sub.ExternalID);
  values.Provider = core::trimSpace(sub.Provider);
  values.PaymentMethod = core::trimSpace(sub.PaymentMethod);
  // Must follow both trims: a payment method of blanks then counts as empty, and the provider it
  // takes over is already trimmed.
  if (values.PaymentMethod.empty()) values.PaymentMethod = values.Provider;
  values.PaymentQRCode = core::trimSpace(sub.PaymentQRCode);
  values.Kind = core::trimSpace(sub.Kind);
  values.PlanID = core::trimSpace(sub.PlanID);
  values.Status = core::trimSpace(sub.Status);
  values.Meta = cloneSubscriptionMeta(sub.Meta);
  return values;
}

void assignSubscription(Subscription& dst, const Subscription& src) { dst = src; }

nlohmann::ordered_json toJSON(const Agent& agent) {
  // The ordered object keeps insertion order, so the order of the statements below is the order of
  // the keys in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = agent.ID;
  out["name"] = agent.Name;
  out["groups"] = agent.Groups;  // [] rather than null: empty and absent are one state here
  out["healthy"] = agent.Healthy;
  if (agent.LastHeartbeat) out["lastHeartbeat"] = core::formatRFC3339Nano(*agent.LastHeartbeat);
  out["clientsCount"] = agent.ClientsCount;
  if (!agent.SyncRevision.empty()) out["syncRevision"] = agent.SyncRevision;
  out["createdAt"] = core::formatRFC3339Nano(agent.CreatedAt);
  out["updatedAt"] = core::formatRFC3339Nano(agent.UpdatedAt);
  return out;
}

Result<sessionUser> Store::GetSessionUser(const core::Context& ctx, std::string_view token) {
  auto session = GetSession(ctx, token);
  if (!session) return std::unexpected(session.error());
  // A failed user read is not returned as the call's own error; callers must check `user` even
  // when the result holds a value. The read also has to come before the session is moved from
  // below.
  auto user = GetUserByID(ctx, session->UserID);
  return sessionUser{.session = std::move(*session), .user = std::move(user)};
}

}  // namespace havrel::store
