// Administration of accounts: custom-UUID users made by root, pause, resume, delete, proxy UUID
// renewal, the user listing, role changes and the e-mail blacklist. The root account is never
// the target of any of them, and every other account only of callers above it (accountRank).
// Every change that passes the guard is logged once as "admin action".
#include <chrono>
#include <limits>

#include "api/admin.h"
#include "api/handler.h"
#include "api/registration.h"
#include "api/views.h"
#include "core/email_address.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/bcrypt.h"

namespace havrel::api {
namespace {

// Writes the refusal or failure reply and logs the change that did not happen.
class adminAction {
 public:
  // The context is held by reference, so the object must not outlive the request. The target may
  // start empty and be filled in once it is known.
  adminAction(web::Context& c, const store::User& actor, std::string_view action,
              std::string target)
      : c_(c), actor_(actor.ID), action_(action), target_(std::move(target)) {}

  // The error code doubles as the logged outcome. Each call writes a log line and a reply, so a
  // handler must return straight after it.
  void fail(int status, ErrorCode code, std::string_view message) {
    log(code);
    respondError(c_, status, code, message);
  }
  void succeed(int status, const nlohmann::json& reply) {
    log("ok");
    c_.json(status, reply);
  }
  // Affects only log lines written afterwards. createCustomUser uses it twice: the target goes
  // from empty to the address, then to the new user's ID.
  void setTarget(std::string target) { target_ = std::move(target); }
  // Whether `target` may be the target of this action by `actor`: root never is, and every other
  // account only when it stands strictly below the caller. When not, the refusal is kept for
  // refuse(), and the error to stop an update with is returned.
  store::Result<void> mayTarget(const handler& h, const store::User& actor,
                                const store::User& target, std::string_view rootMessage) {
    // Root is tested first so that it gets its own message even when the caller is root, whose
    // equal rank would otherwise give the general one.
    if (h.isRootAccount(&target)) {
      refusal_ = {ErrorCode("root_protected"), std::string(rootMessage)};
    } else if (h.accountRank(target) >= h.accountRank(actor)) {
      // Equal rank is refused too, so administrators can act neither on each other nor on
      // themselves.
      refusal_ = {ErrorCode("insufficient_level"),
                  "you can only manage accounts below your own level"};
    } else {
      // Clears what an earlier call may have recorded, so refuse() reports only the latest check.
      refusal_.reset();
      return {};
    }
    // This error only stops the update. The status text for the client is in refusal_, which is
    // why refuse() must be called before the update's own error is examined.
    return std::unexpected(kRefused);
  }
  // Writes the refusal mayTarget() recorded and returns true, or returns false when there is none.
  bool refuse() {
    // Without a recorded refusal nothing is written or logged, and the caller goes on to its other
    // error checks.
    if (!refusal_) return false;
    fail(403, refusal_->first, refusal_->second);
    return true;
  }

 private:
  void log(std::string_view outcome) const { logAdminAction(actor_, action_, target_, outcome); }

  inline static const core::Error kRefused{"administrative action refused"};

  web::Context& c_;
  std::string actor_;
  std::string action_;
  std::string target_;
  // Set only by mayTarget(). The message is an owned string because it has to outlast the view
  // passed in.
  std::optional<std::pair<ErrorCode, std::string>> refusal_;
};

}  // namespace

std::optional<core::Time> parseCalendarDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {};
  // Offset and length of year, month and day: "2025-03-07" yields 2025, 3 and 7.
  const std::pair<size_t, size_t> fields[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < fields[i].second; ++k) {
      const char ch = text[fields[i].first + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      // Builds the number digit by digit: "2025" goes through 2, 20, 202 and 2025.
      parts[i] = parts[i] * 10 + (ch - '0');
    }
  }
  const std::chrono::year_month_day date{std::chrono::year(parts[0]),
                                         std::chrono::month(static_cast<unsigned>(parts[1])),
                                         std::chrono::day(static_cast<unsigned>(parts[2]))};
  // Digits alone do not make a date: month 13, day 00 and 2025-02-30 all get this far and are
  // dropped here.
  if (!date.ok()) return std::nullopt;
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::sys_days(date).time_since_epoch())
                              .count();
  // Times count nanoseconds in 64 bits: years 1678 to 2262.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit works out at 9,223,372,035 seconds, so 2262-04-11 is the last date accepted. Without
  // the check, a well-formed date such as 9999-12-31 would overflow the nanosecond count.
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  return core::Time::fromUnix(seconds);
}

