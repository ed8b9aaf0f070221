// MFA challenges: short-lived server-side records that carry a sign-in's second factor from login
// to enrolment or verification, with attempt counting and lockout.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/pending.h"
#include "core/time.h"

namespace havrel::web {
class Context;
}

namespace havrel::api {

inline constexpr int64_t maxMFAVerificationAttempts = 5;
inline constexpr core::Duration defaultMFALockoutDuration = std::chrono::minutes(5);
// How long after its issue a challenge may live however often it is refreshed (or one challenge
// TTL, when that is longer): a token once handed out is not a credential that lasts.
inline constexpr core::Duration maxMFAChallengeLifetime = std::chrono::hours(1);

// Moves `challenge`'s expiry back to the end of its lifetime when an update moved it past that;
// a challenge without an issue time is taken as issued at `now`.
void boundMFAChallengeLifetime(mfaChallenge& challenge, core::Time now, core::Duration ttl);

// Whether `code` (already trimmed) has the shape of a TOTP code: exactly six ASCII digits.
bool isWellFormedTOTPCode(std::string_view code);
// 400 "invalid_mfa_code" for a code that is not six digits; such a code is never compared or
// counted as an attempt.
void respondMalformedTOTPCode(web::Context& c);

// Empties the pending secret and resets the counter and lock; the owner and expiry stay.
void clearMFAChallenge(mfaChallenge* challenge);

// Records a wrong code judged at `t` on `challenge` for `userID`: a challenge of another user is
// discarded (false); during a lock nothing is counted; the fifth consecutive failure locks the
// challenge for five minutes and starts the count again. Keeps the challenge alive until
// `now` + `ttl`. Meant as the update function of handler::updateMFAChallenge.
bool recordFailedMFAAttempt(mfaChallenge& challenge, std::string_view userID, core::Time t,
                            core::Time now, core::Duration ttl);

}  // namespace havrel::api
