#include "api/totp.h"

#include "api/handler.h"
#include "api/mfa.h"
#include "api/sign_in_attempt.h"
#include "api/views.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/totp.h"

namespace havrel::api {
namespace {

void invalidMFAToken(web::Context& c) {
  respondError(c, 401, "invalid_mfa_token", "mfa token is invalid or expired");
}

void provisioningLookupFailed(web::Context& c) {
  respondError(c, 500, "mfa_user_lookup_failed", "failed to load user for mfa provisioning");
}

void challengeLocked(web::Context& c, const mfaChallenge& challenge, const std::string& token) {
  c.json(429, nlohmann::json{{"error", ErrorCode("mfa_challenge_locked").text()},
                             {"message", "too many invalid mfa attempts, try again later"},
                             {"retryAt", core::formatRFC3339Nano(challenge.lockedUntil)},
                             {"mfaToken", token}});
}

// Stops a write that would rest on a second factor changed by another request since the read.
const core::Error kMFAEnabledMeanwhile("the second factor changed meanwhile");

// The four user fields provisioning parks a secret in, so a failed step can put them back.
struct parkedMFAFields {
  std::string secret;
  core::Time issuedAt;
  core::Time confirmedAt;
  bool enabled;

  static parkedMFAFields of(const store::User& u) {
    return {u.MFATOTPSecret, u.MFASecretIssuedAt, u.MFAConfirmedAt, u.MFAEnabled};
  }
  void restore(store::User& u) const {
    u.MFATOTPSecret = secret;
    u.MFASecretIssuedAt = issuedAt;
    u.MFAConfirmedAt = confirmedAt;
    u.MFAEnabled = enabled;
  }
};

// Ends every challenge of `userID` but the one under `token`, which is put back as `kept`: false
// (logged) when the table could not be written, and the kept challenge may then be gone too.
bool keepOnlyMFAChallenge(handler& h, std::string_view userID, std::string_view token,
                          const mfaChallenge& kept) {
  if (!h.removeMFAChallengesForUser(userID)) return false;
  // The record was in the table a moment ago, so its key is not counted against the cap again.
  auto put =
      typedPendingTable<mfaChallenge>(*h.pending, kMFAChallengeTable, SIZE_MAX).put(token, kept);
  if (!put) {
    core::log::error("cannot keep an mfa challenge", {{"err", put.error()}, {"userID", userID}});
    return false;
  }
  return true;
}

}  // namespace

void handler::provisionTOTP(web::Context& c) {
  totpProvisionRequest req;
  if (!c.bindJSON(req)) return respondError(c, 400, "invalid_request", "invalid request payload");
  std::string token(core::trimSpace(req.token));

  store::User user;
  if (!token.empty()) {
    const auto challenge = refreshMFAChallenge(token);
    if (!challenge) return invalidMFAToken(c);
    auto found = store->GetUserByID(c.ctx(), challenge->userID);
    if (!found) return provisioningLookupFailed(c);
    user = std::move(*found);
  } else {
    // The session and the user in one read, checked against the access token when there is one;
    // a store that fails is answered as such, never as a missing session.
    auto found = readSession(c, headerSessionToken(c));
    if (!found) {
      if (found.error() == sessionMiss::kNoToken) {
        return respondError(c, 400, "mfa_token_required", "mfa token or valid session is required");
      }
      if (found.error() == sessionMiss::kNotFound) {
        return respondError(c, 401, "invalid_session", "session token is invalid or expired");
      }
      return;
    }
    if (!found->user) return provisioningLookupFailed(c);
    user = std::move(*found->user);
  }

  if (user.MFAEnabled) {
    return respondError(c, 400, "mfa_already_enabled", "mfa already enabled for this account");
  }
  if (isReadOnlyAccount(&user)) {
    return respondError(c, 403, "read_only_account", "demo account is read-only");
  }
  // A session opens its challenge only once enrolment may go ahead, so a refusal leaves none
  // behind.
  if (token.empty()) {
    auto created = createMFAChallenge(user.ID, clientOf(c));
    if (!created && core::Is(created.error(), ErrPendingTableFull)) {
      return respondBusy(c, created.error());
    }
    if (!created) {
      return respondError(c, 500, "mfa_challenge_creation_failed",
                          "failed to create mfa challenge");
    }
    if (!refreshMFAChallenge(*created)) {
      return respondError(c, 500, "mfa_challenge_creation_failed",
                          "failed to initialize mfa challenge");
    }
    token = std::move(*created);
  }

  std::string issuer(core::trimSpace(req.issuer));
  if (issuer.empty()) issuer = core::trimSpace(totpIssuer);
  if (issuer.empty()) issuer = defaultTOTPIssuer;
  std::string account(core::trimSpace(req.account));
  if (account.empty()) {
    auto derived = crypto::deriveDefaultAccountLabel(user.ID, issuer);
    if (!derived) {
      return respondError(c, 500, "mfa_secret_generation_failed", "failed to generate totp secret");
    }
    account = std::move(*derived);
  }
  auto key = crypto::generateTOTPKey(issuer, account);
  if (!key) {
    return respondError(c, 500, "mfa_secret_generation_failed", "failed to generate totp secret");
  }
  const std::string secret(core::trimSpace(key->secret));

  const core::Time issuedAt = now();
  const auto current = refreshMFAChallenge(token);
  if (!current || current->userID != user.ID) return invalidMFAToken(c);

  // What the secret replaces, as of the read the write rests on, for undoing it below.
  parkedMFAFields previous = parkedMFAFields::of(user);
  auto provisioned = updateUser(c.ctx(), user.ID, [&](store::User& u) -> store::Result<void> {
    if (u.MFAEnabled) return std::unexpected(kMFAEnabledMeanwhile);
    previous = parkedMFAFields::of(u);
    u.MFATOTPSecret = secret;
    u.MFASecretIssuedAt = issuedAt;
    u.MFAConfirmedAt = core::Time{};
    u.MFAEnabled = false;
    // No code of the new secret has been used yet.
    u.MFALastStep = 0;
    return {};
  });
  if (!provisioned) {
    if (core::Is(provisioned.error().error, kMFAEnabledMeanwhile)) {
      return respondError(c, 400, "mfa_already_enabled", "mfa already enabled for this account");
    }
    return respondError(c, 500, "mfa_setup_failed", "failed to persist mfa provisioning state");
  }
  user = std::move(*provisioned);

  const core::Time expiresAt = now() + effectiveMFAChallengeTTL();
  auto parked = updateMFAChallenge(token, [&](mfaChallenge& ch) {
    if (ch.userID != user.ID) return false;
    ch.totpSecret = secret;
    ch.totpIssuer = issuer;
    ch.totpAccount = account;
    ch.totpIssuedAt = issuedAt;
    ch.failedAttempts = 0;
    ch.lockedUntil = core::Time{};
    ch.expiresAt = expiresAt;
    return true;
  });
  // A new secret ends every other challenge of the user, so none opened before it can confirm it.
  if (parked && !keepOnlyMFAChallenge(*this, user.ID, token, *parked)) parked.reset();
  if (!parked) {
    const auto reverted = updateUser(c.ctx(), user.ID, [&](store::User& u) -> store::Result<void> {
      // Only this request's secret is taken back, never one provisioned after it.
      if (u.MFATOTPSecret != secret || u.MFAEnabled) return std::unexpected(kMFAEnabledMeanwhile);
      previous.restore(u);
      return {};
    });
    if (!reverted && !core::Is(reverted.error().error, kMFAEnabledMeanwhile)) {
      core::log::error("failed to revert mfa provisioning state",
                       {{"err", reverted.error().error}, {"userID", user.ID}});
    }
    return respondError(c, 500, "mfa_challenge_creation_failed",
                        "failed to initialize mfa challenge");
  }

  c.json(200, nlohmann::json{{"secret", secret},
                             {"otpauth_url", key->url},
                             {"issuer", issuer},
                             {"account", account},
                             {"mfaToken", token},
                             {"mfa", buildMFAState(user, &*parked, now())},
                             {"user", sanitizeUser(user, &*parked, now())}});
}

void handler::totpQRCode(web::Context& c) {
  totpQRCodeRequest req;
  if (!c.bindJSON(req)) return respondError(c, 400, "invalid_request", "invalid request payload");
  const std::string token(core::trimSpace(req.token));
  if (token.empty()) return respondError(c, 400, "mfa_token_required", "mfa token is required");
  const auto challenge = lookupMFAChallenge(token);
  if (!challenge) return invalidMFAToken(c);
  const std::string secret(core::trimSpace(challenge->totpSecret));
  if (secret.empty()) {
    return respondError(c, 400, "mfa_secret_missing", "mfa secret has not been provisioned");
  }
  respondWithQRCode(c, crypto::totpKeyURI(challenge->totpIssuer, challenge->totpAccount, secret));
}

void handler::verifyTOTP(web::Context& c) {
  totpVerifyRequest req;
  if (!c.bindJSON(req)) return respondError(c, 400, "invalid_request", "invalid request payload");
  const std::string token(core::trimSpace(req.token));
  if (token.empty()) return respondError(c, 400, "mfa_token_required", "mfa token is required");

  const auto challenge = lookupMFAChallenge(token);
  if (!challenge) return invalidMFAToken(c);
  auto found = store->GetUserByID(c.ctx(), challenge->userID);
  if (!found) {
    return respondError(c, 500, "mfa_user_lookup_failed", "failed to load user for verification");
  }
  store::User user = std::move(*found);
  if (isReadOnlyAccount(&user)) {
    return respondError(c, 403, "read_only_account", "demo account is read-only");
  }

  const core::Duration ttl = effectiveMFAChallengeTTL();
  const auto current = updateMFAChallenge(token, [&](mfaChallenge& ch) {
    if (ch.userID != user.ID) return false;
    ch.expiresAt = now() + ttl;
    return true;
  });
  if (!current) return invalidMFAToken(c);

  const core::Time t = now();
  if (!current->lockedUntil.isZero() && t < current->lockedUntil) {
    return challengeLocked(c, *current, token);
  }
  std::string secret(core::trimSpace(user.MFATOTPSecret));
  if (secret.empty()) secret = core::trimSpace(current->totpSecret);
  if (secret.empty()) {
    return respondError(c, 400, "mfa_secret_missing", "mfa secret has not been provisioned");
  }
  const std::string code(core::trimSpace(req.code));
  if (code.empty()) return respondError(c, 400, "mfa_code_required", "totp code is required");
  if (!isWellFormedTOTPCode(code)) return respondMalformedTOTPCode(c);
  // A challenge's own lock bounds the guesses on it, the sign-in limits those on all of them: a
  // new challenge is only a password (or a session) away. The code takes its places first.
  signInAttempt attempt(*this, c);
  if (!attempt.takeClient() || !attempt.takeAccount(user.ID)) return;

  const auto valid = acceptTOTPCode(c.ctx(), user, secret, code);
  if (!valid) return respondError(c, 500, "invalid_mfa_code", "invalid totp code");
  if (!*valid) {
    attempt.failed();
    // Counted under the table's lock, so parallel wrong codes each count once and lock once.
    const auto counted = updateMFAChallenge(token, [&](mfaChallenge& ch) {
      return recordFailedMFAAttempt(ch, user.ID, t, now(), ttl);
    });
    if (counted && t < counted->lockedUntil) return challengeLocked(c, *counted, token);
    return respondError(c, 401, "invalid_mfa_code", "invalid totp code");
  }

  if (user.MFAEnabled) {
    // The second step of a sign-in that asked for the code: its token signs in once, and nothing
    // about the factor changes.
    if (!recordOrNone(pendingTableOf<mfaChallenge>(kMFAChallengeTable).take(token),
                      kMFAChallengeTable)) {
      return invalidMFAToken(c);
    }
    setDeviceCookie(c, user.ID);
    return respondWithNewSession(c, user, "mfa_verified");
  }
  const core::Time confirmedAt = now();
  auto enabled = updateUser(c.ctx(), user.ID, [&](store::User& u) -> store::Result<void> {
    // The code proved the secret read above; a secret provisioned since then is not proven.
    const std::string_view stored = core::trimSpace(u.MFATOTPSecret);
    if (u.MFAEnabled || (!stored.empty() && stored != secret)) {
      return std::unexpected(kMFAEnabledMeanwhile);
    }
    if (stored.empty()) u.MFATOTPSecret = secret;
    if (u.MFASecretIssuedAt.isZero()) {
      u.MFASecretIssuedAt = current->totpIssuedAt.isZero() ? confirmedAt : current->totpIssuedAt;
    }
    u.MFAEnabled = true;
    u.MFAConfirmedAt = confirmedAt;
    return {};
  });
  if (!enabled) {
    if (core::Is(enabled.error().error, kMFAEnabledMeanwhile)) return invalidMFAToken(c);
    return respondError(c, 500, "mfa_update_failed", "failed to enable mfa");
  }
  user = std::move(*enabled);
  // Challenges opened before the factor was on were opened without it; this one is spent.
  if (!removeMFAChallengesForUser(user.ID)) removeMFAChallenge(token);
  core::log::info("mfa enabled", {{"userID", user.ID}});

  setDeviceCookie(c, user.ID);
  respondWithNewSession(c, user, "mfa_verified");
}

void handler::disableMFA(web::Context& c) {
  auto found = readSession(c, std::string(core::trimSpace(requestToken(c))));
  if (!found) return respondSessionMiss(c, found.error());
  if (!found->user) {
    return respondError(c, 500, "mfa_disable_failed", "failed to load user for mfa disable");
  }
  store::User user = std::move(*found->user);
  if (isReadOnlyAccount(&user)) {
    return respondError(c, 403, "read_only_account", "demo account is read-only");
  }
  if (!user.MFAEnabled && core::trimSpace(user.MFATOTPSecret).empty()) {
    return respondError(c, 400, "mfa_not_enabled", "multi-factor authentication is not enabled");
  }
  auto disabled = updateUser(c.ctx(), user.ID, [](store::User& u) -> store::Result<void> {
    u.MFATOTPSecret.clear();
    u.MFAEnabled = false;
    u.MFASecretIssuedAt = core::Time{};
    u.MFAConfirmedAt = core::Time{};
    return {};
  });
  if (!disabled) return respondError(c, 500, "mfa_disable_failed", "failed to disable mfa");
  user = std::move(*disabled);
  removeMFAChallengesForUser(user.ID);
  core::log::info("mfa disabled", {{"userID", user.ID}});
  c.json(200,
         nlohmann::json{{"message", "mfa_disabled"}, {"user", sanitizeUser(user, nullptr, now())}});
}

}  // namespace havrel::api
