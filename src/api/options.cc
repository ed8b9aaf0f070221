/*
 * Makes the options that configure the API handler. Each function captures its argument in a
 * lambda, and nothing changes until that lambda is called with a handler. When two options set the
 * same field, the one applied later wins. Some options ignore a null or empty argument and leave
 * the field as it was, while the others store what they are given.
 */
#include "api/handler.h"

namespace havrel::api {

Option WithStore(std::shared_ptr<store::Store> st) {
  // The lambda is not mutable, so the captured pointer is copied rather than moved out. One option
  // can thus be applied to several handlers, which then share the store.
  return [st = std::move(st)](handler& h) {
    if (st) h.store = st;
  };
}

Option WithEmailSender(std::shared_ptr<EmailSender> sender) {
  return [sender = std::move(sender)](handler& h) {
    if (sender) h.emailSender = sender;
  };
}

Option WithEmailVerification(bool enabled) {
  return [enabled](handler& h) { h.emailVerificationEnabled = enabled; };
}

Option WithUserMetricsProvider(std::shared_ptr<service::UserMetricsProvider> provider) {
  return [provider = std::move(provider)](handler& h) {
    if (provider) h.metricsProvider = provider;
  };
}

Option WithSessionTTL(core::Duration ttl) {
  return [ttl](handler& h) { h.sessionTTL = ttl; };
}

Option WithMFAChallengeTTL(core::Duration ttl) {
  return [ttl](handler& h) { h.mfaChallengeTTL = ttl; };
}

Option WithVerificationTTL(core::Duration ttl) {
  return [ttl](handler& h) { h.verificationTTL = ttl; };
}

Option WithPasswordResetTTL(core::Duration ttl) {
  // Zero and negative values are stored too; effectivePasswordResetTTL replaces them with the
  // default when the value is used.
  return [ttl](handler& h) { h.resetTTL = ttl; };
}

Option WithTOTPIssuer(std::string issuer) {
  return [issuer = std::move(issuer)](handler& h) { h.totpIssuer = issuer; };
}

Option WithTokenService(std::shared_ptr<auth::TokenService> service) {
  // Null is stored as well, so this option can clear a service set earlier.
  return [service = std::move(service)](handler& h) { h.tokenService = service; };
}

Option WithOAuthProviders(std::map<std::string, std::shared_ptr<OAuthProvider>> providers) {
  // Replaces the whole map; providers from an earlier option are not merged in.
  return [providers = std::move(providers)](handler& h) { h.oauthProviders = providers; };
}

Option WithOAuthFrontendURL(std::string url) {
  return [url = std::move(url)](handler& h) { h.oauthFrontendURL = url; };
}

Option WithPublicURL(std::string url) {
  // Also the node list's last resort for a host, used when neither the environment nor the agents
  // name one.
  return [url = std::move(url)](handler& h) { h.publicURL = url; };
}

Option WithAgentStatusReader(std::shared_ptr<api::agentStatusReader> reader) {
  // A null reader is accepted: registeredNodeMetadata then reports no hosts and no names.
  return [reader = std::move(reader)](handler& h) { h.agentStatusReader = reader; };
}

Option WithRootAccountEmail(std::string email) {
  return [email = std::move(email)](handler& h) { h.rootAccountEmail = email; };
}

Option WithDemoAccountEmail(std::string email) {
  return [email = std::move(email)](handler& h) { h.demoAccountEmail = email; };
}

Option WithClock(std::shared_ptr<const core::Clock> clock) {
  return [clock = std::move(clock)](handler& h) {
    if (clock) h.clock = clock;
  };
}

Option WithReadinessCheck(
    std::function<std::expected<void, core::Error>(const core::Context&)> check) {
  return [check = std::move(check)](handler& h) { h.readiness = check; };
}

Option WithDeviceCookieKey(std::string key) {
  return [key = std::move(key)](handler& h) {
    if (!key.empty()) h.deviceCookieKey = key;
  };
}

Option WithPendingTables(std::shared_ptr<store::PendingTables> tables) {
  return [tables = std::move(tables)](handler& h) {
    // The handler uses `pending` without a null check, so a null argument must not replace it.
    if (tables) h.pending = tables;
  };
}

Option WithCounters(std::shared_ptr<store::Counters> counters) {
  return [counters = std::move(counters)](handler& h) {
    if (counters) h.counters = counters;
  };
}

Option WithRateLimits(RateLimits limits) {
  return [limits](handler& h) { h.rateLimits = limits; };
}

Option WithTrustedProxies(web::TrustedProxies proxies) {
  return [proxies = std::move(proxies)](handler& h) { h.trustedProxies = proxies; };
}

Option WithPasswordHasher(PasswordHasher hasher) {
  return [hasher = std::move(hasher)](handler& h) {
    // The halves are replaced separately. Whoever sets just one must make sure that `compare`
    // understands the hashes `hash` produces.
    if (hasher.hash) h.passwords.hash = hasher.hash;
    if (hasher.compare) h.passwords.compare = hasher.compare;
  };
}

Option WithPendingTableCap(size_t cap) {
  // A cap of 0 selects the default; it means neither "no limit" nor "no entries".
  return [cap](handler& h) { h.pendingTableCap = cap > 0 ? cap : kDefaultPendingTableCap; };
}

Option WithFeedKey(std::string key) {
  return [key = std::move(key)](handler& h) {
    if (!key.empty()) h.feedKey = key;
  };
}

Option WithFeedSettings(FeedSettings settings) {
  return [settings = std::move(settings)](handler& h) { h.feedSettings = settings; };
}

}  // namespace havrel::api
