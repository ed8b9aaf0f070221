/*
 * Issues and refreshes signed tokens and carries a browser through sign-in with an external OAuth
 * provider. oauthLogin puts a random state both in a cookie and in the provider's URL, and
 * oauthCallback goes on only when the two come back equal. The callback then turns the provider's
 * profile into a user, found by email or newly created, and redirects to the front end with a
 * short-lived code. exchangeToken trades that code, or the configured public token together with a
 * session, for a token pair. The two halves meet in the pending table kOAuthExchangeTable, which
 * ties each code to one user ID.
 */
#include "api/tokens_oauth.h"

#include "api/handler.h"
#include "api/oauth.h"
#include "api/registration.h"
#include "auth/context.h"
#include "auth/token_service.h"
#include "core/email_address.h"
#include "core/format.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "crypto/digest.h"
#include "web/url.h"

namespace havrel::api {

// Key under which the callback hands the already checked state to the provider's Exchange, through
// the context.
const core::ContextKey kOAuthStateKey{"oauth_state"};

namespace {

// One answer for an unknown user and for a user ID, email or role that does not match, so the
// caller cannot tell which check refused the request.
void invalidCredentials(web::Context& c) {
  respondError(c, 401, "invalid_credentials", "invalid credentials");
}

}  // namespace

std::expected<std::string, core::Error> generateState() {
  std::array<uint8_t, 16> bytes;
  // The array starts uninitialised, so a failed random source must end here; encoding it anyway
  // would give a state nobody can vouch for.
  if (auto ok = core::randomBytes(bytes); !ok) return std::unexpected(ok.error());
  return core::hexEncode(bytes);
}

std::vector<std::string> splitExchangeRoles(std::string_view roles) {
  if (roles.empty()) return {"user"};
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = roles.find(',');
    // With no comma left, the count is npos and substr takes the whole rest, so the last piece is
    // added before the return. "admin, user," gives "admin", "user" and "".
    out.emplace_back(core::trimSpace(roles.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    roles.remove_prefix(comma + 1);
  }
}

// The code is returned only once its record is stored. Errors of the table pass through unchanged,
// because oauthCallback tells a full table from other failures.
std::expected<std::string, core::Error> handler::issueOAuthExchangeCode(std::string_view userID) {
  auto code = core::newRandomToken();
  if (!code) return code;
  auto stored = pendingTableOf<oauthExchangeCode>(kOAuthExchangeTable)
                    .put(*code, oauthExchangeCode{.userID = std::string(userID),
                                                  .expiresAt = now() + kOAuthExchangeCodeTTL});
  if (!stored) return std::unexpected(stored.error());
  return code;
}

bool handler::takeOAuthExchangeCode(std::string_view code, std::string_view userID) {
  // The record is taken before its user is compared, so a request naming the wrong user also uses
  // the code up. An unknown code and a wrong user both give false.
  const auto taken = recordOrNone(pendingTableOf<oauthExchangeCode>(kOAuthExchangeTable).take(code),
                                  kOAuthExchangeTable);
  return taken && taken->userID == userID;
}

void handler::refreshToken(web::Context& c) {
  if (!tokenService) {
    respondError(c, 503, "token_service_unavailable", "token service is not configured");
    return;
  }
  tokenRefreshRequest request;
  if (!c.bindJSON(request)) {
    respondError(c, 400, "invalid_request", "invalid request payload");
    return;
  }
  const auto access = tokenService->RefreshAccessToken(request.refresh_token);
  if (!access) {
    respondError(c, 401, "invalid_refresh_token", "invalid or expired refresh token");
    return;
  }
  // Clients get whole seconds; the cast drops a fraction, so 1500 milliseconds would be reported
  // as 1.
  const auto expiresIn =
      std::chrono::duration_cast<std::chrono::seconds>(tokenService->GetAccessTokenExpiry());
  c.json(200, nlohmann::json{{"access_token", *access},
                             {"token_type", "Bearer"},
                             {"expires_in", expiresIn.count()}});
}

void handler::exchangeToken(web::Context& c) {
  if (!tokenService) {
    respondError(c, 503, "token_service_unavailable", "token service is not configured");
    return;
  }
  tokenExchangeRequest request;
  if (!c.bindJSON(request)) {
    respondError(c, 400, "invalid_request", "invalid request payload");
    return;
  }
  // The configured public token is handed to every front end, so it proves nothing of who calls:
  // with it, tokens are issued only for the user of the session the request carries. The
  // single-use code of an OAuth sign-in proves that sign-in instead, for the user it was issued to;
  // a code is spent by being presented, whoever it names.
  std::expected<store::User, core::Error> user = std::unexpected(store::ErrUserNotFound);
  if (tokenService->ValidatePublicToken(request.public_token)) {
    auto found = readSession(c, requestToken(c));
    if (!found) {
      respondSessionMiss(c, found.error());
      return;
    }
    // The user ID may be left out on this path, but one that differs from the session's is
    // refused.
    if (!request.user_id.empty() && request.user_id != found->session.UserID) {
      invalidCredentials(c);
      return;
    }
    // Token generation below reads the ID from the request, so an omitted one has to be filled in
    // from the session here.
    request.user_id = found->session.UserID;
    // This result can itself hold a store error, which is answered by the shared check below.
    user = std::move(found->user);
  } else if (takeOAuthExchangeCode(request.public_token, request.user_id)) {
    user = store->GetUserByID(c.ctx(), request.user_id);
  } else {
    respondError(c, 401, "invalid_public_token", "invalid public token");
    return;
  }
  // Both paths meet here. A missing user counts as bad credentials, while a failing store is
  // reported as unavailable, so an outage does not look like a refusal.
  if (!user) {
    if (core::Is(user.error(), store::ErrUserNotFound)) {
      invalidCredentials(c);
    } else {
      auth::respondStoreUnavailable(c, user.error());
    }
    return;
  }
  const std::vector<std::string> roles = splitExchangeRoles(request.roles);
  if (!request.email.empty() && !core::equalFold(core::trimSpace(request.email), user->Email)) {
    invalidCredentials(c);
    return;
  }
  // Anyone may ask for "user"; any other name must be the user's own role, ignoring case. For a
  // user whose role is "admin", "admin,user" passes and "admin,editor" is refused. Empty pieces
  // pass this check.
  for (const auto& role : roles) {
    if (!role.empty() && !core::equalFold(role, "user") && !core::equalFold(role, user->Role)) {
      invalidCredentials(c);
      return;
    }
  }
  auto pair = tokenService->GenerateTokenPair(request.user_id, request.email, roles);
  if (!pair) {
    core::log::error("failed to generate token pair", {{"err", pair.error()}});
    respondError(c, 500, "token_generation_failed", "failed to generate tokens");
    return;
  }
  pair->PublicToken = request.public_token;
  c.json(200, web::toJSON(*pair));
}

void handler::oauthLogin(web::Context& c) {
  const auto provider = oauthProviders.find(c.param("provider"));
  // A provider registered with a null pointer is treated like an unknown one; the test must
  // precede the call through it below.
  if (provider == oauthProviders.end() || !provider->second) {
    respondError(c, 404, "provider_not_found", "oauth provider not found");
    return;
  }
  const auto state = generateState();
  const std::string target = state ? provider->second->AuthCodeURL(*state) : "";
  if (target.empty()) {
    if (!state) core::log::error("failed to generate oauth state", {{"err", state.error()}});
    respondError(c, 500, "oauth_login_failed", "failed to start oauth sign-in");
    return;
  }
  // A non-empty target implies that the state exists, so reading it here is valid. Lax lets the
  // browser send the cookie when the provider redirects back, a cross-site navigation on which
  // Strict would withhold it. Secure follows the scheme of publicURL, since browsers may refuse
  // such a cookie over plain HTTP.
  c.setCookie({.name = std::string(kOAuthStateCookieName),
               .value = *state,
               .path = "/api/auth/oauth",
               .maxAge = kOAuthStateMaxAgeSeconds,
               .secure = core::toLower(publicURL).starts_with("https://"),
               .httpOnly = true,
               .sameSite = web::SameSite::kLax});
  c.redirect(307, target);
}

void handler::oauthCallback(web::Context& c) {
  const std::string providerName = c.param("provider");
  const auto found = oauthProviders.find(providerName);
  if (found == oauthProviders.end() || !found->second) {
    respondError(c, 404, "provider_not_found", "oauth provider not found");
    return;
  }
  OAuthProvider& provider = *found->second;
  // The state is good for one callback, whatever comes of it.
  const std::optional<std::string> boundState = c.cookie(kOAuthStateCookieName);
  // Name and path must match those set in oauthLogin, or the browser would keep the old cookie.
  // Doing this before the checks puts the removal on their error answers too.
  c.setCookie({.name = std::string(kOAuthStateCookieName),
               .path = "/api/auth/oauth",
               .expire = true,
               .secure = core::toLower(publicURL).starts_with("https://"),
               .httpOnly = true,
               .sameSite = web::SameSite::kLax});

  const std::string code = c.query("code");
  if (code.empty()) {
    respondError(c, 400, "code_missing", "oauth code missing");
    return;
  }
  const std::string state = c.query("state");
  // The empty checks matter: without them an empty state and an empty cookie would compare as
  // equal.
  if (state.empty() || !boundState || boundState->empty() ||
      !crypto::secretsEqual(state, *boundState)) {
    respondError(c, 400, "invalid_oauth_state", "oauth state is missing or does not match");
    return;
  }
  const auto token = provider.Exchange(c.ctx().withValue(kOAuthStateKey, state), code);
  if (!token) {
    core::log::warn("oauth code exchange failed",
                    {{"err", token.error()}, {"provider", providerName}});
    respondError(c, 500, "oauth_exchange_failed", "failed to exchange oauth code");
    return;
  }
  const auto profile = provider.FetchProfile(c.ctx(), *token);
  if (!profile) {
    core::log::warn("oauth profile fetch failed",
                    {{"err", profile.error()}, {"provider", providerName}});
    respondError(c, 500, "fetch_profile_failed", "failed to fetch user profile");
    return;
  }
  if (profile->Email.empty()) {
    respondError(c, 400, "email_missing", "email not provided by oauth provider");
    return;
  }
  // The account gets mail like every other one, so the provider's address must be deliverable.
  if (!core::isPlainAddress(core::normalizeEmail(profile->Email))) {
    respondError(c, 400, "invalid_email",
                 "email provided by oauth provider is not a valid address");
    return;
  }
  // This must come before the lookup: the address alone selects an existing account, so an
  // unverified one could open an account belonging to someone else.
  if (!profile->Verified) {
    respondError(c, 401, "email_not_verified", "oauth email must be verified");
    return;
  }

  auto user = store->GetUserByEmail(c.ctx(), profile->Email);
  // Only a definite "not found" leads on to creating an account; any other error stops here, since
  // the user may well exist.
  if (!user && !core::Is(user.error(), store::ErrUserNotFound)) {
    respondError(c, 500, "store_error", "database error");
    return;
  }
  if (!user) {
    store::User created{.Name = std::string(core::trimSpace(profile->Name)),
                        .Email = profile->Email,
                        .Level = 20,
                        .Role = "user",
                        .Groups = {"User"},
                        .EmailVerified = true,
                        .Active = true};
    // A provider's display name is taken when it is one a person could register (no "@", nothing
    // hidden) and free; else the account gets a made-up one, which the person can live with.
    if (created.Name.empty() || nameProblem(created.Name)) created.Name.clear();
    // An empty name starts out as a name conflict without asking the store, so a rejected name and
    // a taken one share the fallback below.
    auto made = created.Name.empty()
                    ? std::expected<void, core::Error>(std::unexpected(store::ErrNameExists))
                    : store->CreateUser(c.ctx(), created);
    if (!made && core::Is(made.error(), store::ErrNameExists)) {
      std::array<uint8_t, 6> bytes;
      // One retry, with a name of "user-" and 12 hexadecimal characters. If no random bytes can be
      // had, the conflict stays in place and the request ends with the 500 below.
      if (core::randomBytes(bytes)) {
        created.Name = "user-" + core::hexEncode(bytes);
        made = store->CreateUser(c.ctx(), created);
      }
    }
    if (!made) {
      respondError(c, 500, "user_creation_failed", "failed to create user");
      return;
    }
    // Built after the user is created, because it needs the new ID: "u1" gives the external ID
    // "trial-u1". The result of storing it is ignored, so sign-in goes on without a trial if that
    // fails.
    store::Subscription trial{
        .UserID = created.ID,
        .Provider = "trial",
        .PaymentMethod = "trial",
        .Kind = "trial",
        .PlanID = "TRIAL-7D",
        .ExternalID = core::sprintf("trial-%s", created.ID),
        .Status = "active",
        .Meta = {{"expiresAt", core::formatRFC3339Nano(now() + std::chrono::hours(24 * 7))}}};
    (void)store->UpsertSubscription(c.ctx(), trial);
    user = std::move(created);
  } else if (!user->EmailVerified) {
    // The provider has vouched for the address, so the account is marked verified. A failure is
    // only logged, and sign-in continues with the user as first read.
    auto verified = updateUser(c.ctx(), user->ID, [](store::User& u) -> store::Result<void> {
      u.EmailVerified = true;
      return {};
    });
    if (verified) {
      user = std::move(*verified);
    } else {
      core::log::warn("failed to update user verification status during oauth",
                      {{"err", verified.error().error}, {"userID", user->ID}});
    }
  }

  // On a repeated sign-in the identity may already be recorded, so an error whose text contains
  // "exists" is passed over. Other failures are logged but do not stop the sign-in; the test
  // depends on the wording of the store's error.
  store::Identity identity{.UserID = user->ID, .Provider = providerName, .ExternalID = profile->ID};
  if (auto bound = store->CreateIdentity(c.ctx(), identity);
      !bound && bound.error().message().find("exists") == std::string::npos) {
    core::log::warn("failed to create identity record during oauth binding",
                    {{"err", bound.error()}, {"userID", user->ID}});
  }

  if (!tokenService) {
    respondError(c, 503, "token_service_unavailable", "token service not configured");
    return;
  }
  // The front end trades this single-use code, not the configured public token, for tokens.
  const auto exchangeCode = issueOAuthExchangeCode(user->ID);
  if (!exchangeCode) {
    // A full table is answered as busy rather than logged as a failure to issue the code.
    if (core::Is(exchangeCode.error(), ErrPendingTableFull)) {
      return respondBusy(c, exchangeCode.error());
    }
    core::log::error("failed to issue oauth exchange code", {{"err", exchangeCode.error()}});
    respondError(c, 500, "token_generation_failed", "failed to generate tokens");
    return;
  }
  std::string base = oauthFrontendURL.empty() ? publicURL : oauthFrontendURL;
  // Drops one trailing slash, so that the path appended below does not start with "//".
  if (base.ends_with('/')) base.pop_back();
  // The front end sends public_token and userId back to exchangeToken before the code's two
  // minutes are over. The email is escaped because a "+" in it would otherwise be read as a space
  // and an "&" would end the value.
  c.redirect(
      307, core::sprintf("%s/login?public_token=%s&userId=%s&email=%s&role=%s", base, *exchangeCode,
                         user->ID, web::queryEscape(user->Email), user->Role));
}

}  // namespace havrel::api
