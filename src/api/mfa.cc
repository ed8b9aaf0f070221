/*
 * Stores MFA challenges under random tokens in a pending table and answers the MFA status endpoint
 * from them. Once created, a challenge is read, refreshed and changed through updateMFAChallenge,
 * where the callback's result decides whether the record is written back or removed and where its
 * total lifetime is enforced. The status endpoint settles whose state to report from a session
 * first, then a challenge, then a name, and how it was settled decides how much the reply tells.
 */
#include "api/mfa.h"

#include <algorithm>

#include "api/handler.h"
#include "api/views.h"
#include "auth/context.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "crypto/totp.h"

namespace havrel::api {

// The issue time stays as well, so clearing a challenge does not start its lifetime again.
void clearMFAChallenge(mfaChallenge* challenge) {
  if (challenge == nullptr) return;
  challenge->totpSecret.clear();
  challenge->totpIssuer.clear();
  challenge->totpAccount.clear();
  challenge->totpIssuedAt = core::Time{};
  challenge->lockedUntil = core::Time{};
  challenge->failedAttempts = 0;
}

bool recordFailedMFAAttempt(mfaChallenge& challenge, std::string_view userID, core::Time t,
                            core::Time now, core::Duration ttl) {
  // False makes updateMFAChallenge remove the record.
  if (challenge.userID != userID) return false;
  // Returns before the expiry is moved, so wrong codes sent during a lock neither add to the count
  // nor extend the challenge.
  if (t < challenge.lockedUntil) return true;
  // Failures one to four leave the count at 1 to 4 with no lock. The fifth sets it back to 0 and
  // locks until five minutes after `t`, so five more failures are needed after the lock for the
  // next one.
  if (++challenge.failedAttempts >= maxMFAVerificationAttempts) {
    challenge.failedAttempts = 0;
    challenge.lockedUntil = t + defaultMFALockoutDuration;
  }
  challenge.expiresAt = now + ttl;
  return true;
}

void boundMFAChallengeLifetime(mfaChallenge& challenge, core::Time now, core::Duration ttl) {
  if (challenge.issuedAt.isZero()) challenge.issuedAt = now;
  // With a TTL of 10 minutes, a challenge issued at 12:00 and refreshed at 12:55 would expire at
  // 13:05 and is cut back to 13:00. With a TTL of two hours the end is 14:00. The expiry is only
  // ever moved earlier here.
  const core::Time end = challenge.issuedAt + std::max(maxMFAChallengeLifetime, ttl);
  if (end < challenge.expiresAt) challenge.expiresAt = end;
}

bool isWellFormedTOTPCode(std::string_view code) {
  if (code.size() != static_cast<size_t>(crypto::kTOTPDigits)) return false;
  // The plain range test accepts ASCII digits alone and does not depend on the locale.
  return std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

void respondMalformedTOTPCode(web::Context& c) {
  respondError(c, 400, "invalid_mfa_code", "totp code must be 6 digits");
}

// A configured TTL of zero or less means the default.
core::Duration handler::effectiveMFAChallengeTTL() const {
  return mfaChallengeTTL > core::Duration::zero() ? mfaChallengeTTL : defaultMFAChallengeTTL;
}

std::expected<std::string, core::Error> handler::createMFAChallenge(std::string_view userID,
                                                                    std::string_view client) {
  auto token = core::newRandomToken();
  if (!token) return std::unexpected(token.error());
  // The clock is read once, so the new challenge expires exactly one TTL after its issue time.
  const core::Time issuedAt = now();
  auto stored = pendingTableOf<mfaChallenge>(kMFAChallengeTable)
                    .put(*token, mfaChallenge{.userID = std::string(userID),
                                              .expiresAt = issuedAt + effectiveMFAChallengeTTL(),
                                              .issuedAt = issuedAt,
                                              .client = std::string(client)});
  // The caller gets a token only when its record was stored.
  if (!stored) return std::unexpected(stored.error());
  return std::move(*token);
}

std::optional<mfaChallenge> handler::updateMFAChallenge(
    std::string_view token, const std::function<bool(mfaChallenge&)>& update) {
  const core::Duration ttl = effectiveMFAChallengeTTL();
  return recordOrNone(pendingTableOf<mfaChallenge>(kMFAChallengeTable)
                          .update(token,
                                  [&](std::optional<mfaChallenge>& challenge) {
                                    // An expired challenge is removed by the look-up that finds it
                                    // dead.
                                    if (!challenge) return store::PendingAction::kRemove;
                                    // A null callback makes this a plain look-up: the record is
                                    // left as it is and its expiry does not move.
                                    if (!update) return store::PendingAction::kKeep;
                                    // The callback runs before the lifetime check, so it may set
                                    // an expiry that is too late; boundMFAChallengeLifetime then
                                    // cuts it before the record is written.
                                    if (!update(*challenge)) return store::PendingAction::kRemove;
                                    // Every update that keeps a challenge alive goes through here,
                                    // so none carries it past its lifetime.
                                    boundMFAChallengeLifetime(*challenge, now(), ttl);
                                    return store::PendingAction::kPut;
                                  }),
                      kMFAChallengeTable);
}

std::optional<mfaChallenge> handler::lookupMFAChallenge(std::string_view token) {
  return updateMFAChallenge(token, nullptr);
}

std::optional<mfaChallenge> handler::refreshMFAChallenge(std::string_view token) {
  // Each use grants a full TTL from now, up to the end of the lifetime, so a client that keeps
  // asking for its status cannot hold a challenge open for good.
  const core::Time expiresAt = now() + effectiveMFAChallengeTTL();
  return updateMFAChallenge(token, [expiresAt](mfaChallenge& ch) {
    ch.expiresAt = expiresAt;
    return true;
  });
}

void handler::removeMFAChallenge(std::string_view token) {
  // A failure is logged and not reported to the caller.
  if (auto removed = pendingTableOf<mfaChallenge>(kMFAChallengeTable).remove(token); !removed) {
    core::log::error("cannot remove an mfa challenge", {{"err", removed.error()}});
  }
}

bool handler::removeMFAChallengesForUser(std::string_view userID) {
  // No owner means nothing to remove, which counts as success; false is returned only when the
  // table reports an error.
  if (userID.empty()) return true;
  auto removed = pending->DeleteOwnedBy(core::Context::background(), kMFAChallengeTable, userID);
  if (!removed) {
    core::log::error("cannot remove a user's mfa challenges",
                     {{"err", removed.error()}, {"userID", userID}});
    return false;
  }
  return true;
}

void handler::mfaStatus(web::Context& c) {
  std::string mfaToken(core::trimSpace(c.query("token")));
  if (mfaToken.empty()) mfaToken = core::trimSpace(c.header("X-MFA-Token"));
  std::string identifier(core::trimSpace(c.query("identifier")));
  if (identifier.empty()) identifier = core::trimSpace(c.query("email"));
  const std::string bearer = headerSessionToken(c);

  std::optional<store::User> subject;
  bool withUser = false;
  if (!bearer.empty()) {
    auto read = lookupSessionUser(c.ctx(), bearer);
    // A store failure is answered as such, not taken for a missing session, which would send the
    // request on to the weaker ways of naming an account.
    if (!read) return auth::respondStoreUnavailable(c, read.error());
    if (auto& found = *read) {
      if (!found->user) {
        core::log::error("failed to load the session's user for mfa status",
                         {{"err", found->user.error()}, {"userID", found->session.UserID}});
        return respondError(c, 500, "mfa_status_failed", "failed to load user for status");
      }
      subject = std::move(*found->user);
      // Tried only when no MFA token was given outright, and only for a value that came in the
      // Authorization header.
      withUser = true;
    } else if (mfaToken.empty() && bearer == extractToken(c.header("Authorization"))) {
      // A client may hold only the token it was given at sign-in, sent as a bearer.
      mfaToken = bearer;
    }
  }

  std::optional<mfaChallenge> challenge;
  if (!mfaToken.empty()) {
    // Asking for the status also extends the challenge. A token that yields no challenge is no
    // error yet: the identifier may still name the account.
    if (auto found = refreshMFAChallenge(mfaToken)) {
      if (!subject) {
        auto user = store->GetUserByID(c.ctx(), found->userID);
        if (!user) {
          core::log::error("failed to load the challenge's user for mfa status",
                           {{"err", user.error()}, {"userID", found->userID}});
          return respondError(c, 500, "mfa_status_failed", "failed to load user for status");
        }
        subject = std::move(*user);
        // With the second factor on, a challenge stands for a password alone, and tells no more
        // of the account than its name does.
        withUser = !subject->MFAEnabled;
        challenge = std::move(*found);
      } else if (subject->ID == found->userID) {
        challenge = std::move(*found);
      }
    }
  }

  if (!subject && !identifier.empty()) {
    // A look-up by name tells anyone whether an account exists and has a second factor.
    if (!countRequest(c, limitKey(kMFAStatusClientLimit, clientOf(c)),
                      rateLimits.mfaStatusPerClient)) {
      // countRequest has already sent the 429 or 503.
      return;
    }
    auto user = findUserByIdentifier(c, identifier);
    if (!user) {
      if (core::Is(user.error(), store::ErrUserNotFound)) {
        return respondError(c, 404, "user_not_found", "user not found");
      }
      return respondError(c, 500, "mfa_status_failed", "failed to load user for status");
    }
    // withUser stays false here, so a look-up by name gets the MFA state but not the user object.
    subject = std::move(*user);
  }

  if (!subject) {
    return respondError(c, 401, "mfa_token_required", "valid session or mfa token is required");
  }
  const mfaChallenge* ch = challenge ? &*challenge : nullptr;
  // One instant serves both views, so the two parts of the reply cannot disagree about what has
  // expired.
  const core::Time at = now();
  web::JSONWriter w = c.jsonWriter(200);
  w.beginObject().key("enabled").value(subject->MFAEnabled).key("mfa");
  writeMFAState(w, *subject, ch, at);
  if (withUser) {
    w.key("user");
    writeUser(w, *subject, ch, at);
  }
  w.endObject();
}

}  // namespace havrel::api
