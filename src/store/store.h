// The identity store: the account records (users, subscriptions, external identities, proxy
// agents, sessions), the role and level model, and the Store interface every handler reaches
// them through. Records are plain values: a Store hands out copies and copies in what it is given,
// so callers may change their records without locks. Every Store implementation is safe for
// concurrent use; the functions and tables declared here are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace havrel::store {

// Privilege levels; a lower number is more privileged.
inline constexpr int64_t LevelAdmin = 0;
inline constexpr int64_t LevelOperator = 10;
inline constexpr int64_t LevelUser = 20;

// The canonical roles and their levels. Built at compile time, so they are safe to read from any
// thread and from static initialisers.
inline constexpr std::array<std::pair<std::string_view, int64_t>, 5> roleToLevel{{
    {"root", LevelAdmin},
    {"admin", LevelAdmin},
    {"operator", LevelOperator},
    {"user", LevelUser},
    {"readonly", LevelUser},
}};
// The role a bare level stands for when a record carries no recognised role.
inline constexpr std::array<std::pair<int64_t, std::string_view>, 3> levelToRole{{
    {LevelAdmin, "root"},
    {LevelOperator, "operator"},
    {LevelUser, "user"},
}};

// Role predicates; each trims and lower-cases `role` first.
bool IsRootRole(std::string_view role);      // "root"
bool IsAdminRole(std::string_view role);     // "root" or "admin"
bool IsOperatorRole(std::string_view role);  // "operator"

// Named errors, recognised with core::Is() by identity, never by text.
extern const core::Error ErrEmailExists;   // "email already exists"
extern const core::Error ErrNameExists;    // "name already exists"
extern const core::Error ErrInvalidName;   // "invalid user name"
extern const core::Error ErrUserNotFound;  // "user not found"
extern const core::Error
    ErrSuperAdminCountingDisabled;                 // "super administrator counting is disabled"
extern const core::Error ErrSubscriptionNotFound;  // "subscription not found"
extern const core::Error ErrSessionNotFound;       // "session not found"
extern const core::Error ErrUserChanged;           // "user changed since it was read"
extern const core::Error ErrProxyUUIDExists;       // "proxy uuid already exists"
extern const core::Error ErrFeedDigestExists;      // "feed digest already exists"

// An empty list and an absent one mean the same throughout the store. A zero core::Time is an
// unset timestamp.

// An account.
struct User {
  std::string ID;     // unique; a random v4 UUID unless the creator gives one
  std::string Name;   // stored trimmed, case preserved; never empty; unique ignoring case
  std::string Email;  // stored trimmed and lower-cased; may be empty; unique when not empty
  int64_t Level = 0;  // always the level of Role once normalised
  std::string Role;   // "root", "admin", "operator", "user" or "readonly"
  std::vector<std::string> Groups;
  std::vector<std::string> Permissions;  // "*" is the wildcard
  bool EmailVerified = false;
  std::string PasswordHash;  // bcrypt; empty for accounts without a password
  std::string MFATOTPSecret;
  bool MFAEnabled = false;
  core::Time MFASecretIssuedAt;
  core::Time MFAConfirmedAt;
  // The TOTP time step of the last code accepted (0: none yet); a code of that step or an earlier
  // one is refused, so no code counts twice.
  int64_t MFALastStep = 0;
  // The subscription feed: how often the user's feed link was replaced, and the digest of the
  // current link's token ("" until one is issued), unique among users.
  int64_t FeedRotation = 0;
  std::string FeedDigest;
  core::Time CreatedAt;
  core::Time UpdatedAt;
  bool Active = false;    // false while an administrator has paused the account
  std::string ProxyUUID;  // how the proxy nodes know the user
  std::optional<core::Time> ProxyUUIDExpiresAt;  // absent when the proxy UUID does not expire
  // The stored record's revision: 1 when created, one more with every update. An update must carry
  // the revision it was read at, so no write rests on a stale read.
  int64_t Version = 0;

