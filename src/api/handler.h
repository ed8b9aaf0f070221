// The API's one state object and the options that configure it. RegisterRoutes builds a handler,
// applies the options in order, and mounts every endpoint (each a method of the handler) on a
// router. Options run before any request arrives; afterwards the handler's fields are only read,
// except the pending-state tables, each guarded by its own lock and held for one table operation,
// the node list last built, under nodeListMu_, and the feed bodies of feedReplies, under theirs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "api/bounds.h"
#include "api/email.h"
#include "api/error_codes.h"
#include "api/feed.h"
#include "api/limits.h"
#include "api/nodes.h"
#include "api/pending.h"
#include "api/sessions.h"
#include "api/tokens_oauth.h"
#include "core/clock.h"
#include "core/time.h"
#include "crypto/bcrypt.h"
#include "store/counters.h"
#include "store/memory_store.h"
#include "store/store.h"
#include "web/client_address.h"
#include "web/router.h"

namespace havrel::auth {
class TokenService;
}
namespace havrel::service {
class UserMetricsProvider;
}
namespace havrel::agent {
class StatusReader;
}

namespace havrel::api {

inline constexpr core::Duration defaultSessionTTL = std::chrono::hours(24);
inline constexpr core::Duration defaultMFAChallengeTTL = std::chrono::minutes(10);
inline constexpr core::Duration defaultEmailVerificationTTL = std::chrono::minutes(10);
inline constexpr core::Duration defaultPasswordResetTTL = std::chrono::minutes(30);
inline constexpr const char* defaultTOTPIssuer = "Havrel Account";
// How often handler::updateUser starts over after a concurrent write before it gives up.
inline constexpr int kUserUpdateAttempts = 8;

class OAuthProvider;

// The password hashing the handler does, a seam through which tests count (or stub) the bcrypt
// work a request causes.
struct PasswordHasher {
  std::function<std::expected<std::string, core::Error>(std::string_view password, int cost)> hash =
      crypto::hashPassword;
  std::function<std::expected<void, core::Error>(std::string_view hash, std::string_view password)>
      compare = crypto::comparePassword;
};

// Reads the proxy agents' current status (agent/status.h).
using agentStatusReader = agent::StatusReader;

struct handler {
  std::shared_ptr<store::Store> store;
  std::shared_mutex mu;  // no operation takes it
  core::Duration sessionTTL = defaultSessionTTL;
  core::Duration mfaChallengeTTL = defaultMFAChallengeTTL;
  std::string totpIssuer = defaultTOTPIssuer;
  std::shared_ptr<EmailSender> emailSender;
  bool emailVerificationEnabled = true;
  core::Duration verificationTTL = defaultEmailVerificationTTL;
  core::Duration resetTTL = defaultPasswordResetTTL;
  std::shared_ptr<service::UserMetricsProvider> metricsProvider;
  std::shared_ptr<api::agentStatusReader> agentStatusReader;
  std::shared_ptr<auth::TokenService> tokenService;
  std::map<std::string, std::shared_ptr<OAuthProvider>> oauthProviders;
  std::string oauthFrontendURL;
  std::string publicURL;

  // Settings beyond the field table: the two configured account addresses that make an account
  // the root account or read-only, and the clock every expiry is measured on.
  std::string rootAccountEmail;
  std::string demoAccountEmail;
  std::shared_ptr<const core::Clock> clock = core::systemClock();
  // Every attempt and limit count (api/limits.h); newHandler makes an in-memory table on the
  // handler's clock when no option sets one.
  std::shared_ptr<store::Counters> counters;
  RateLimits rateLimits;
  // The proxies whose X-Forwarded-For names the client; none by default.
  web::TrustedProxies trustedProxies;
  PasswordHasher passwords;
  // What /readyz asks before it answers that requests can be served: whether the databases the
  // handler depends on answer. None: ready whenever the process runs.
  std::function<std::expected<void, core::Error>(const core::Context&)> readiness;
  // MFA challenges, e-mailed codes, reset tokens and codes of finished OAuth sign-ins (each usable
  // once, by the user it was issued for), in the tables named in api/pending.h; newHandler makes
  // in-memory tables on the handler's clock when no option sets them.
  std::shared_ptr<store::PendingTables> pending;
  // The most records each pending table holds.
  size_t pendingTableCap = kDefaultPendingTableCap;
  // What one user or one client may keep (api/bounds.h).
  Bounds bounds;
  // Typed access to one of them, each owner and client held to its bounds.
  template <class Record>
  typedPendingTable<Record> pendingTableOf(std::string_view name) const {
    return typedPendingTable<Record>(
        *pending, name,
        store::PendingCaps(pendingTableCap, bounds.pendingPerUser, bounds.pendingPerClient));
  }

