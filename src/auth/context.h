// Who a request comes from, as the authentication middleware record it in the request's context,
// the middleware that admits the platform's internal services, and the one reply every guard
// gives when the account store cannot answer.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "web/context.h"

namespace havrel::auth {

using contextKey = core::ContextKey;

// The values a middleware stores: "user_id" (std::string), "email" (std::string), "roles"
// (std::vector<std::string>) and "mfa_verified" (bool).
extern const contextKey kUserIDKey;
extern const contextKey kEmailKey;
extern const contextKey kRolesKey;
extern const contextKey kMFAVerifiedKey;

// The user ID internal service calls are recorded under, and their e-mail-like identity.
inline constexpr std::string_view kSystemUserID = "system";
inline constexpr std::string_view kInternalServiceEmail = "internal-service@havrel.internal";
inline constexpr std::string_view kInternalServiceRole = "internal_service";

// The user ID a middleware recorded, or "" when none did.
std::string GetUserID(const core::Context& ctx);

// Admits a request only when its "X-Service-Token" header equals INTERNAL_SERVICE_TOKEN, read
// anew for every request and compared in constant time. Refusals: 401 {"error": "missing service
// token"}, 500 {"error": "internal service token not configured"}, 401 {"error": "invalid service
// token"}. An admitted request carries user ID "system" and the internal service's identity.
web::HandlerFunc InternalAuthMiddleware();

// The "error" texts of the refusals above and of the token middleware (auth/token_service.h).
inline constexpr std::string_view kMissingServiceTokenError = "missing service token";
inline constexpr std::string_view kServiceTokenNotConfiguredError =
    "internal service token not configured";
inline constexpr std::string_view kInvalidServiceTokenError = "invalid service token";
inline constexpr std::string_view kMissingAuthorizationError = "missing authorization header";
inline constexpr std::string_view kInvalidTokenError = "invalid or expired token";
inline constexpr std::string_view kUnknownUserError = "user not found";

inline constexpr std::string_view kStoreUnavailableError = "store_unavailable";
inline constexpr std::string_view kStoreUnavailableMessage =
    "account store is unavailable, try again later";
// A database that went away usually takes seconds to come back (a restart, a fail-over), so a
// retry within the same second would meet the same outage.
inline constexpr int kStoreRetryAfterSeconds = 5;

// Answers a request whose store read failed for any reason but a missing record (a database that
// is down, a statement that timed out): 503 {"error": "store_unavailable", "message": ...} with
// Retry-After, and the cause logged at error level. Such a failure never reads as a missing
// session or user, which a client would take for a sign-out. The caller stops the request.
void respondStoreUnavailable(web::Context& c, const core::Error& err);

}  // namespace havrel::auth
