/*
 * Defines the context keys the middleware share, the reply for a failed account store and the
 * guard for internal service calls. The guard either answers with an error and aborts, or puts a
 * fixed identity into the request's context and passes it on, where GetUserID can read it.
 */
#include <vector>

#include "auth/context.h"
#include "core/env.h"
#include "core/log.h"
#include "crypto/digest.h"

namespace havrel::auth {

const contextKey kUserIDKey{"user_id"};
const contextKey kEmailKey{"email"};
const contextKey kRolesKey{"roles"};
const contextKey kMFAVerifiedKey{"mfa_verified"};

std::string GetUserID(const core::Context& ctx) {
  const auto* id = ctx.valueAs<std::string>(kUserIDKey);
  return id == nullptr ? std::string() : *id;
}

void respondStoreUnavailable(web::Context& c, const core::Error& err) {
  core::log::error("account store unavailable",
                   {{"err", err}, {"method", c.method()}, {"path", c.path()}});
  // The client learns only that the store is unavailable; the cause goes to the log alone. Nothing
  // here aborts, so a middleware must do that itself after the call.
  c.setHeader("Retry-After", std::to_string(kStoreRetryAfterSeconds));
  c.json(503,
         nlohmann::json{{"error", kStoreUnavailableError}, {"message", kStoreUnavailableMessage}});
}

web::HandlerFunc InternalAuthMiddleware() {
  return [](web::Context& c) {
    const std::string presented = c.header("X-Service-Token");
    if (presented.empty()) {
      c.json(401, nlohmann::json{{"error", kMissingServiceTokenError}});
      c.abort();
      return;
    }
    const std::string configured = core::getEnv("INTERNAL_SERVICE_TOKEN");
    if (configured.empty()) {
      c.json(500, nlohmann::json{{"error", kServiceTokenNotConfiguredError}});
      c.abort();
      return;
    }
    if (!crypto::secretsEqual(presented, configured)) {
      c.json(401, nlohmann::json{{"error", kInvalidServiceTokenError}});
      c.abort();
      return;
    }
    // No "mfa_verified" value is recorded for a service call.
    c.setCtx(
        c.ctx()
            .withValue(kUserIDKey, std::string(kSystemUserID))
            .withValue(kEmailKey, std::string(kInternalServiceEmail))
            .withValue(kRolesKey, std::vector<std::string>{std::string(kInternalServiceRole)}));
    c.next();
  };
}

}  // namespace havrel::auth