  friend bool operator==(const User&, const User&) = default;
};

using MetaMap = std::map<std::string, nlohmann::json>;

// One subscription of a user, keyed by the user and the caller's ExternalID.
struct Subscription {
  std::string ID;      // random v4 UUID given by the store on first write; never changes
  std::string UserID;  // trimmed
  std::string Provider;
  std::string PaymentMethod;  // the provider when left empty
  std::string PaymentQRCode;
  std::string Kind;
  std::string PlanID;
  std::string ExternalID;  // trimmed, never empty, unique within one user
  std::string Status;
  MetaMap Meta;  // free-form details; a stored record always has a (possibly empty) map
  core::Time CreatedAt;
  core::Time UpdatedAt;
  std::optional<core::Time> CancelledAt;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// A user's account at an external sign-in provider; the pair (Provider, ExternalID) is unique,
// compared exactly.
struct Identity {
  std::string ID;
  std::string UserID;
  std::string Provider;
  std::string ExternalID;
  core::Time CreatedAt;
  core::Time UpdatedAt;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// A proxy agent node. Its JSON form is written by toJSON below.
struct Agent {
  std::string ID;  // compared exactly; the empty id is a valid id
  std::string Name;
  std::vector<std::string> Groups;
  bool Healthy = false;
  std::optional<core::Time> LastHeartbeat;
  int64_t ClientsCount = 0;
  std::string SyncRevision;
  core::Time CreatedAt;
  core::Time UpdatedAt;

  friend bool operator==(const Agent&, const Agent&) = default;
};

// One server-side session, stored under its token; also what GetSession reports.
struct sessionRecord {
  std::string UserID;
  core::Time ExpiresAt;

  friend bool operator==(const sessionRecord&, const sessionRecord&) = default;
};

// A session and its user, read together: the user, or the error reading it failed with.
struct sessionUser {
  sessionRecord session;
  std::expected<User, core::Error> user;
};

// The agent as a JSON object with its keys in field order: "id", "name", "groups" (an empty list
// when there are none), "healthy", "lastHeartbeat" (left out when absent), "clientsCount",
// "syncRevision" (left out when empty), "createdAt", "updatedAt"; times in RFC 3339 with up to
// nine fraction digits.
nlohmann::ordered_json toJSON(const Agent& agent);
inline void to_json(nlohmann::ordered_json& out, const Agent& agent) { out = toJSON(agent); }

// Brings a user into canonical form: a recognised role (trimmed, lower-cased) sets the level; else
// a recognised level sets the role; else "user" at LevelUser. Groups and Permissions go through
// normalizeStringSlice. Never fails.
void normalizeUserRoleFields(User& user);
// The values trimmed, without empty ones and without repeats (exact comparison after trimming),
// in their first order.
std::vector<std::string> normalizeStringSlice(const std::vector<std::string>& values);
// An administrator (by role, or by level 0) holding the "*" permission and the group "Admin"
// (ignoring case); blanks around each value are ignored.
bool isSuperAdmin(const User& user);
// The key every store indexes a trimmed name under: names are unique ignoring case, so two names
// that differ only in case share one key.
std::string nameKey(std::string_view trimmedName);
// The key every store keeps proxy UUIDs unique under: the UUID the proxy nodes know the user by
// (its ProxyUUID, or its ID when it has none), trimmed, in canonical lower-case form when it parses
// as a UUID in any accepted form, else lower-cased. Two users never share one.
std::string proxyKey(const User& user);

// Copy rules. C++ values never share storage, so these are plain copies plus the normalisation
// that every user leaving the store goes through; JSON values in Meta are copied too.
std::vector<std::string> cloneStringSlice(const std::vector<std::string>& values);
User cloneUser(const User& user);  // then normalizeUserRoleFields
void assignUser(User& dst, const User& src);
MetaMap cloneSubscriptionMeta(const MetaMap& meta);
Subscription cloneSubscription(const Subscription& sub);
// The caller's values of an upsert as every store keeps them: the user id, the external id and
// each text trimmed, an empty payment method standing for the provider, Meta copied; the ID, the
// times and the cancellation are left for the store to set.
Subscription upsertValues(const Subscription& sub);
void assignSubscription(Subscription& dst, const Subscription& src);

template <class T>
using Result = std::expected<T, core::Error>;

// The store of accounts. Every operation takes the caller's request context first (an
// implementation that can block honours its deadline; the in-memory store never blocks and
// ignores it). Operations that take a record by reference write the stored, normalised values
// back into it on success. Errors other than the named ones above carry a fixed text only.
class Store {
 public:
  virtual ~Store() = default;

