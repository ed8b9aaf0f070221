// The only forms in which users and subscriptions leave the API: JSON views holding what a client
// may see. Both are key/value maps, so the renderer writes their members sorted by key.
#pragma once

#include <nlohmann/json.hpp>

#include "api/pending.h"
#include "core/time.h"
#include "store/store.h"
#include "web/json.h"

namespace havrel::api {

// The MFA state of `user`, reflecting `challenge` (may be null) when MFA is not yet enabled; the
// lock shows only while `now` is before it. Never contains the secret.
void writeMFAState(web::JSONWriter& w, const store::User& user, const mfaChallenge* challenge,
                   core::Time now);

// The thirteen-member user view; `challenge` may be null.
void writeUser(web::JSONWriter& w, const store::User& user, const mfaChallenge* challenge,
               core::Time now);

// The same two views as trees, for replies that put them together with other members. Each is the
// written text read back, so the two forms cannot drift apart.
nlohmann::json buildMFAState(const store::User& user, const mfaChallenge* challenge,
                             core::Time now);
nlohmann::json sanitizeUser(const store::User& user, const mfaChallenge* challenge, core::Time now);

// The subscription view; {} for a null subscription.
nlohmann::json sanitizeSubscription(const store::Subscription* subscription);

}  // namespace havrel::api