// For example, {" a", "b", "a", ""} becomes {"a", "b"}. Input holding only blanks gives an empty
// list, which createCustomUser refuses.
std::vector<std::string> normalizeGroups(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    std::string group(core::trimSpace(value));
    if (group.empty() || std::find(out.begin(), out.end(), group) != out.end()) continue;
    out.push_back(std::move(group));
  }
  return out;
}

std::expected<std::string, core::Error> generatePasswordHash() {
  uint8_t bytes[24];
  if (auto ok = core::randomBytes(bytes); !ok) return std::unexpected(ok.error());
  // The 24 random bytes become 48 hex characters, which stays within the 72 bytes bcrypt takes
  // into account.
  return crypto::hashPassword(core::hexEncode(bytes), kPasswordHashCost);
}

std::expected<std::string, core::Error> generateRandomUUID() {
  auto uuid = core::Uuid::newV4();
  if (!uuid) return std::unexpected(uuid.error());
  return uuid->toString();
}

// Validates everything it can before the costly hash and the insert. The address is normalised
// once, and that form is used for the blacklist lookup, the name and the e-mail.
void handler::createCustomUser(web::Context& c) {
  const auto actor = requireAdminPermission(c, "admin.users.role.write");
  if (!actor) return;
  adminAction action(c, *actor, "admin.users.role.write", "");
  // The guard alone is not enough here: it also admits administrators, and operators whose matrix
  // grants the key.
  if (!isRootAccount(&*actor)) {
    return action.fail(403, "root_only", "only root account can create custom uuid users");
  }
  createCustomUserRequest req;
  if (!c.bindJSON(req)) return action.fail(400, "invalid_request", "invalid request payload");
  const std::string email = core::normalizeEmail(req.email);
  action.setTarget(email);
  // The account gets mail (a password reset), so its address must be one the senders deliver to.
  if (!core::isPlainAddress(email)) {
    return action.fail(400, "invalid_email", "email must be a valid address");
  }
  const std::string uuid(core::trimSpace(req.uuid));
  // Parsing only checks the text. The trimmed string itself is stored, in the form the caller
  // wrote it.
  if (!core::Uuid::parse(uuid))
    return action.fail(400, "invalid_uuid", "uuid must be a valid UUID");
  std::vector<std::string> groups = normalizeGroups(req.groups);
  if (groups.empty()) return action.fail(400, "invalid_groups", "at least one group is required");
  const auto blocked = store->IsBlacklisted(c.ctx(), email);
  if (!blocked) return action.fail(500, "blacklist_check_failed", "failed to verify email status");
  if (*blocked) return action.fail(403, "email_blacklisted", "this email address is blocked");
  auto hash = generatePasswordHash();
  if (!hash) {
    return action.fail(500, "password_generation_failed", "failed to prepare account credentials");
  }

  // The address serves as the name too, so either uniqueness error below can come up. The account
  // starts active and verified, with no confirmation step.
  store::User user{.Name = email,
                   .Email = email,
                   .Level = store::LevelUser,
                   .Role = "user",
                   .Groups = std::move(groups),
                   .EmailVerified = true,
                   .PasswordHash = std::move(*hash),
                   .Active = true,
                   .ProxyUUID = uuid};
  if (auto created = store->CreateUser(c.ctx(), user); !created) {
    const core::Error& err = created.error();
    if (core::Is(err, store::ErrEmailExists)) {
      return action.fail(409, "email_exists", "user with this email already exists");
    }
    if (core::Is(err, store::ErrNameExists)) {
      return action.fail(409, "name_exists", "user with this name already exists");
    }
    if (core::Is(err, store::ErrInvalidName)) {
      return action.fail(400, "invalid_name", "name is invalid");
    }
    // The store keeps proxy UUIDs unique in every written form, whatever the timing.
    if (core::Is(err, store::ErrProxyUUIDExists)) {
      return action.fail(409, "uuid_exists", "proxy uuid is already in use");
    }
    return action.fail(500, "user_creation_failed", "failed to create user");
  }
  // The initialiser above sets no ID, so this relies on CreateUser having filled it in.
  action.setTarget(user.ID);
  // Reading the record back is best effort. The account already exists, so a failed read must not
  // turn into an error, and the reply then uses the local copy.
  if (auto stored = store->GetUserByID(c.ctx(), user.ID)) user = std::move(*stored);
  action.succeed(201, {{"message", "user_created"}, {"user", sanitizeUser(user, nullptr, now())}});
}

