/*
 * Signs an account in with a password, a password and a TOTP code, or an e-mail address and a TOTP
 * code. A request goes through the body, the places in the rate-limit counts, the account look-up
 * and the proofs, and the first of these that fails ends it with a refusal. The session and its
 * cookies come only after the proofs hold. When the password is right but a code is still needed,
 * the reply offers a challenge token instead of a session.
 */
#include "api/login.h"

#include "api/handler.h"
#include "api/mfa.h"
#include "api/sign_in_attempt.h"
#include "api/views.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/totp.h"
#include "web/json.h"

namespace havrel::api {
namespace {

// Leftovers count too: a stored secret or timestamp with MFAEnabled false is still state to clear.
bool hasMFAState(const store::User& u) {
  return u.MFAEnabled || !core::trimSpace(u.MFATOTPSecret).empty() ||
         !u.MFASecretIssuedAt.isZero() || !u.MFAConfirmedAt.isZero();
}

}  // namespace

void handler::login(web::Context& c) {
  // Checked before the body is read, so a request with credentials in its URL is refused even when
  // its body is valid.
  if (hasQueryParameter(c, {"username", "password", "identifier", "totp"})) {
    return respondError(c, 400, "credentials_in_query",
                        "sensitive credentials must not be sent in the query string");
  }
  loginRequest req;
  if (!c.bindJSON(req)) return respondError(c, 400, "invalid_request", "invalid request payload");
  std::string identifier;
  // With a blank identifier, username "ann" and an email also given, the look-up uses "ann"; the
  // email is not tried afterwards, even if "ann" is unknown.
  for (const std::string* candidate : {&req.identifier, &req.username, &req.email}) {
    identifier = core::trimSpace(*candidate);
    if (!identifier.empty()) break;
  }
  const std::string password(core::trimSpace(req.password));
  const std::string totpCode(core::trimSpace(req.totpCode));
  if (identifier.empty())
    return respondError(c, 400, "missing_credentials", "identifier is required");

  // The attempt takes its places in the counts before any password is compared, and keeps them
  // only when a proof turns out wrong; a client or account at its limit is refused here.
  signInAttempt attempt(*this, c);
  if (!attempt.takeClient()) return;
  auto found = findUserByIdentifier(c, identifier);
  if (!found) {
    if (core::Is(found.error(), store::ErrUserNotFound)) {
      // Only the client's place is taken by now, so an unknown name counts against no account.
      // Other look-up errors return without failed() and are not counted as wrong guesses.
      attempt.failed();
      return respondError(c, 404, "user_not_found", "user not found");
    }
    return respondError(c, 500, "authentication_failed", "failed to authenticate user");
  }
  store::User user = std::move(*found);
  if (!attempt.takeAccount(user.ID)) return;
  const auto countFailed = [&] { attempt.failed(); };

  if (!password.empty()) {
    if (!passwords.compare(user.PasswordHash, password)) {
      countFailed();
      return respondError(c, 401, "invalid_credentials", "invalid credentials");
    }
  } else if (totpCode.empty()) {
    // Neither proof was given. Nothing was compared, so this is not recorded as a failed attempt.
    return respondError(c, 400, "missing_credentials", "totp code is required");
  } else if (!core::equalFold(core::trimSpace(user.Email), identifier)) {
    return respondError(c, 401, "password_required", "password required for this identifier");
  }
  if (!core::trimSpace(user.Email).empty() && !user.EmailVerified) {
    return respondError(c, 401, "email_not_verified", "email must be verified before login");
  }

  const bool readOnly = isReadOnlyAccount(&user);
  if (readOnly && hasMFAState(user)) {
    const auto clear = [](store::User& u) {
      u.MFATOTPSecret.clear();
      u.MFAEnabled = false;
      u.MFASecretIssuedAt = core::Time{};
      u.MFAConfirmedAt = core::Time{};
    };
    // The local copy is cleared as well as the stored record, so the MFAEnabled check below sees
    // it off even when the store update fails.
    clear(user);
    const auto cleared = updateUser(c.ctx(), user.ID, [&](store::User& u) -> store::Result<void> {
      clear(u);
      return {};
    });
    if (!cleared) {
      core::log::warn("failed to reset mfa state for read-only account",
                      {{"err", cleared.error().error}, {"userID", user.ID}});
    }
    removeMFAChallengesForUser(user.ID);
  }

  if (user.MFAEnabled) {
    // A request with neither password nor code was refused above, so one that lacks a code has had
    // its password found right before it is handed a challenge.
    if (totpCode.empty()) return respondSecondFactorRequired(c, user);
    if (!isWellFormedTOTPCode(totpCode)) return respondMalformedTOTPCode(c);
    auto valid = acceptTOTPCode(c.ctx(), user, user.MFATOTPSecret, totpCode);
    if (!valid) return respondError(c, 500, "invalid_mfa_code", "invalid totp code");
    if (!*valid) {
      countFailed();
      return respondError(c, 401, "invalid_mfa_code", "invalid totp code");
    }
  } else if (password.empty()) {
    // With MFA off a code proves nothing. Without this branch a request with a code alone would
    // get a session though no proof was compared.
    return respondError(c, 401, "password_required", "password required for this identifier");
  }

  auto created = createSession(user.ID);
  if (!created) return respondError(c, 500, "session_creation_failed", "failed to create session");
  const auto& [token, expiresAt] = *created;
  setSessionCookie(c, token, expiresAt);
  setDeviceCookie(c, user.ID);

  nlohmann::json reply{{"message", "login successful"},
                       {"token", token},
                       {"expiresAt", core::formatRFC3339Nano(expiresAt)},
                       {"user", sanitizeUser(user, nullptr, now())}};
  if (!user.MFAEnabled && !readOnly) {
    // The session already exists, so a failure to create the challenge is only logged and the
    // reply goes out without mfaToken.
    if (auto challenge = createMFAChallenge(user.ID, clientOf(c))) {
      reply["mfaToken"] = *challenge;
    } else if (core::Is(challenge.error(), ErrPendingTableFull)) {
      // The sign-in stands; the challenge only offers enrolment, which a session can start later.
      core::log::warn("signed in without an mfa challenge",
                      {{"err", challenge.error()}, {"userID", user.ID}});
    } else {
      core::log::error("failed to create mfa challenge during login",
                       {{"err", challenge.error()}, {"userID", user.ID}});
    }
  }
  c.json(200, reply);
}

void handler::respondSecondFactorRequired(web::Context& c, const store::User& user) {
  nlohmann::json reply{{"error", ErrorCode("mfa_code_required").text()},
                       {"message", "totp code is required"}};
  if (auto challenge = createMFAChallenge(user.ID, clientOf(c))) {
    reply["mfaToken"] = *challenge;
  } else {
    // The code can still be sent with the password to the login endpoint.
    core::log::warn("asked for a totp code without an mfa challenge",
                    {{"err", challenge.error()}, {"userID", user.ID}});
  }
  c.json(400, reply);
}

}  // namespace havrel::api
