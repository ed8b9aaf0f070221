/*
 * Holds sign-in attempts to their limits by hitting one counter per key and remembering each
 * counted key, so that the destructor can undo it. A caller may go on only while the takes return
 * true, since a false one has already written the reply. The device cookie set here spares later
 * attempts on that account the account-wide count.
 */
#include "api/sign_in_attempt.h"

#include "api/device_cookie.h"
#include "api/handler.h"
#include "core/log.h"

namespace havrel::api {

signInAttempt::~signInAttempt() {
  if (failed_) return;
  for (const std::string& key : taken_) {
    // A place not given back only makes the limit stricter for a while.
    if (auto undone = h_.counters->Undo(c_.ctx(), key); !undone) {
      core::log::warn("failed to give back a sign-in place",
                      {{"err", undone.error()}, {"key", key}});
    }
  }
}

bool signInAttempt::take(std::string key, const Limit& limit) {
  // With limits off or a count of zero or less nothing is hit, so there is nothing to undo.
  if (!h_.rateLimits.enabled || limit.count <= 0) return true;
  auto hit = h_.counters->Hit(c_.ctx(), key, limit.window, limit.count);
  if (!hit) {
    respondBusy(c_, hit.error());
    return false;
  }
  // An uncounted hit holds no place: its key must stay out of taken_, or the destructor would give
  // back another attempt's.
  if (!hit->counted) {
    h_.respondTooManyRequests(c_, hit->resetAt);
    return false;
  }
  taken_.push_back(std::move(key));
  return true;
}

bool signInAttempt::takeClient() {
  return take(limitKey(kSignInClientLimit, h_.clientOf(c_)), h_.rateLimits.signInPerClient);
}

bool signInAttempt::takeAccount(std::string_view userID) {
  if (!take(accountClientKey(userID, h_.clientOf(c_)), h_.rateLimits.signInPerAccount)) {
    return false;
  }
  // Failures from other clients can fill the account-wide count without shutting out a browser
  // that holds the cookie.
  if (h_.hasDeviceCookieOf(c_, userID)) return true;
  return take(limitKey(kSignInAccountLimit, userID), h_.rateLimits.signInPerAccountTotal);
}

void handler::setDeviceCookie(web::Context& c, std::string_view userID) {
  const core::Time issued = now();
  std::string value = signDeviceCookie(deviceCookieKey, userID, issued);
  if (value.empty()) return;
  c.setCookie(
      {.name = std::string(kDeviceCookieName),
       .value = std::move(value),
       .path = "/",
       .maxAge = std::chrono::duration_cast<std::chrono::seconds>(kDeviceCookieLifetime).count(),
       .secure = reachedByHTTPS(c),
       .httpOnly = true,
       .sameSite = web::SameSite::kLax});
}

bool handler::hasDeviceCookieOf(const web::Context& c, std::string_view userID) const {
  const auto value = c.cookie(kDeviceCookieName);
  return value && deviceCookieVouches(deviceCookieKey, *value, userID, now());
}

void handler::signInGate(web::Context& c) {
  // Same key and limit as takeClient, so the gate looks at the count that attempts fill.
  belowLimit(c, limitKey(kSignInClientLimit, clientOf(c)), rateLimits.signInPerClient);
}

void handler::registrationGate(web::Context& c) {
  belowLimit(c, limitKey(kRegistrationClientLimit, clientOf(c)), rateLimits.registrationPerClient);
}

}  // namespace havrel::api