// Pausing and resuming differ only in the flag, the permission key and the texts, so both run
// through here.
void handler::setUserActive(web::Context& c, bool active) {
  const std::string_view key = active ? "admin.users.resume.write" : "admin.users.pause.write";
  const auto actor = requireAdminPermission(c, key);
  if (!actor) return;
  const std::string userID = c.param("userId");
  adminAction action(c, *actor, key, userID);
  // The check runs inside the update, on the very record about to be changed, so the rank is not
  // judged from an earlier copy. Returning an error leaves the change unmade.
  const auto updated = updateUser(c.ctx(), userID, [&](store::User& user) -> store::Result<void> {
    if (auto ok = action.mayTarget(
            *this, *actor, user,
            active ? "root account is always active" : "root account cannot be paused");
        !ok) {
      return ok;
    }
    user.Active = active;
    return {};
  });
  if (action.refuse()) return;
  if (!updated) {
    // The reading flag separates a failure to load the user from a failure to apply or store the
    // change.
    if (updated.error().reading) {
      return action.fail(500, "user_lookup_failed", "failed to find user");
    }
    return action.fail(500, "update_failed",
                       active ? "failed to resume user" : "failed to pause user");
  }
  action.succeed(200, {{"message", active ? "user resumed" : "user paused"}});
}

void handler::pauseUser(web::Context& c) { setUserActive(c, false); }

void handler::resumeUser(web::Context& c) { setUserActive(c, true); }

// Deletion does not go through updateUser, so the account is loaded first to give mayTarget a
// record to judge.
void handler::deleteUser(web::Context& c) {
  const auto actor = requireAdminPermission(c, "admin.users.delete.write");
  if (!actor) return;
  const std::string userID = c.param("userId");
  adminAction action(c, *actor, "admin.users.delete.write", userID);
  auto user = store->GetUserByID(c.ctx(), userID);
  if (!user) return action.fail(500, "user_lookup_failed", "failed to find user");
  if (!action.mayTarget(*this, *actor, *user, "root account cannot be deleted")) {
    // A failed mayTarget has always recorded a refusal, so this call is sure to write the reply.
    action.refuse();
    return;
  }
  if (auto ok = store->DeleteUser(c.ctx(), userID); !ok) {
    return action.fail(500, "delete_failed", "failed to delete user");
  }
  // The store keeps a deleted user's sessions; they would only ever fail to load their user.
  if (auto ended = store->DeleteSessionsByUser(c.ctx(), userID, ""); !ended) {
    core::log::warn("failed to end the sessions of a deleted user",
                    {{"err", ended.error()}, {"userID", userID}});
  }
  // Reached even if ending the sessions failed: the account is already gone, so the remaining
  // cleanup still runs and success is reported.
  removeMFAChallengesForUser(userID);
  action.succeed(200, {{"message", "user deleted"}});
}

