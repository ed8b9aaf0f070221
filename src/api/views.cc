/*
 * Renders users, their MFA state and subscriptions as the JSON clients receive, and decides which
 * accounts count as read-only or root. The user and MFA views are written straight to a
 * JSONWriter, writeUser calling writeMFAState for its nested object. buildMFAState and
 * sanitizeUser run those same writers through readBack and parse the text. The subscription view
 * is built as a tree directly.
 */
#include "api/views.h"

#include "api/handler.h"
#include "core/text.h"

namespace havrel::api {
namespace {

std::string utc(core::Time t) { return core::formatRFC3339Nano(t); }

// Two blank texts compare equal here, so callers first check that the setting is not blank.
bool equalTrimmedFold(std::string_view value, std::string_view setting) {
  return core::equalFold(core::trimSpace(value), core::trimSpace(setting));
}

// The tree of what `write` writes.
template <auto write>
nlohmann::json readBack(const store::User& user, const mfaChallenge* challenge, core::Time now) {
  // The writer fills this string, so it must be declared first and parsed only after `write` has
  // closed the outermost object.
  std::string text;
  web::JSONWriter w(text);
  write(w, user, challenge, now);
  return nlohmann::json::parse(text);
}

}  // namespace

void writeMFAState(web::JSONWriter& w, const store::User& user, const mfaChallenge* challenge,
                   core::Time now) {
  // A stored secret means an enrolment under way only until MFA is enabled.
  bool pending = !core::trimSpace(user.MFATOTPSecret).empty() && !user.MFAEnabled;
  core::Time issuedAt = user.MFASecretIssuedAt;
  if (challenge != nullptr && !user.MFAEnabled) {
    // The user's own issue time wins; the challenge's fills in only when the user has none.
    if (issuedAt.isZero() && !challenge->totpIssuedAt.isZero()) issuedAt = challenge->totpIssuedAt;
    if (!core::trimSpace(challenge->totpSecret).empty()) pending = true;
  }
  // Members in key order, as the renderer writes a map.
  w.beginObject();
  if (!user.MFAConfirmedAt.isZero()) w.key("totpConfirmedAt").value(utc(user.MFAConfirmedAt));
  w.key("totpEnabled").value(user.MFAEnabled);
  // At the very instant of lockedUntil the member is already left out. MFAEnabled plays no part,
  // so an enabled account shows its lock too.
  if (challenge != nullptr && !challenge->lockedUntil.isZero() && now < challenge->lockedUntil) {
    w.key("totpLockedUntil").value(utc(challenge->lockedUntil));
  }
  w.key("totpPending").value(pending);
  if (!issuedAt.isZero()) w.key("totpSecretIssuedAt").value(utc(issuedAt));
  w.endObject();
}

void writeUser(web::JSONWriter& w, const store::User& user, const mfaChallenge* challenge,
               core::Time now) {
  const std::string_view id = core::trimSpace(user.ID);
  std::string_view proxyUUID = core::trimSpace(user.ProxyUUID);
  // A user without a proxy UUID is shown with the account id in its place.
  if (proxyUUID.empty()) proxyUUID = id;
  // Members in key order, as the renderer writes a map.
  w.beginObject();
  w.key("email").value(user.Email);
  w.key("emailVerified").value(user.EmailVerified);
  w.key("groups").value(user.Groups);
  w.key("id").value(id);
  // The key must be followed at once by writeMFAState, which supplies its value.
  w.key("mfa");
  writeMFAState(w, user, challenge, now);
  w.key("mfaEnabled").value(user.MFAEnabled);
  w.key("name").value(user.Name);
  w.key("permissions").value(user.Permissions);
  w.key("proxyUuid").value(proxyUUID);
  w.key("proxyUuidExpiresAt");
  // This member stays with null when there is no expiry, unlike the MFA times, which are left out.
  if (user.ProxyUUIDExpiresAt) {
    w.value(utc(*user.ProxyUUIDExpiresAt));
  } else {
    w.value(nullptr);
  }
  w.key("role").value(user.Role);
  w.key("username").value(user.Name);
  w.key("uuid").value(id);
  w.endObject();
}

nlohmann::json buildMFAState(const store::User& user, const mfaChallenge* challenge,
                             core::Time now) {
  return readBack<&writeMFAState>(user, challenge, now);
}

nlohmann::json sanitizeUser(const store::User& user, const mfaChallenge* challenge,
                            core::Time now) {
  return readBack<&writeUser>(user, challenge, now);
}

nlohmann::json sanitizeSubscription(const store::Subscription* subscription) {
  if (subscription == nullptr) return nlohmann::json::object();
  const store::Subscription& s = *subscription;
  // Empty Meta is sent as {}, so that member is an object even then.
  nlohmann::json view{
      {"id", s.ID},
      {"userId", s.UserID},
      {"provider", s.Provider},
      {"paymentMethod", s.PaymentMethod},
      {"paymentQr", std::string(core::trimSpace(s.PaymentQRCode))},
      {"kind", s.Kind},
      {"planId", s.PlanID},
      {"externalId", s.ExternalID},
      {"status", s.Status},
      {"meta", s.Meta.empty() ? nlohmann::json::object() : nlohmann::json(s.Meta)},
      {"createdAt", utc(s.CreatedAt)},
      {"updatedAt", utc(s.UpdatedAt)},
  };
  if (s.CancelledAt) view["cancelledAt"] = utc(*s.CancelledAt);
  return view;
}

// Any one sign is enough: role, name, demo address or group.
bool handler::isReadOnlyAccount(const store::User* user) const {
  if (user == nullptr) return false;
  if (core::equalFold(core::trimSpace(user->Role), "readonly")) return true;
  if (core::equalFold(core::trimSpace(user->Name), "demo")) return true;
  // An unconfigured demo address names no account, not every account without an address.
  if (!core::trimSpace(demoAccountEmail).empty() &&
      equalTrimmedFold(user->Email, demoAccountEmail)) {
    return true;
  }
  for (const auto& group : user->Groups) {
    if (core::equalFold(core::trimSpace(group), "ReadOnly Role")) return true;
  }
  return false;
}

// Role and address must both match, so with a blank rootAccountEmail nobody is root.
bool handler::isRootAccount(const store::User* user) const {
  if (user == nullptr || !store::IsRootRole(user->Role)) return false;
  return !core::trimSpace(rootAccountEmail).empty() &&
         equalTrimmedFold(user->Email, rootAccountEmail);
}

}  // namespace havrel::api
