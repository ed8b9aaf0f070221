// memoryStore: construction, users, sessions and the consistency check.
#include "store/memory_store.h"

#include <algorithm>
#include <mutex>

#include "core/bucket_sweep.h"
#include "core/text.h"
#include "core/uuid.h"

namespace havrel::store {

// Stores made here have super admin counting switched off, so CountSuperAdmins returns an error on
// them.
std::shared_ptr<Store> NewMemoryStore() { return newMemoryStore(false, core::systemClock()); }

std::shared_ptr<memoryStore> newMemoryStore(bool allowSuperAdminCounting,
                                            std::shared_ptr<const core::Clock> clock) {
  return std::make_shared<memoryStore>(allowSuperAdminCounting, std::move(clock));
}

memoryStore::memoryStore(bool allowSuperAdminCounting, std::shared_ptr<const core::Clock> clock)
    : allowSuperAdminCounting_(allowSuperAdminCounting), clock_(std::move(clock)) {}

Result<std::string> memoryStore::newID() {
  const auto id = core::Uuid::newV4();
  if (!id) return std::unexpected(id.error());
  return id->toString();
}

// Checks every unique key under one exclusive lock before the first insert, so a conflict leaves
// all the indexes untouched. The caller's user receives the stored form, with any generated IDs,
// only on success.
Result<void> memoryStore::CreateUser(const core::Context& /*ctx*/, User& user) {
  const std::string email = core::normalizeEmail(user.Email);
  const std::string name(core::trimSpace(user.Name));
  if (name.empty()) return std::unexpected(ErrInvalidName);
  normalizeUserRoleFields(user);

  // Everything that does not depend on the stored state is prepared before the lock is taken.
  auto record = std::make_shared<User>(user);
  record->Email = email;
  record->Name = name;
  record->Active = true;
  if (record->ID.empty()) {
    auto id = newID();
    if (!id) return std::unexpected(id.error());
    record->ID = std::move(*id);
  }
  if (record->ProxyUUID.empty()) {
    auto id = newID();
    if (!id) return std::unexpected(id.error());
    record->ProxyUUID = std::move(*id);
  }
  // The starting point for UpdateUser's version check; a value supplied by the caller is ignored.
  record->Version = 1;
  std::string key = nameKey(name);
  // Has to follow the ProxyUUID step above, since the key is derived from the finished record.
  std::string proxy = proxyKey(*record);

  {
    std::unique_lock lock(mu_);
    if (byProxy_.contains(proxy)) return std::unexpected(ErrProxyUUIDExists);
    // Users without an e-mail are left out of byEmail_, so any number of them can coexist. The
    // feed digest is handled the same way.
    if (!email.empty() && byEmail_.contains(email)) return std::unexpected(ErrEmailExists);
    if (byName_.contains(key)) return std::unexpected(ErrNameExists);
    // A second record under one ID would leave the first one's name and e-mail entries dangling.
    if (byID_.contains(record->ID)) return std::unexpected(core::Error("user id already exists"));
    if (!record->FeedDigest.empty() && byFeed_.contains(record->FeedDigest)) {
      return std::unexpected(ErrFeedDigestExists);
    }
    const core::Time t = now();
    // Times supplied by the caller are kept, and only unset ones take the clock's value.
    if (record->CreatedAt.isZero()) {
      record->CreatedAt = t;
      if (record->UpdatedAt.isZero()) record->UpdatedAt = t;
    }
    if (record->UpdatedAt.isZero()) record->UpdatedAt = t;
    // All the indexes share this one record. Later code relies on that identity: an update must
    // repoint each of them, and checkInvariants compares pointers.
    byID_.emplace(record->ID, record);
    if (!email.empty()) byEmail_.emplace(email, record);
    byName_.emplace(std::move(key), record);
    byProxy_.emplace(std::move(proxy), record);
    if (!record->FeedDigest.empty()) byFeed_.emplace(record->FeedDigest, record);
  }
  assignUser(user, *record);
  return {};
}

Result<User> memoryStore::GetUserByID(const core::Context& /*ctx*/, std::string_view id) {
  // Holding a reference keeps the record alive if another thread deletes or replaces the user
  // before the copy is made.
  UserPtr found;
  {
    std::shared_lock lock(mu_);
    const auto it = byID_.find(id);
    if (it == byID_.end()) return std::unexpected(ErrUserNotFound);
    found = it->second;
  }
  // Stored users are never changed in place, so the copy can be made without the lock.
  return cloneUser(*found);
}

// An empty e-mail finds nobody, because users without one are not indexed.
Result<User> memoryStore::GetUserByEmail(const core::Context& /*ctx*/, std::string_view email) {
  const std::string key = core::toLower(email);
  UserPtr found;
  {
    std::shared_lock lock(mu_);
    const auto it = byEmail_.find(key);
    if (it == byEmail_.end()) return std::unexpected(ErrUserNotFound);
    found = it->second;
  }
  return cloneUser(*found);
}

Result<User> memoryStore::GetUserByName(const core::Context& /*ctx*/, std::string_view name) {
  // Trimmed and keyed as in CreateUser, so surrounding spaces do not affect the match.
  const std::string key = nameKey(core::trimSpace(name));
  if (key.empty()) return std::unexpected(ErrUserNotFound);
  UserPtr found;
  {
    std::shared_lock lock(mu_);
    const auto it = byName_.find(key);
    if (it == byName_.end()) return std::unexpected(ErrUserNotFound);
    found = it->second;
  }
  return cloneUser(*found);
}

Result<User> memoryStore::GetUserByFeedDigest(const core::Context& /*ctx*/,
                                              std::string_view digest) {
  // Trimming serves only to reject blank digests; the lookup uses the digest exactly as given.
  if (core::trimSpace(digest).empty()) return std::unexpected(ErrUserNotFound);
  UserPtr found;
  {
    std::shared_lock lock(mu_);
    const auto it = byFeed_.find(digest);
    if (it == byFeed_.end()) return std::unexpected(ErrUserNotFound);
    found = it->second;
  }
  return cloneUser(*found);
}

// Replaces the stored record with a changed copy instead of editing it, because readers clone
// records after releasing the lock. All conflicts are checked before anything is written, and the
// exclusive lock covers both steps.
Result<void> memoryStore::UpdateUser(const core::Context& /*ctx*/, User& user) {
  const std::string name(core::trimSpace(user.Name));
  const std::string email = core::normalizeEmail(user.Email);
  const std::string newNameKey = nameKey(name);

  std::unique_lock lock(mu_);
  const auto it = byID_.find(user.ID);
  if (it == byID_.end()) return std::unexpected(ErrUserNotFound);
  // This reference keeps the old record readable after the indexes let go of it, and puts off its
  // release until after the unlock below.
  const UserPtr existing = it->second;
  // The caller must pass back the version it read. If two callers both read version 3, the first
  // to write stores 4 and the second gets ErrUserChanged instead of overwriting that change.
  if (existing->Version != user.Version) return std::unexpected(ErrUserChanged);
  if (name.empty()) return std::unexpected(ErrInvalidName);
  const std::string oldNameKey = nameKey(existing->Name);
  // Compares keys, not names: a rename that maps to the same key must skip the lookup, which would
  // find this very user and report a conflict.
  const bool nameKeyChanged = oldNameKey != newNameKey;
  if (nameKeyChanged && byName_.contains(newNameKey)) return std::unexpected(ErrNameExists);
  const std::string oldEmailKey = core::toLower(existing->Email);
  const bool emailChanged = email != oldEmailKey;
  if (emailChanged && !email.empty() && byEmail_.contains(email)) {
    return std::unexpected(ErrEmailExists);
  }
  const std::string oldProxyKey = proxyKey(*existing);
  const std::string newProxyKey = proxyKey(user);
  const bool proxyChanged = oldProxyKey != newProxyKey;
  if (proxyChanged && byProxy_.contains(newProxyKey)) return std::unexpected(ErrProxyUUIDExists);
  const bool feedChanged = existing->FeedDigest != user.FeedDigest;
  if (feedChanged && !user.FeedDigest.empty() && byFeed_.contains(user.FeedDigest)) {
    return std::unexpected(ErrFeedDigestExists);
  }

  // Every check has passed; from here on the update cannot fail.
  auto record = std::make_shared<User>(*existing);
  // Fields not assigned here, such as ID, keep their stored values. A field added to User needs a
  // line in this block, or updates to it will be silently dropped.
  record->Version = existing->Version + 1;
  record->Name = name;
  record->Email = email;
  record->EmailVerified = user.EmailVerified;
  record->PasswordHash = user.PasswordHash;
  record->MFATOTPSecret = user.MFATOTPSecret;
  record->MFAEnabled = user.MFAEnabled;
  record->MFASecretIssuedAt = user.MFASecretIssuedAt;
  record->MFAConfirmedAt = user.MFAConfirmedAt;
  record->MFALastStep = user.MFALastStep;
  record->FeedRotation = user.FeedRotation;
  record->FeedDigest = user.FeedDigest;
  record->Level = user.Level;
  record->Role = user.Role;
  record->Groups = user.Groups;
  record->Permissions = user.Permissions;
  record->Active = user.Active;
  record->ProxyUUID = user.ProxyUUID;
  record->ProxyUUIDExpiresAt = user.ProxyUUIDExpiresAt;
  normalizeUserRoleFields(*record);
  // An unset CreatedAt keeps the stored one, while an unset UpdatedAt becomes the current time.
  if (!user.CreatedAt.isZero()) record->CreatedAt = user.CreatedAt;
  record->UpdatedAt = user.UpdatedAt.isZero() ? now() : user.UpdatedAt;

  // Only keys that changed are removed, and they must be derived from the old record.
  if (nameKeyChanged) byName_.erase(oldNameKey);
  if (emailChanged && !oldEmailKey.empty()) byEmail_.erase(oldEmailKey);
  if (proxyChanged) byProxy_.erase(oldProxyKey);
  if (feedChanged && !existing->FeedDigest.empty()) byFeed_.erase(existing->FeedDigest);
  it->second = record;
  // Entries are rewritten even where the key is unchanged, since they still point to the old
  // record. Without this, a lookup by name would return the previous version after an e-mail
  // change.
  byName_.insert_or_assign(newNameKey, record);
  byProxy_.insert_or_assign(newProxyKey, record);
  if (!email.empty()) byEmail_.insert_or_assign(email, record);
  if (!record->FeedDigest.empty()) byFeed_.insert_or_assign(record->FeedDigest, record);
  lock.unlock();

  assignUser(user, *record);
  return {};
}

// Only the pointers are gathered under the lock; sorting and cloning happen after it. The result
// is the set of users at one moment, and equal creation times fall back to ID so that the order is
// repeatable.
Result<std::vector<User>> memoryStore::ListUsers(const core::Context& /*ctx*/) {
  std::vector<UserPtr> found;
  {
    std::shared_lock lock(mu_);
    found.reserve(byID_.size());
    for (const auto& entry : byID_) found.push_back(entry.second);
  }
  std::sort(found.begin(), found.end(), [](const UserPtr& a, const UserPtr& b) {
    if (a->CreatedAt != b->CreatedAt) return a->CreatedAt < b->CreatedAt;
    return a->ID < b->ID;
  });
  std::vector<User> users;
  users.reserve(found.size());
  for (const UserPtr& user : found) users.push_back(cloneUser(*user));
  return users;
}

// An unknown ID counts as success. The user's sessions are left in place, and GetSessionUser
// reports the missing user for them.
Result<void> memoryStore::DeleteUser(const core::Context& /*ctx*/, std::string_view id) {
  UserPtr removed;  // released after the lock, so the record is not freed while others wait
  std::unique_lock lock(mu_);
  const auto it = byID_.find(id);
  if (it == byID_.end()) return {};
  // Taken out before the erase because the keys for the other indexes are computed from the
  // record.
  removed = std::move(it->second);
  byID_.erase(it);
  if (!removed->Email.empty()) byEmail_.erase(core::toLower(removed->Email));
  byName_.erase(nameKey(removed->Name));
  byProxy_.erase(proxyKey(*removed));
  if (!removed->FeedDigest.empty()) byFeed_.erase(removed->FeedDigest);
  lock.unlock();
  return {};
}

Result<int64_t> memoryStore::CountSuperAdmins(const core::Context& /*ctx*/) {
  if (!allowSuperAdminCounting_) return std::unexpected(ErrSuperAdminCountingDisabled);
  std::shared_lock lock(mu_);
  int64_t count = 0;
  for (const auto& entry : byID_) {
    if (isSuperAdmin(*entry.second)) ++count;
  }
  return count;
}

namespace {

// Uppercase digits give -1 on purpose of uniqueness: "AB" and "ab" would pack into the same byte,
// and two different tokens would then share one session.
int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

}  // namespace

// Shortens a token of 64 lowercase hex digits to a marker byte and 32 data bytes, and keeps the
// others as text. The first byte separates the forms: 1 for packed, 0 for escaped, anything higher
// for plain, so different tokens never share a key. The view may point into this object or into
// the caller's token, so the key must not outlive either.
memoryStore::SessionKey::SessionKey(std::string_view token) {
  if (token.size() == 64) {
    packed_[0] = 1;
    bool hex = true;
    for (size_t i = 0; i < 32 && hex; ++i) {
      const int high = hexValue(token[2 * i]);
      const int low = hexValue(token[2 * i + 1]);
      hex = high >= 0 && low >= 0;
      // Two digits make one byte: "a7" gives 10 << 4 | 7, which is 167. After a bad digit the loop
      // ends and the packed bytes go unused.
      packed_[i + 1] = static_cast<char>(high << 4 | low);
    }
    if (hex) {
      view_ = {packed_.data(), packed_.size()};
      return;
    }
  }
  // A plain token starting with byte 0 or 1 could be mistaken for one of the other forms, so it
  // gets a 0 in front.
  if (!token.empty() && static_cast<unsigned char>(token[0]) <= 1) {
    escaped_.reserve(token.size() + 1);
    escaped_ += '\0';
    escaped_ += token;
    view_ = escaped_;
    return;
  }
  view_ = token;
}

// Key and user ID share one allocation and are told apart by their sizes. A 33-byte key with a
// 36-byte user ID takes 69 bytes, the ID starting at offset 33. The buffer starts uninitialised,
// so the two copies must fill all of it.
memoryStore::StoredSession::StoredSession(std::string_view key, std::string_view userID,
                                          core::Time expiresAt)
    : text_(std::make_unique_for_overwrite<char[]>(key.size() + userID.size())),
      keySize_(static_cast<uint32_t>(key.size())),
      userIDSize_(static_cast<uint32_t>(userID.size())),
      expiresAt_(expiresAt) {
  std::copy(key.begin(), key.end(), text_.get());
  std::copy(userID.begin(), userID.end(), text_.get() + keySize_);
}

Result<void> memoryStore::CreateSession(const core::Context& /*ctx*/, std::string_view token,
                                        std::string_view userID, core::Time expiresAt,
                                        size_t perUser) {
  // StoredSession keeps sizes in 32 bits. Using >= leaves room for the byte that escaping may add:
  // a token of 4294967294 bytes grows to 4294967295, which still fits.
  if (token.size() >= UINT32_MAX || userID.size() >= UINT32_MAX) {
    return std::unexpected(core::Error("memory store: session token or user id too long"));
  }
  const SessionKey key(token);
  // Built before locking, so its allocation and copying do not hold up other threads.
  StoredSession session(key.view(), userID, expiresAt);
  std::unique_lock lock(mu_);
  // An existing session under the same token is replaced, even if it belongs to another user. It
  // has to go before the limit is applied, or it would count towards it, and the set's insert
  // would refuse the new one.
  if (const auto it = sessions_.find(key.view()); it != sessions_.end()) eraseSession(it);
  // Zero means no limit. With a limit of 3 and three sessions stored, the one that expires first
  // is ended, and the new one makes three again.
  if (perUser > 0) {
    // A user's list is about `perUser` long, so finding the nearest end each time is cheap.
    for (auto owner = sessionsByUser_.find(userID);
         owner != sessionsByUser_.end() && owner->second.size() >= perUser;
         owner = sessionsByUser_.find(userID)) {
      // Equal expiry times are decided by key, so the choice does not depend on list order.
      const StoredSession* first = *std::min_element(
          owner->second.begin(), owner->second.end(), [](const auto* a, const auto* b) {
            return std::pair(a->expiresAt(), a->key()) < std::pair(b->expiresAt(), b->key());
          });
      eraseSession(sessions_.find(first->key()));
    }
  }
  const auto [it, inserted] = sessions_.insert(std::move(session));
  // The list holds raw pointers into the set. That works because unordered_set never moves its
  // elements, even when it rehashes, but a session must leave its list before it is destroyed.
  sessionsByUser_[std::string(userID)].push_back(&*it);
  return {};
}

// Needs the exclusive lock and a valid iterator. The list entry goes first, since finding it needs
// the session's user ID. The last pointer fills the gap, which avoids shifting but does not
// preserve order. An emptied list is removed, so callers must look up the owner again afterwards.
void memoryStore::eraseSession(
    std::unordered_set<StoredSession, SessionHash, SessionEq>::iterator it) {
  const auto owner = sessionsByUser_.find(it->userID());
  if (owner != sessionsByUser_.end()) {
    auto& list = owner->second;
    const auto pos = std::find(list.begin(), list.end(), &*it);
    if (pos != list.end()) {
      *pos = list.back();
      list.pop_back();
    }
    if (list.empty()) sessionsByUser_.erase(owner);
  }
  sessions_.erase(it);
}

// Session and user are read under one shared lock, so the pair reflects a single moment. `user`
// may be null when it is not wanted, and stays unset if the user is gone.
Result<sessionRecord> memoryStore::readSession(std::string_view token, UserPtr* user) const {
  sessionRecord found;
  {
    const SessionKey key(token);
    std::shared_lock lock(mu_);
    const auto it = sessions_.find(key.view());
    if (it == sessions_.end()) return std::unexpected(ErrSessionNotFound);
    found.UserID = it->userID();
    found.ExpiresAt = it->expiresAt();
    if (user != nullptr) {
      if (const auto owner = byID_.find(found.UserID); owner != byID_.end()) *user = owner->second;
    }
  }
  // An expired session is only reported as missing. A shared lock does not allow erasing it, so
  // that is left to DeleteExpiredSessions.
  if (now() > found.ExpiresAt) return std::unexpected(ErrSessionNotFound);
  return found;
}

Result<sessionRecord> memoryStore::GetSession(const core::Context& /*ctx*/,
                                              std::string_view token) {
  return readSession(token, nullptr);
}

Result<sessionUser> memoryStore::GetSessionUser(const core::Context& /*ctx*/,
                                                std::string_view token) {
  UserPtr user;
  auto found = readSession(token, &user);
  if (!found) return std::unexpected(found.error());
  // A missing user is reported inside the result, not as the call's own error, so callers can tell
  // a dead session from a live one whose user was deleted.
  if (!user)
    return sessionUser{.session = std::move(*found), .user = std::unexpected(ErrUserNotFound)};
  return sessionUser{.session = std::move(*found), .user = cloneUser(*user)};
}

Result<void> memoryStore::DeleteSession(const core::Context& /*ctx*/, std::string_view token) {
  const SessionKey key(token);
  std::unique_lock lock(mu_);
  if (const auto it = sessions_.find(key.view()); it != sessions_.end()) eraseSession(it);
  return {};
}

// Only this user's list is walked, so a keepToken belonging to someone else preserves nothing.
Result<int64_t> memoryStore::DeleteSessionsByUser(const core::Context& /*ctx*/,
                                                  std::string_view userID,
                                                  std::string_view keepToken) {
  const SessionKey keep(keepToken);
  std::unique_lock lock(mu_);
  const auto owner = sessionsByUser_.find(userID);
  if (owner == sessionsByUser_.end()) return 0;
  std::vector<const StoredSession*> kept;
  int64_t removed = 0;
  for (const StoredSession* s : owner->second) {
    if (s->key() == keep.view()) {
      kept.push_back(s);
      continue;
    }
    // Erases from the set directly, because eraseSession would alter the list this loop is
    // walking. The list is corrected once, after the loop.
    sessions_.erase(sessions_.find(s->key()));
    ++removed;
  }
  if (kept.empty()) {
    sessionsByUser_.erase(owner);
  } else {
    owner->second = std::move(kept);
  }
  return removed;
}

// Removal goes through eraseSession so that the per-user lists stay in step, and sweepBucket_
// carries the position from one limited call to the next.
Result<int64_t> memoryStore::DeleteExpiredSessions(const core::Context& /*ctx*/, int64_t limit) {
  const core::Time t = now();
  std::unique_lock lock(mu_);
  return core::sweepBuckets(
      sessions_, sweepBucket_, limit, [t](const StoredSession& s) { return t > s.expiresAt(); },
      [](const StoredSession& s) { return s.key(); },
      [this](std::string_view key) { eraseSession(sessions_.find(key)); });
}

// Returns one message per broken rule, or an empty list if the state is consistent. It holds the
// shared lock throughout, so writers wait while it walks the whole store. Users are checked first
// against their index entries, then the index entries against the users, since either direction
// alone would miss errors.
std::vector<std::string> memoryStore::checkInvariants() const {
  std::vector<std::string> violations;
  const auto report = [&violations](std::string what) { violations.push_back(std::move(what)); };
  std::shared_lock lock(mu_);

  for (const auto& [id, user] : byID_) {
    if (!user) {
      report("byID[" + id + "] holds no record");
      continue;
    }
    const std::string who = "user " + id;
    if (user->ID != id) report(who + " is stored under another ID: " + user->ID);
    if (user->ID.empty()) report("a user has an empty ID");
    if (user->Name.empty() || core::trimSpace(user->Name) != user->Name) {
      report(who + " has an empty or untrimmed name \"" + user->Name + "\"");
    }
    if (core::normalizeEmail(user->Email) != user->Email) {
      report(who + " has an unnormalised e-mail \"" + user->Email + "\"");
    }
    // cloneUser yields normalised role fields, so any difference from the stored record means it
    // was saved without normalising.
    const User canonical = cloneUser(*user);
    if (canonical.Role != user->Role || canonical.Level != user->Level ||
        canonical.Groups != user->Groups || canonical.Permissions != user->Permissions) {
      report(who + " has unnormalised role, level, groups or permissions");
    }
    if (user->CreatedAt.isZero() || user->UpdatedAt.isZero()) report(who + " has an unset time");
    const auto n = byName_.find(nameKey(user->Name));
    // Compares pointers, not contents, which also catches an index still holding the record from
    // before an update.
    if (n == byName_.end() || n->second != user) report(who + " is missing from byName");
    if (!user->Email.empty()) {
      const auto e = byEmail_.find(user->Email);
      if (e == byEmail_.end() || e->second != user) report(who + " is missing from byEmail");
    }
    const auto p = byProxy_.find(proxyKey(*user));
    if (p == byProxy_.end() || p->second != user) report(who + " is missing from byProxy");
    if (!user->FeedDigest.empty()) {
      const auto f = byFeed_.find(user->FeedDigest);
      if (f == byFeed_.end() || f->second != user) report(who + " is missing from byFeed");
    }
  }
  // With every user found above, an entry is stray unless it points at the user stored under its
  // ID and its key is that user's key.
  for (const auto& [key, user] : byName_) {
    // A null entry maps to end(), so the test below stops before it dereferences the user.
    const auto owner = user ? byID_.find(user->ID) : byID_.end();
    if (owner == byID_.end() || owner->second != user || nameKey(user->Name) != key) {
      report("stray byName entry \"" + key + "\"");
    }
  }
  for (const auto& [key, user] : byEmail_) {
    const auto owner = user ? byID_.find(user->ID) : byID_.end();
    // An empty key is stray in itself, because users without an e-mail must not be indexed here.
    if (key.empty() || owner == byID_.end() || owner->second != user || user->Email != key) {
      report("stray byEmail entry \"" + key + "\"");
    }
  }
  for (const auto& [key, user] : byProxy_) {
    const auto owner = user ? byID_.find(user->ID) : byID_.end();
    if (owner == byID_.end() || owner->second != user || proxyKey(*user) != key) {
      report("stray byProxy entry \"" + key + "\"");
    }
  }
  for (const auto& [key, user] : byFeed_) {
    const auto owner = user ? byID_.find(user->ID) : byID_.end();
    if (key.empty() || owner == byID_.end() || owner->second != user || user->FeedDigest != key) {
      report("stray byFeed entry \"" + key + "\"");
    }
  }

  for (const auto& [userID, owned] : subscriptions_) {
    for (const auto& [externalID, sub] : owned) {
      const std::string what = "subscription " + userID + "/" + externalID;
      if (sub.UserID != userID || sub.ExternalID != externalID) report(what + " has other keys");
      if (externalID.empty() || core::trimSpace(externalID) != externalID) {
        report(what + " has an empty or untrimmed external id");
      }
      if (sub.ID.empty()) report(what + " has no ID");
      if (sub.CreatedAt.isZero() || sub.UpdatedAt.isZero()) report(what + " has an unset time");
    }
  }
  for (const auto& [key, identity] : identities_) {
    if (identity.Provider != key.first || identity.ExternalID != key.second) {
      report("identity stored under the wrong key (\"" + key.first + "\", \"" + key.second + "\")");
    }
  }
  for (const auto& [id, agent] : agents_) {
    if (agent.ID != id) report("agent stored under the wrong ID \"" + id + "\"");
  }
  // Every session is listed once under its own user, and every listed session is stored.
  size_t listed = 0;
  for (const auto& [userID, owned] : sessionsByUser_) {
    if (owned.empty()) report("user " + userID + " has an empty session list");
    for (const StoredSession* s : owned) {
      ++listed;
      const auto it = sessions_.find(s->key());
      // Comparing addresses catches a list entry that points to a different object from the one
      // stored under the same key.
      if (it == sessions_.end() || &*it != s || it->userID() != userID) {
        report("stray session list entry under user " + userID);
      }
    }
  }
  // The loop above sees only listed sessions, so one missing from every list shows up just in the
  // totals, such as 4 listed of 5 stored. DeleteSessionsByUser would never reach such a session.
  if (listed != sessions_.size()) {
    report("sessions listed by user: " + std::to_string(listed) + " of " +
           std::to_string(sessions_.size()));
  }
  return violations;
}

}  // namespace havrel::store