// An expires_at date takes precedence over expires_in_days. With neither, or with a day count of
// zero or less, the new UUID has no expiry.
void handler::renewProxyUUID(web::Context& c) {
  const auto actor = requireAdminPermission(c, "admin.users.renew_uuid.write");
  if (!actor) return;
  const std::string userID = c.param("userId");
  adminAction action(c, *actor, "admin.users.renew_uuid.write", userID);
  renewProxyUUIDRequest req;
  if (!c.bindJSON(req)) return action.fail(400, "invalid_request", "invalid request payload");
  std::optional<core::Time> expiresAt;
  if (!req.expires_at.empty()) {
    expiresAt = parseCalendarDate(req.expires_at);
    if (!expiresAt) return action.fail(400, "invalid_date", "invalid date format, use YYYY-MM-DD");
  } else if (req.expires_in_days > 0) {
    // Beyond this the expiry would not fit the time type; nobody means more than a century.
    constexpr int64_t kMaxDays = 36'500;
    // A value of 30 adds 720 hours, while 100,000 is cut to 36,500 days. The cap is applied before
    // the multiplication, which could otherwise overflow.
    expiresAt = now() + std::chrono::hours(24) * std::min(req.expires_in_days, kMaxDays);
  }
  // Generated before the update so that the value stored and the value in the reply are the same.
  auto uuid = generateRandomUUID();
  if (!uuid) return action.fail(500, "update_failed", "failed to renew proxy UUID");
  const auto updated = updateUser(c.ctx(), userID, [&](store::User& user) -> store::Result<void> {
    if (auto ok = action.mayTarget(*this, *actor, user, "root account UUID cannot be renewed");
        !ok) {
      return ok;
    }
    user.ProxyUUID = *uuid;
    // Assigned even when empty, so renewing without an expiry removes the one the old UUID had.
    user.ProxyUUIDExpiresAt = expiresAt;
    return {};
  });
  if (action.refuse()) return;
  if (!updated) {
    if (updated.error().reading) {
      return action.fail(500, "user_lookup_failed", "failed to find user");
    }
    return action.fail(500, "update_failed", "failed to renew proxy UUID");
  }
  action.succeed(200,
                 {{"message", "proxy UUID renewed"},
                  {"proxy_uuid", *uuid},
                  {"expires_at", expiresAt ? nlohmann::json(core::formatRFC3339Nano(*expiresAt))
                                           : nlohmann::json(nullptr)}});
}

void handler::listUsers(web::Context& c) {
  if (!requireAdminPermission(c, "admin.users.list.read")) return;
  const auto users = store->ListUsers(c.ctx());
  if (!users) return respondError(c, 500, "list_users_failed", "failed to fetch users");
  // Starting from an explicit array makes an empty user list come out as [] instead of null.
  auto list = nlohmann::json::array();
  for (const store::User& user : *users) list.push_back(sanitizeUser(user, nullptr, now()));
  c.json(200, list);
}

// With fromBody false the request body is never read and the role becomes "user". Two rank checks
// apply: one on the role being given, one on the account's present role.
void handler::setUserRole(web::Context& c, bool fromBody) {
  const auto actor = requireAdminPermission(c, "admin.users.role.write");
  if (!actor) return;
  const std::string userID = c.param("userId");
  adminAction action(c, *actor, "admin.users.role.write", userID);
  if (userID.empty()) return action.fail(400, "userId_required", "userId is required");
  std::string role = "user";
  if (fromBody) {
    roleRequest req;
    if (!c.bindJSON(req)) return action.fail(400, "invalid_request", "invalid request payload");
    role = core::toLower(core::trimSpace(req.role));
    if (!assignableUserRoles.contains(role)) {
      return action.fail(400, "invalid_role", "specified role is not allowed");
    }
  }
  // The role given must stand below the caller too, or a caller could make peers of its own level.
  if (accountRank(store::User{.Role = role}) >= accountRank(*actor)) {
    return action.fail(403, "insufficient_level", "you can only grant roles below your own level");
  }
  // mayTarget covers what the check above cannot: an account already at or above the caller's
  // level must not be demoted.
  const auto updated = updateUser(c.ctx(), userID, [&](store::User& user) -> store::Result<void> {
    if (auto ok = action.mayTarget(*this, *actor, user, "root account role cannot be modified");
        !ok) {
      return ok;
    }
    user.Role = role;
    return {};
  });
  if (action.refuse()) return;
  if (!updated) {
    if (!updated.error().reading) return action.fail(500, "update_failed", "failed to update user");
    // A missing user gets 404; other read failures share the "update_failed" code with write
    // failures but have their own message.
    if (core::Is(updated.error().error, store::ErrUserNotFound)) {
      return action.fail(404, "user_not_found", "user not found");
    }
    return action.fail(500, "update_failed", "failed to fetch user");
  }
  // The reply shows the record returned by updateUser, so no second read is needed.
  action.succeed(200, {{"message", fromBody ? "role updated" : "role reset"},
                       {"user", sanitizeUser(*updated, nullptr, now())}});
}