  core::Time now() const { return clock->now(); }

  // One attempt at the e-mailed code of `kind` issued to `email` under `issueID`, `code` being the
  // code issued and `given` the one sent (compared in constant time): true when `given` is the
  // code and the code has attempts left. Errors are the counters'.
  std::expected<bool, core::Error> attemptCode(const core::Context& ctx, std::string_view kind,
                                               std::string_view email, std::string_view issueID,
                                               core::Time expiresAt, std::string_view code,
                                               std::string_view given);
  // Whether the code issued under `issueID` has taken its kMaxCodeAttempts wrong attempts.
  std::expected<bool, core::Error> codeSpent(const core::Context& ctx, std::string_view kind,
                                             std::string_view email, std::string_view issueID);

  // Rate limits (api/limits.h); each helper that returns false has written the refusal, 429 with
  // Retry-After or, when the counters fail, 503. The client a request counts against: its address
  // (X-Forwarded-For from a trusted proxy), an IPv6 one as its /64 network (pendingClientKey).
  std::string clientOf(const web::Context& c) const;
  // Counts this request under `key`, refusing it when `limit` was reached already.
  bool countRequest(web::Context& c, std::string_view key, const Limit& limit);
  // Refuses the request when the failures counted under `key` have reached `limit`; counts nothing.
  bool belowLimit(web::Context& c, std::string_view key, const Limit& limit);
  // Counts a mail to `email` (normalised) against its client's and the address's limits.
  bool countMail(web::Context& c, std::string_view email);
  void respondTooManyRequests(web::Context& c, core::Time resetAt);

  // Sign-in attempts are held to the limits every proof of an account (a password, a TOTP code on
  // any path) is held to through api::signInAttempt. The key that signs device cookies
  // (api/device_cookie.h); newHandler derives it from the token service's secret, so instances
  // configured alike accept each other's cookies, or draws a random one without a token service.
  std::string deviceCookieKey;
  // Leaves a device cookie of `userID` on a successful sign-in.
  void setDeviceCookie(web::Context& c, std::string_view userID);
  bool hasDeviceCookieOf(const web::Context& c, std::string_view userID) const;
  // Gates (web::Gate) of the routes that hash passwords: what can be refused before the request
  // waits for a hashing thread, a client already over its sign-in or registration limit.
  void signInGate(web::Context& c);
  void registrationGate(web::Context& c);

  // Removes at most `limit` expired records from each pending table; returns how many went.
  int64_t sweepPendingTables(int64_t limit);

  void health(web::Context& c);
  void ready(web::Context& c);

  // The origin browsers give this site's pages: the public URL's, else the request's scheme and
  // Host as feedBaseURL reads them. Nothing when neither names one.
  std::optional<std::string> siteOrigin(const web::Context& c) const;
  // Whether the browser reached the site by https: the request came over TLS, or siteOrigin is
  // https (a proxy in front ended TLS). Every cookie the API sets is Secure exactly then.
  bool reachedByHTTPS(const web::Context& c) const;
  // Middleware of every API route: refuses with 403 "cross_site_request" a request of any method
  // but GET and HEAD that carries the "hv_session" cookie and no Authorization header, and whose
  // Origin header is not siteOrigin (also "null", or any Origin when no site origin is known).
  // A request without Origin (an API client) goes on unchanged, as does one with a bearer header:
  // a page of another site cannot add one without a preflight this server never grants.
  void refuseCrossSiteRequest(web::Context& c);

