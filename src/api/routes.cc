#include "api/admin.h"
#include "api/device_cookie.h"
#include "api/handler.h"
#include "api/route_docs.h"
#include "api/totp.h"
#include "auth/context.h"
#include "auth/token_service.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "store/memory_counters.h"
#include "store/memory_pending.h"

namespace havrel::api {
namespace {

// Every route holds the handler, so it lives as long as the router.
template <void (handler::*Method)(web::Context&)>
web::HandlerFunc endpoint(const std::shared_ptr<handler>& h) {
  return [h](web::Context& c) { (h.get()->*Method)(c); };
}

// Runs `middleware` only for a provisioning request that works on a session's account: one whose
// body names an MFA token is a step of a sign-in in progress, decided by the same decoding the
// handler does.
web::HandlerFunc unlessProvisioningByMFAToken(web::HandlerFunc middleware) {
  return [middleware = std::move(middleware)](web::Context& c) {
    totpProvisionRequest request;
    if (c.bindJSON(request) && !core::trimSpace(request.token).empty()) return;
    middleware(c);
  };
}

// Derived from the token service's secret when there is one, so that instances configured alike
// share it; else random, and a restart forgets the cookies of this process.
std::string deviceCookieKeyFor(const handler& h) {
  if (h.tokenService) {
    if (auto derived = h.tokenService->DeriveKey(kDeviceCookieKeyLabel)) return std::move(*derived);
  }
  uint8_t bytes[32];
  if (auto ok = core::randomBytes(bytes); !ok) {
    // Without a key no device cookie is issued or believed; every limit still holds.
    core::log::error("no key for device cookies", {{"err", ok.error()}});
    return "";
  }
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Like the device cookie's key; without a token service the links of this process die with it.
std::string feedKeyFor(const handler& h) {
  if (h.tokenService) {
    if (auto derived = h.tokenService->DeriveKey(kFeedKeyLabel)) return std::move(*derived);
  }
  uint8_t bytes[32];
  if (auto ok = core::randomBytes(bytes); !ok) {
    core::log::error("no key for feed links", {{"err", ok.error()}});
    return "";
  }
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The identity of a live session for the token middleware, so a page that holds only the session
// cookie passes it as the session's user; the handler then reads the same session.
auth::SessionLookup sessionIdentity(const std::shared_ptr<handler>& h) {
  return [h](const core::Context& ctx,
             std::string_view token) -> std::expected<std::optional<auth::Claims>, core::Error> {
    auto found = h->lookupSessionUser(ctx, token);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    store::sessionUser& read = **found;
    // The sign-in that made the session passed every factor the account asks for.
    auth::Claims claims{.UserID = read.session.UserID, .MFA = true};
    if (read.user) {
      claims.Email = read.user->Email;
      claims.Roles = {read.user->Role};
    } else if (!core::Is(read.user.error(), store::ErrUserNotFound)) {
      return std::unexpected(read.user.error());
    }
    // A session whose user is gone still names that ID: the active-user check refuses it.
    return claims;
  };
}

}  // namespace

std::shared_ptr<handler> newHandler(std::vector<Option> options) {
  auto st = store::NewMemoryStore();
  auto h = std::make_shared<handler>();
  h->store = std::move(st);
  h->emailSender = noopEmailSender();
  for (const auto& option : options) {
    if (option) option(*h);
  }
  if (!h->counters) h->counters = newMemoryCounters(h->clock);
  if (h->deviceCookieKey.empty()) h->deviceCookieKey = deviceCookieKeyFor(*h);
  if (h->feedKey.empty()) h->feedKey = feedKeyFor(*h);
  h->prepareFeed();
  if (!h->pending) h->pending = std::make_shared<store::memoryPendingTables>(h->clock);
  return h;
}

void RegisterRoutes(web::Router& router, std::vector<Option> options) {
  mountRoutes(router, newHandler(std::move(options)));
}

void mountRoutes(web::Router& router, const std::shared_ptr<handler>& h) {
  router.get("/healthz", endpoint<&handler::health>(h), web::Blocking::kNever);
  // The check may wait on a database, so it never runs on a connection's thread.
  router.get("/readyz", endpoint<&handler::ready>(h),
             h->readiness ? web::Blocking::kMay : web::Blocking::kNever);
  // Requests that only read are served where they arrive when the store answers from memory:
  // handing them to a worker would cost more than the read.
  const web::Blocking reads =
      h->store->answersFromMemory() ? web::Blocking::kNever : web::Blocking::kMay;

  // Routes that hash a password refuse a client already over its limit before the request waits
  // for a hashing thread; on the connection's thread when the counters answer from memory.
  const web::Blocking gates =
      h->counters->answersFromMemory() ? web::Blocking::kNever : web::Blocking::kMay;

  // Every API route refuses a state change another site's page asks for with the session cookie.
  web::RouterGroup apiRoutes = router.group("").named(std::string(kAuthGroup));
  apiRoutes.use(endpoint<&handler::refuseCrossSiteRequest>(h));

  // Public half of /api/auth.
  web::RouterGroup authGroup = apiRoutes.group("/api/auth");
  authGroup.post("/register", endpoint<&handler::register_>(h), web::Blocking::kHeavy,
                 {endpoint<&handler::registrationGate>(h), gates});
  authGroup.post("/register/verify", endpoint<&handler::verifyEmail>(h));
  authGroup.post("/register/send", endpoint<&handler::sendEmailVerification>(h));
  authGroup.get("/register/options", endpoint<&handler::registrationOptions>(h), reads);
  authGroup.post("/login", endpoint<&handler::login>(h), web::Blocking::kHeavy,
                 {endpoint<&handler::signInGate>(h), gates});
  authGroup.post("/token/exchange", endpoint<&handler::exchangeToken>(h));
  authGroup.get("/oauth/login/:provider", endpoint<&handler::oauthLogin>(h));
  authGroup.get("/oauth/callback/:provider", endpoint<&handler::oauthCallback>(h));
  authGroup.post("/token/refresh", endpoint<&handler::refreshToken>(h));
  authGroup.get("/mfa/status", endpoint<&handler::mfaStatus>(h), reads);
  // A person who forgot the password, or is half-way through a sign-in, holds no access token:
  // these prove themselves by a mailed reset token or an MFA token.
  authGroup.post("/mfa/totp/verify", endpoint<&handler::verifyTOTP>(h));
  authGroup.post("/mfa/totp/qr", endpoint<&handler::totpQRCode>(h));
  authGroup.post("/password/reset", endpoint<&handler::requestPasswordReset>(h));
  authGroup.post("/password/reset/confirm", endpoint<&handler::confirmPasswordReset>(h),
                 web::Blocking::kHeavy);

  // With a token service, a protected request needs a signed token of an active user, or, without
  // an Authorization header, a live session in the cookie, before its handler checks the session.
  const auto requireToken = [&h](web::RouterGroup& group) {
    if (!h->tokenService) return;
    group.use(h->tokenService->AuthMiddleware(sessionIdentity(h)));
    group.use(auth::RequireActiveUser(h->store));
  };

  // Provisioning serves both: by an MFA token for a sign-in in progress, by a session otherwise.
  web::RouterGroup provisioning = authGroup.group("").named(std::string(kProvisioningGroup));
  if (h->tokenService) {
    provisioning.use(
        unlessProvisioningByMFAToken(h->tokenService->AuthMiddleware(sessionIdentity(h))));
    provisioning.use(unlessProvisioningByMFAToken(auth::RequireActiveUser(h->store)));
  }
  provisioning.post("/mfa/totp/provision", endpoint<&handler::provisionTOTP>(h));

  // Protected half: same prefix.
  web::RouterGroup authProtected = authGroup.group("").named(std::string(kProtectedGroup));
  requireToken(authProtected);
  authProtected.get("/session", endpoint<&handler::session>(h), reads);
  authProtected.del("/session", endpoint<&handler::deleteSession>(h));
  authProtected.post("/mfa/disable", endpoint<&handler::disableMFA>(h));
  authProtected.get("/admin/settings", endpoint<&handler::getAdminSettings>(h));
  authProtected.post("/admin/settings", endpoint<&handler::updateAdminSettings>(h));
  authProtected.get("/admin/users/metrics", endpoint<&handler::adminUsersMetrics>(h));
  authProtected.post("/admin/users", endpoint<&handler::createCustomUser>(h),
                     web::Blocking::kHeavy);
  authProtected.post("/admin/users/:userId/role", endpoint<&handler::updateUserRole>(h));
  authProtected.del("/admin/users/:userId/role", endpoint<&handler::resetUserRole>(h));
  authProtected.post("/admin/users/:userId/pause", endpoint<&handler::pauseUser>(h));
  authProtected.post("/admin/users/:userId/resume", endpoint<&handler::resumeUser>(h));
  authProtected.del("/admin/users/:userId", endpoint<&handler::deleteUser>(h));
  authProtected.post("/admin/users/:userId/renew-uuid", endpoint<&handler::renewProxyUUID>(h));
  authProtected.get("/admin/blacklist", endpoint<&handler::listBlacklist>(h));
  authProtected.post("/admin/blacklist", endpoint<&handler::addToBlacklist>(h));
  authProtected.del("/admin/blacklist/:email", endpoint<&handler::removeFromBlacklist>(h));
  authProtected.get("/users", endpoint<&handler::listUsers>(h));
  authProtected.get("/subscriptions", endpoint<&handler::listSubscriptions>(h), reads);
  authProtected.post("/subscriptions", endpoint<&handler::upsertSubscription>(h));
  authProtected.post("/subscriptions/cancel", endpoint<&handler::cancelSubscription>(h));
  authProtected.post("/config/sync", endpoint<&handler::syncConfig>(h));
  authProtected.get("/feed", endpoint<&handler::getFeed>(h));
  authProtected.post("/feed/rotate", endpoint<&handler::rotateFeed>(h));
  authProtected.get("/feed/qr", endpoint<&handler::feedQRCode>(h));
  authProtected.get("/nodes/qr", endpoint<&handler::nodeQRCode>(h));

  web::RouterGroup internalGroup =
      apiRoutes.group("/api/internal").named(std::string(kInternalGroup));
  internalGroup.use(auth::InternalAuthMiddleware());
  internalGroup.get("/public-overview", endpoint<&handler::internalPublicOverview>(h));

  web::RouterGroup apiGroup = apiRoutes.group("/api").named(std::string(kAdminGroup));
  requireToken(apiGroup);
  registerAdminRoutes(apiGroup, h);

  web::RouterGroup agentServerGroup =
      apiRoutes.group("/api/agent-server/v1").named(std::string(kAgentGroup));
  agentServerGroup.get("/nodes", endpoint<&handler::listAgentNodes>(h), reads);
  web::RouterGroup agentGroup = apiRoutes.group("/api/agent").named(std::string(kAgentGroup));
  agentGroup.get("/nodes", endpoint<&handler::listAgentNodes>(h), reads);

  // The feed reads the store and counts; on the connection's thread when both answer from memory.
  const web::Blocking feedReads = reads == web::Blocking::kNever && gates == web::Blocking::kNever
                                      ? web::Blocking::kNever
                                      : web::Blocking::kMay;
  router.get(std::string(kFeedPathPrefix) + ":token", endpoint<&handler::serveFeed>(h), feedReads);
  router.redactPathsUnder(std::string(kFeedPathPrefix));
}

void handler::health(web::Context& c) {
  static const std::string reply = web::renderJSON(nlohmann::json{{"status", "ok"}});
  c.renderedJSON(200, reply);
}

namespace {
constexpr core::Duration kReadinessDeadline = std::chrono::seconds(2);
}  // namespace

// Ready when the readiness check passes within kReadinessDeadline; a load balancer sends no
// requests to an instance that answers 503 here, while /healthz keeps saying it is alive.
void handler::ready(web::Context& c) {
  if (readiness) {
    const core::Context ctx = c.ctx().withTimeout(kReadinessDeadline, clock);
    if (auto ok = readiness(ctx); !ok) {
      core::log::warn("not ready", {{"error", ok.error().message()}});
      c.json(503, nlohmann::json{{"status", "unavailable"}});
      return;
    }
  }
  static const std::string reply = web::renderJSON(nlohmann::json{{"status", "ready"}});
  c.renderedJSON(200, reply);
}

void respondError(web::Context& c, int status, ErrorCode code, std::string_view message) {
  c.json(status, nlohmann::json{{"error", code.text()}, {"message", message}});
}

}  // namespace havrel::api
