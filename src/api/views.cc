#include "api/views.h"

#include "api/handler.h"
#include "core/text.h"

namespace havrel::api {
namespace {

std::string utc(core::Time t) { return core::formatRFC3339Nano(t); }

bool equalTrimmedFold(std::string_view value, std::string_view setting) {
  return core::equalFold(core::trimSpace(value), core::trimSpace(setting));
}

}  // namespace

nlohmann::json buildMFAState(const store::User& user, const mfaChallenge* challenge,
                             core::Time now) {
  bool pending = !core::trimSpace(user.MFATOTPSecret).empty() && !user.MFAEnabled;
  core::Time issuedAt = user.MFASecretIssuedAt;
  if (challenge != nullptr && !user.MFAEnabled) {
    if (issuedAt.isZero() && !challenge->totpIssuedAt.isZero()) issuedAt = challenge->totpIssuedAt;
    if (!core::trimSpace(challenge->totpSecret).empty()) pending = true;
  }
  nlohmann::json state{{"totpEnabled", user.MFAEnabled}, {"totpPending", pending}};
  if (!issuedAt.isZero()) state["totpSecretIssuedAt"] = utc(issuedAt);
  if (!user.MFAConfirmedAt.isZero()) state["totpConfirmedAt"] = utc(user.MFAConfirmedAt);
  if (challenge != nullptr && !challenge->lockedUntil.isZero() && now < challenge->lockedUntil) {
    state["totpLockedUntil"] = utc(challenge->lockedUntil);
  }
  return state;
}

nlohmann::json sanitizeUser(const store::User& user, const mfaChallenge* challenge,
                            core::Time now) {
  const std::string id(core::trimSpace(user.ID));
  std::string proxyUUID(core::trimSpace(user.ProxyUUID));
  if (proxyUUID.empty()) proxyUUID = id;
  return nlohmann::json{
      {"id", id},
      {"uuid", id},
      {"name", user.Name},
      {"username", user.Name},
      {"email", user.Email},
      {"emailVerified", user.EmailVerified},
      {"mfaEnabled", user.MFAEnabled},
      {"mfa", buildMFAState(user, challenge, now)},
      {"role", user.Role},
      {"groups", nlohmann::json(user.Groups)},
      {"permissions", nlohmann::json(user.Permissions)},
      {"proxyUuid", proxyUUID},
      {"proxyUuidExpiresAt",
       user.ProxyUUIDExpiresAt ? nlohmann::json(utc(*user.ProxyUUIDExpiresAt)) : nullptr},
  };
}

nlohmann::json sanitizeSubscription(const store::Subscription* subscription) {
  if (subscription == nullptr) return nlohmann::json::object();
  const store::Subscription& s = *subscription;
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

bool handler::isRootAccount(const store::User* user) const {
  if (user == nullptr || !store::IsRootRole(user->Role)) return false;
  return !core::trimSpace(rootAccountEmail).empty() &&
         equalTrimmedFold(user->Email, rootAccountEmail);
}

}  // namespace havrel::api