  // Sessions. Store calls here use a background context, not the request's.
  // A new session of `userID` lasting sessionTTL (24 hours when not positive): token and expiry.
  // The user keeps at most bounds.sessionsPerUser sessions: the ones nearest their end go first.
  std::expected<std::pair<std::string, core::Time>, core::Error> createSession(
      std::string_view userID);
  // Writes the "hv_session" cookie; Secure when reachedByHTTPS, Max-Age left out once expired.
  void setSessionCookie(web::Context& c, std::string_view token, core::Time expiresAt);
  // Signs `user` in: a new session, its cookie, and 200 with {message, token, expiresAt, user}; 500
  // "session_creation_failed" when the session cannot be stored.
  void respondWithNewSession(web::Context& c, const store::User& user, std::string_view message);
  // The live session under `token`; nothing for unknown and expired tokens alike.
  std::optional<api::session> lookupSession(std::string_view token);
  // The same, with the session's user read in the same store call; `user` holds the error when
  // the user cannot be read. Nothing for a token without a live session; an error when the store
  // failed otherwise.
  std::expected<std::optional<store::sessionUser>, core::Error> lookupSessionUser(
      const core::Context& ctx, std::string_view token);
  // The session under `token` (the request's, as the caller found it) and its user, or why there
  // is none (sessionMiss). The session must be the user's of the request's signed access token when
  // there is one. A user that cannot be read for another reason than ErrUserNotFound is answered
  // as a store failure; ErrUserNotFound is left in `user` for the caller's reply.
  std::expected<store::sessionUser, sessionMiss> readSession(web::Context& c,
                                                             std::string_view token);
  void removeSession(std::string_view token);
  // The signed-in user; when empty, the refusal has been written and the caller must return.
  std::optional<store::User> requireAuthenticatedUser(web::Context& c);
  // The account a person names: by user name first, then by e-mail address, both ignoring case;
  // an identifier holding "@" by address first.
  store::Result<store::User> findUserByIdentifier(web::Context& c, std::string_view identifier);
  void session(web::Context& c);
  void deleteSession(web::Context& c);

  // Account predicates; a missing user is neither.
  bool isReadOnlyAccount(const store::User* user) const;
  bool isRootAccount(const store::User* user) const;
  // Where an account stands for administrative actions: 3 the root account, 2 administrators,
  // 1 operators, 0 everyone else. An action reaches only accounts strictly below its caller.
  int accountRank(const store::User& user) const;

  // Every change of a stored user goes through here, so no write rests on a stale read: reads the
  // user `id`, applies `change` to the copy and writes it; when another write came in between, the
  // store refuses and it starts over from a fresh read, at most kUserUpdateAttempts times.
  // `change` may therefore run more than once and must only compute; an error it returns stops
  // the update with nothing written. The stored user on success.
  struct userUpdateFailure {
    core::Error error;
    bool reading = false;  // failed reading the user (such as store::ErrUserNotFound)
  };
  std::expected<store::User, userUpdateFailure> updateUser(
      const core::Context& ctx, std::string_view id,
      const std::function<store::Result<void>(store::User&)>& change);

  // MFA challenges. Each operation is one atomic step on the challenge table; update functions
  // may run more than once for one call and must only compute. A table that cannot be read reads
  // as holding no challenge, with the error logged.
  core::Duration effectiveMFAChallengeTTL() const;
  std::expected<std::string, core::Error> createMFAChallenge(std::string_view userID,
                                                             std::string_view client = {});
  // The live challenge under `token`, after `update` (may be empty) changed it; an update that
  // returns false discards the challenge. Expired challenges are deleted and not found.
  std::optional<mfaChallenge> updateMFAChallenge(std::string_view token,
                                                 const std::function<bool(mfaChallenge&)>& update);
  std::optional<mfaChallenge> lookupMFAChallenge(std::string_view token);
  // Looks the challenge up and keeps it alive for another effectiveMFAChallengeTTL().
  std::optional<mfaChallenge> refreshMFAChallenge(std::string_view token);
  void removeMFAChallenge(std::string_view token);
  // Ends every challenge of `userID`; false (logged) when the table could not be written.
  bool removeMFAChallengesForUser(std::string_view userID);
  void mfaStatus(web::Context& c);

  // Whether `code` proves `secret`, the TOTP secret of `user`, at this moment, each code at most
  // once: a match of a step later than the user's last accepted one becomes the user's last step,
  // written with updateUser so that of two requests (or instances) racing with one code only one
  // is accepted; `user` is then the stored record. False for a mismatch and for a code of the last
  // accepted step or an earlier one. Errors: the validator's (a code not 6 characters long, a
  // secret that does not decode) and the store's.
  std::expected<bool, core::Error> acceptTOTPCode(const core::Context& ctx, store::User& user,
                                                  std::string_view secret, std::string_view code);