void handler::updateUserRole(web::Context& c) { setUserRole(c, true); }

void handler::resetUserRole(web::Context& c) { setUserRole(c, false); }

void handler::listBlacklist(web::Context& c) {
  if (!requireAdminPermission(c, "admin.blacklist.read")) return;
  const auto list = store->ListBlacklist(c.ctx());
  if (!list) return respondError(c, 500, "list_failed", "failed to list blacklist");
  c.json(200, nlohmann::json{{"blacklist", *list}});
}

void handler::addToBlacklist(web::Context& c) {
  const auto actor = requireAdminPermission(c, "admin.blacklist.write");
  if (!actor) return;
  // The target stays empty until the body has been parsed, so an unreadable request is logged
  // without an address.
  adminAction action(c, *actor, "admin.blacklist.write", "");
  blacklistRequest req;
  if (!c.bindJSON(req)) return action.fail(400, "invalid_request", "invalid request payload");
  action.setTarget(req.email);
  if (!core::isPlainAddress(core::normalizeEmail(req.email))) {
    return action.fail(400, "invalid_email", "email must be a valid address");
  }
  if (auto ok = store->AddToBlacklist(c.ctx(), req.email); !ok) {
    return action.fail(500, "add_failed", "failed to add to blacklist");
  }
  action.succeed(200, {{"message", "email added to blacklist"}});
}

void handler::removeFromBlacklist(web::Context& c) {
  const auto actor = requireAdminPermission(c, "admin.blacklist.write");
  if (!actor) return;
  const std::string email = c.param("email");
  adminAction action(c, *actor, "admin.blacklist.write", email);
  // A well-formed address goes straight to removal. Other text must match a stored entry first,
  // otherwise it is answered as invalid input.
  if (!core::isPlainAddress(core::normalizeEmail(email))) {
    // An entry stored before addresses were checked can still be taken off the list.
    const auto listed = store->IsBlacklisted(c.ctx(), email);
    if (!listed) return action.fail(500, "remove_failed", "failed to remove from blacklist");
    if (!*listed) return action.fail(400, "invalid_email", "email must be a valid address");
  }
  if (auto ok = store->RemoveFromBlacklist(c.ctx(), email); !ok) {
    return action.fail(500, "remove_failed", "failed to remove from blacklist");
  }
  action.succeed(200, {{"message", "email removed from blacklist"}});
}

void handler::adminRotateFeed(web::Context& c) {
  // This key is not in defaultOperatorPermissions, so operators are refused unless the stored
  // matrix grants it.
  constexpr std::string_view kPermission = "admin.users.feed.write";
  const auto actor = requireAdminPermission(c, kPermission);
  if (!actor) return;
  const std::string userID = c.param("userId");
  adminAction action(c, *actor, kPermission, userID);
  const auto rotated = updateUser(c.ctx(), userID, [&](store::User& user) -> store::Result<void> {
    if (auto ok = action.mayTarget(*this, *actor, user, "root account feed cannot be rotated");
        !ok) {
      return ok;
    }
    // The result is passed on as the callback's own, so a failure here stops the update and ends
    // as "feed_rotation_failed".
    return setFeedDigest(user, true);
  });
  if (action.refuse()) return;
  if (!rotated) {
    if (rotated.error().reading) {
      if (core::Is(rotated.error().error, store::ErrUserNotFound)) {
        return action.fail(404, "user_not_found", "user not found");
      }
      return action.fail(500, "user_lookup_failed", "failed to find user");
    }
    return action.fail(500, "feed_rotation_failed", "failed to replace the feed link");
  }
  // The reply only confirms the rotation and does not contain the new link.
  action.succeed(200, {{"message", "feed rotated"}});
}

}  // namespace havrel::api
