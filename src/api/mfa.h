// MFA challenges: short-lived server-side records that carry a sign-in's second factor from login
// to enrolment or verification, with attempt counting and lockout.
#pragma once

#include <cstdint>

#include "api/pending.h"
#include "core/time.h"

namespace havrel::api {

inline constexpr int64_t maxMFAVerificationAttempts = 5;
inline constexpr core::Duration defaultMFALockoutDuration = std::chrono::minutes(5);

// Empties the pending secret and resets the counter and lock; the owner and expiry stay.
void clearMFAChallenge(mfaChallenge* challenge);

// Records a wrong code judged at `t` on `challenge` for `userID`: a challenge of another user is
// discarded (false); during a lock nothing is counted; the fifth consecutive failure locks the
// challenge for five minutes and starts the count again. Keeps the challenge alive until
// `now` + `ttl`. Meant as the update function of handler::updateMFAChallenge.
bool recordFailedMFAAttempt(mfaChallenge& challenge, std::string_view userID, core::Time t,
                            core::Time now, core::Duration ttl);

}  // namespace havrel::api