  // TOTP enrolment: provisioning parks a new secret on the challenge and, unconfirmed, on the
  // user; verification of a first code enables MFA and signs the user in; disabling needs a
  // session.
  void provisionTOTP(web::Context& c);
  void verifyTOTP(web::Context& c);
  void totpQRCode(web::Context& c);
  void disableMFA(web::Context& c);

  // Registration and e-mail verification. The two code tables are keyed by the address trimmed
  // and lower-cased; a record is live until the instant after its expiry.
  core::Duration effectiveVerificationTTL() const;
  // Mails the live pre-registration code for `email`, issuing one first when there is none or it
  // is spent (attemptCode).
  std::expected<registrationVerification, core::Error> issueRegistrationVerification(
      const core::Context& ctx, std::string_view email, std::string_view client = {});
  // Mails the live verification code of a registered `user`, issuing one first when there is none
  // or it is spent.
  std::expected<emailVerification, core::Error> enqueueEmailVerification(
      const core::Context& ctx, const store::User& user, std::string_view client = {});
  std::optional<emailVerification> lookupEmailVerification(std::string_view email);
  std::optional<registrationVerification> lookupRegistrationVerification(std::string_view email);
  bool markRegistrationVerified(std::string_view email);
  void removeEmailVerification(std::string_view email);
  void removeRegistrationVerification(std::string_view email);
  void sendEmailVerification(web::Context& c);
  void registrationOptions(web::Context& c);
  void verifyEmail(web::Context& c);
  void register_(web::Context& c);

  void login(web::Context& c);
  // The reply to a proven password of an account whose second factor is on: 400
  // "mfa_code_required", with the token of a new challenge on which a right code (at TOTP
  // verification) finishes the sign-in. Login and a password reset both end this way.
  void respondSecondFactorRequired(web::Context& c, const store::User& user);

  // Administration. The session token of a request: the first non-empty of the Authorization
  // header, the query parameter "token" and the session cookie, trimmed.
  std::string resolveSessionToken(const web::Context& c) const;
  // Whether operators hold `permission`: the matrix's "operator" cell for that key when the
  // settings can be read and have one, else the built-in default.
  bool operatorPermissionAllowed(const web::Context& c, std::string_view permission) const;
  // The caller when it may use an endpoint guarded by `permission`; when empty, the refusal has
  // been written and the caller must return.
  std::optional<store::User> requireAdminPermission(web::Context& c, std::string_view permission);
  void getAdminSettings(web::Context& c);
  void updateAdminSettings(web::Context& c);
  void adminUsersMetrics(web::Context& c);
  void createCustomUser(web::Context& c);
  void pauseUser(web::Context& c);
  void resumeUser(web::Context& c);
  void deleteUser(web::Context& c);
  void renewProxyUUID(web::Context& c);
  void listUsers(web::Context& c);
  void updateUserRole(web::Context& c);
  void resetUserRole(web::Context& c);
  void listBlacklist(web::Context& c);
  void addToBlacklist(web::Context& c);
  void removeFromBlacklist(web::Context& c);
  // Pause (false) or resume (true) the user of the path.
  void setUserActive(web::Context& c, bool active);
  // Gives the user of the path the role in the body, or back "user" when not `fromBody`.
  void setUserRole(web::Context& c, bool fromBody);

  // Password reset. A token is live until the instant after its expiry and is used once.
  core::Duration effectivePasswordResetTTL() const;
  // Issues a reset token for `user` and mails it; the token is dropped again when the mail fails.
  std::expected<void, core::Error> enqueuePasswordReset(const core::Context& ctx,
                                                        const store::User& user,
                                                        std::string_view client = {});
  // Removes the record under `token` (trimmed) and returns it while it is live; an expired one is
  // removed and not returned. Whoever takes a record owns the token until it restores it.
  std::optional<passwordReset> takePasswordReset(std::string_view token);
  // Puts a taken record back under `token`, for a confirmation that failed in a way the user may
  // retry.
  void restorePasswordReset(std::string_view token, passwordReset record);
  void removePasswordReset(std::string_view token);
  void requestPasswordReset(web::Context& c);
  void confirmPasswordReset(web::Context& c);