  // True when every operation answers from memory without waiting on anything but short locks,
  // so a server may run requests that only read on the threads that serve its connections.
  virtual bool answersFromMemory() const { return false; }

  // Blocks an e-mail address for registration.
  virtual Result<void> AddToBlacklist(const core::Context& ctx, std::string_view email) = 0;
  // Marks the user's subscription `externalID` (trimmed) as "cancelled" at `cancelledAt` and
  // returns a copy. ErrUserNotFound for an empty user id; ErrSubscriptionNotFound when the user
  // has no such subscription.
  virtual Result<Subscription> CancelSubscription(const core::Context& ctx, std::string_view userID,
                                                  std::string_view externalID,
                                                  core::Time cancelledAt) = 0;
  // Binds an external identity. Fills an empty ID and unset times in `identity` even when it
  // fails. Fails with a text containing "exists" when the provider and external id are bound.
  virtual Result<void> CreateIdentity(const core::Context& ctx, Identity& identity) = 0;
  // Stores or replaces the session under `token`. Validates nothing. With `perUser` above 0 the
  // user holds at most that many sessions afterwards: first, in the same atomic step (across
  // instances, for a store they share), the user's other sessions nearest their end go, expired
  // ones first, until with this one there are `perUser`.
  virtual Result<void> CreateSession(const core::Context& ctx, std::string_view token,
                                     std::string_view userID, core::Time expiresAt,
                                     size_t perUser) = 0;
  // The same without a cap on the user's sessions. Implementations bring it into scope with
  // `using Store::CreateSession`.
  Result<void> CreateSession(const core::Context& ctx, std::string_view token,
                             std::string_view userID, core::Time expiresAt) {
    return CreateSession(ctx, token, userID, expiresAt, 0);
  }
  // Stores a new user at Version 1; `user` receives the stored values, ID included, and is
  // normalised even when the create fails. ErrInvalidName for a blank name, ErrProxyUUIDExists
  // when another user holds its proxyKey (checked first), ErrEmailExists, ErrNameExists (ignoring
  // case), ErrFeedDigestExists when another user holds its FeedDigest, or a plain error when a
  // caller-given ID is already stored.
  virtual Result<void> CreateUser(const core::Context& ctx, User& user) = 0;
  // Removes the agent if present.
  virtual Result<void> DeleteAgent(const core::Context& ctx, std::string_view id) = 0;
  // Removes the session if present.
  virtual Result<void> DeleteSession(const core::Context& ctx, std::string_view token) = 0;
  // Removes every session of `userID` (expired ones too) except the one under `keepToken`, which
  // may be empty, and returns how many it removed. Used when an account's sessions must end at
  // once (a new password); sessions created afterwards are not affected.
  virtual Result<int64_t> DeleteSessionsByUser(const core::Context& ctx, std::string_view userID,
                                               std::string_view keepToken) = 0;
  // Removes at most `limit` sessions that expired before now and returns how many it removed.
  // Expired sessions are refused by GetSession whether or not they have been removed; this only
  // gives their room back, in batches small enough to run beside requests.
  virtual Result<int64_t> DeleteExpiredSessions(const core::Context& ctx, int64_t limit) = 0;
  // Removes agents whose last heartbeat is absent or older than now minus `staleThreshold`, and
  // returns how many it removed. A heartbeat exactly at the cutoff stays.
  virtual Result<int64_t> DeleteStaleAgents(const core::Context& ctx,
                                            core::Duration staleThreshold) = 0;
  // Removes the user if present, its FeedDigest with it; its subscriptions, identities and
  // sessions stay.
  virtual Result<void> DeleteUser(const core::Context& ctx, std::string_view id) = 0;
  // A copy of the agent; a plain "agent not found" error when absent.
  virtual Result<Agent> GetAgent(const core::Context& ctx, std::string_view id) = 0;
  // The session's user and expiry; ErrSessionNotFound when missing or expired. A session is still
  // valid at the exact instant of its expiry.
  virtual Result<sessionRecord> GetSession(const core::Context& ctx, std::string_view token) = 0;
  // GetSession and then GetUserByID of the session's user, which a store may answer in one read:
  // the session's errors as GetSession's; once the session is found, the user's error (such as
  // ErrUserNotFound) is reported in `user`.
  virtual Result<sessionUser> GetSessionUser(const core::Context& ctx, std::string_view token);
  // ErrUserNotFound when absent. The address is lower-cased but not trimmed.
  virtual Result<User> GetUserByEmail(const core::Context& ctx, std::string_view email) = 0;
  // ErrUserNotFound when absent; the id is compared exactly.
  virtual Result<User> GetUserByID(const core::Context& ctx, std::string_view id) = 0;
  // ErrUserNotFound when absent or blank; the name is trimmed and matched ignoring case.
  virtual Result<User> GetUserByName(const core::Context& ctx, std::string_view name) = 0;
  // ErrUserNotFound when no user holds `digest` or it is blank; compared exactly.
  virtual Result<User> GetUserByFeedDigest(const core::Context& ctx, std::string_view digest) = 0;
  // True when the address is blocked.
  virtual Result<bool> IsBlacklisted(const core::Context& ctx, std::string_view email) = 0;
  // Copies of every agent, by ID in ascending byte order.
  virtual Result<std::vector<Agent>> ListAgents(const core::Context& ctx) = 0;
  // The blocked addresses.
  virtual Result<std::vector<std::string>> ListBlacklist(const core::Context& ctx) = 0;
  // Copies of the user's subscriptions, newest first; an empty list when there are none (the
  // user's existence is not checked). ErrUserNotFound for a blank user id.
  virtual Result<std::vector<Subscription>> ListSubscriptionsByUser(const core::Context& ctx,
                                                                    std::string_view userID) = 0;
  // Copies of every user, oldest first.
  virtual Result<std::vector<User>> ListUsers(const core::Context& ctx) = 0;
  // Unblocks an address.
  virtual Result<void> RemoveFromBlacklist(const core::Context& ctx, std::string_view email) = 0;
  // Replaces the stored user with the same ID, provided it is still at `user.Version` (the revision
  // it was read at), and raises the revision. ErrUserNotFound, ErrUserChanged when the stored
  // revision differs (read again and re-apply the change), ErrInvalidName, ErrNameExists (checked
  // first), ErrEmailExists, ErrProxyUUIDExists, ErrFeedDigestExists. A failed update changes
  // nothing.
  virtual Result<void> UpdateUser(const core::Context& ctx, User& user) = 0;
  // Creates or updates the agent with the same ID.
  virtual Result<void> UpsertAgent(const core::Context& ctx, Agent& agent) = 0;
  // Creates or updates the user's subscription with the same ExternalID, keeping its ID and
  // CreatedAt; replaces Meta; never clears CancelledAt. ErrUserNotFound when the user does not
  // exist; a plain error when the external id is blank.
  virtual Result<void> UpsertSubscription(const core::Context& ctx, Subscription& subscription) = 0;
};

}  // namespace havrel::store