  // Subscriptions: only the caller's own are ever reached.
  void listSubscriptions(web::Context& c);
  void upsertSubscription(web::Context& c);
  void cancelSubscription(web::Context& c);

  // Proxy nodes and agents.
  // The caller of the node list: the session's user, else the user a token middleware recorded
  // (with both, they must be one user); when empty, the refusal has been written and the caller
  // must return.
  std::optional<store::User> resolveAgentNodeUser(web::Context& c);
  nodeAccess nodeAccessOf(const store::User& user) const;
  // False, with 403 "account_paused" or "proxy_uuid_expired" written, when `user` may not have
  // the node list.
  bool respondUnlessNodeAccess(web::Context& c, const store::User& user) const;
  // The node list of `proxyUUID` (api/nodes.h): one record per node host, in host order. The
  // settings are read from the environment on every call. May throw; callers report it with
  // reportNodeListFailure.
  std::vector<vlessNode> buildNodeList(std::string_view proxyUUID) const;
  // The links of the same list with their node's name, in order: each node's XHTTP link, then its
  // TCP one. The subscription feed lists them and the QR codes of the links number them this way.
  std::vector<feed::feedEntry> buildNodeLinks(std::string_view proxyUUID) const;
  // The list every user's is filled in from, built again only when what it is made of changed.
  std::shared_ptr<const nodeListTemplate> currentNodeList() const;
  mutable std::mutex nodeListMu_;
  mutable std::shared_ptr<const nodeListTemplate> nodeList_;
  void listAgentNodes(web::Context& c);
  void adminAgentStatus(web::Context& c);

  // The subscription feed (api/feed.h). The key feed tokens are derived under: from the server's
  // secret key, else the token service's secret, so instances configured alike accept each
  // other's links; without either a random one, and a restart replaces every link.
  std::string feedKey;
  // What ties stored digests to feedKey (feed::digestKeyFor); empty without a feed key.
  std::string feedDigestKey;
  // The headers of every feed reply that are the same for all of them.
  std::vector<std::pair<std::string, std::string>> feedHeaders;
  // Derives feedDigestKey and makes feedHeaders once the options have run.
  void prepareFeed();
  FeedSettings feedSettings;
  // The user's current feed token.
  std::expected<std::string, core::Error> feedTokenOf(const store::User& user) const;
  // Sets user.FeedDigest to the digest of its token, after raising FeedRotation when `rotate`.
  store::Result<void> setFeedDigest(store::User& user, bool rotate) const;
  // Makes the stored digest the one of the user's current token (a new token first when
  // `rotate`) and returns the stored user; writes only when something changes.
  std::expected<store::User, userUpdateFailure> issueFeedToken(const core::Context& ctx,
                                                               const store::User& user,
                                                               bool rotate);
  // Where the feed URL starts: the public URL, else the request's scheme and Host (the scheme a
  // trusted proxy names in X-Forwarded-Proto). Nothing when the Host header is absent or holds
  // what no host name does.
  std::optional<std::string> feedBaseURL(const web::Context& c) const;
  // The user's feed URL once the store holds its token's digest (a new token first when
  // `rotate`); when empty, the refusal has been written.
  std::optional<std::string> feedURLOf(web::Context& c, const store::User& user, bool rotate);
  // 200 {"url", "formats"} with the URL of feedURLOf.
  void respondWithFeed(web::Context& c, const store::User& user, bool rotate);
  void respondWithQRCode(web::Context& c, std::string_view text);
  void getFeed(web::Context& c);
  void rotateFeed(web::Context& c);
  void feedQRCode(web::Context& c);
  void nodeQRCode(web::Context& c);
  void serveFeed(web::Context& c);
  // The feed body of the token with `digest` in `format` for `proxyUUID`, from feedReplies when
  // the node list has not changed since; nothing when it cannot be rendered (logged). May throw
  // what building the node list throws.
  std::shared_ptr<const feedReplyCache::entry> renderedFeedOf(const std::string& digest,
                                                              feed::Format format,
                                                              std::string_view proxyUUID);
  feedReplyCache feedReplies;
  void adminRotateFeed(web::Context& c);
  void syncConfig(web::Context& c);
  void internalPublicOverview(web::Context& c);

  // Signed tokens and OAuth sign-in.
  void refreshToken(web::Context& c);
  void exchangeToken(web::Context& c);
  void oauthLogin(web::Context& c);
  void oauthCallback(web::Context& c);
  // A new single-use code for `userID`, valid for kOAuthExchangeCodeTTL; ErrPendingTableFull when
  // the table is at its cap.
  std::expected<std::string, core::Error> issueOAuthExchangeCode(std::string_view userID);
  // Removes the code and reports whether it was live and issued for `userID`.
  bool takeOAuthExchangeCode(std::string_view code, std::string_view userID);
};

using Option = std::function<void(handler&)>;

// An absent store keeps the built-in in-memory store.
Option WithStore(std::shared_ptr<store::Store> st);
// An absent sender keeps the no-op sender.
Option WithEmailSender(std::shared_ptr<EmailSender> sender);
Option WithEmailVerification(bool enabled);
// An absent provider leaves the field as it was.
Option WithUserMetricsProvider(std::shared_ptr<service::UserMetricsProvider> provider);

Option WithSessionTTL(core::Duration ttl);
Option WithMFAChallengeTTL(core::Duration ttl);
Option WithVerificationTTL(core::Duration ttl);
Option WithPasswordResetTTL(core::Duration ttl);
Option WithTOTPIssuer(std::string issuer);
Option WithTokenService(std::shared_ptr<auth::TokenService> service);
Option WithOAuthProviders(std::map<std::string, std::shared_ptr<OAuthProvider>> providers);
Option WithOAuthFrontendURL(std::string url);
Option WithPublicURL(std::string url);
Option WithAgentStatusReader(std::shared_ptr<api::agentStatusReader> reader);
// The e-mail address of the root account and of the read-only demo account; empty (the default)
// names no account.
Option WithRootAccountEmail(std::string email);
Option WithDemoAccountEmail(std::string email);
// The clock of every expiry, lockout and timestamp the API sets; the system clock by default.
Option WithClock(std::shared_ptr<const core::Clock> clock);
// Where attempt and limit counts are kept; an absent table keeps the built-in in-memory one.
Option WithCounters(std::shared_ptr<store::Counters> counters);
Option WithRateLimits(RateLimits limits);
Option WithTrustedProxies(web::TrustedProxies proxies);
// Where pending records are kept; absent tables keep the built-in in-memory ones.
Option WithPendingTables(std::shared_ptr<store::PendingTables> tables);
// Functions left empty keep bcrypt's.
Option WithPasswordHasher(PasswordHasher hasher);
// The cap of every pending table; 0 keeps kDefaultPendingTableCap.
Option WithPendingTableCap(size_t cap);
// What one user or one client may keep; a bound of 0 keeps its default.
Option WithBounds(Bounds bounds);
// The key device cookies are signed with; empty keeps the derived or random one.
Option WithDeviceCookieKey(std::string key);
// The key feed tokens are derived under; empty keeps the derived or random one.
Option WithFeedKey(std::string key);
Option WithFeedSettings(FeedSettings settings);
// The check /readyz runs (handler::readiness).
Option WithReadinessCheck(
    std::function<std::expected<void, core::Error>(const core::Context&)> check);

// Builds the handler with every default, then applies `options` first to last.
std::shared_ptr<handler> newHandler(std::vector<Option> options);

// Mounts every route of the route table on `router`, each holding `h`.
void mountRoutes(web::Router& router, const std::shared_ptr<handler>& h);

// Builds the handler (newHandler) and mounts every route on `router` (mountRoutes); the routes keep
// the handler alive. Called once per router.
void RegisterRoutes(web::Router& router, std::vector<Option> options);
template <class... Options>
void RegisterRoutes(web::Router& router, Options&&... options) {
  RegisterRoutes(router, std::vector<Option>{std::forward<Options>(options)...});
}

// Ends a request with `status` and {"error": code, "message": message}. It does not stop
// middleware still to run; callers return right after it.
void respondError(web::Context& c, int status, ErrorCode code, std::string_view message);
// 503 "service_busy" for state that cannot take more (counters that cannot count, a full pending
// table), with a warning in the log.
void respondBusy(web::Context& c, const core::Error& err);

}  // namespace havrel::api
