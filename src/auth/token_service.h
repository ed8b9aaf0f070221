// Signed bearer tokens: short-lived access tokens that carry a user's identity, roles and MFA flag,
// and longer-lived refresh tokens that buy a new access token. Both are HS256 JSON Web Tokens
// under two different secrets. The service also holds the public token a trusted front end
// presents at the token exchange.
//
// A TokenService never changes once built and keeps no per-token state, so any number of threads
// may use one at once; tokens cannot be revoked.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/time.h"
#include "store/store.h"
#include "web/context.h"
#include "web/json.h"

namespace havrel::auth {

inline constexpr std::string_view kTokenIssuer = "havrel-account";
inline constexpr std::string_view kAccessAudience = "havrel-access";
inline constexpr std::string_view kRefreshAudience = "havrel-refresh";

// The payload of an access token. Registered claims that are empty are left out of the token; the
// four own members are always written.
struct Claims {
  std::string UserID;
  std::string Email;
  std::vector<std::string> Roles;
  bool MFA = false;
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<int64_t> ExpiresAt;  // seconds since the Unix epoch
  std::optional<int64_t> NotBefore;
  std::optional<int64_t> IssuedAt;
  std::string ID;

  friend bool operator==(const Claims&, const Claims&) = default;
};

struct TokenPair {
  std::string PublicToken;
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("public_token", &TokenPair::PublicToken),
                      web::member("access_token", &TokenPair::AccessToken),
                      web::member("refresh_token", &TokenPair::RefreshToken),
                      web::member("token_type", &TokenPair::TokenType),
                      web::member("expires_in", &TokenPair::ExpiresIn)};
  }
};

// The identity of a live session, for the middleware to admit a browser that holds only the
// session cookie: nothing when no live session has `token`, an error when the store cannot tell.
// The auth component knows no sessions; the API injects this.
using SessionLookup = std::function<std::expected<std::optional<Claims>, core::Error>(
    const core::Context& ctx, std::string_view token)>;

class TokenService {
 public:
  TokenService(std::string publicToken, std::string refreshSecret, std::string accessSecret,
               core::Duration accessExpiry, core::Duration refreshExpiry,
               std::shared_ptr<const core::Clock> clock = core::systemClock());

  // Errors: "failed to sign refresh token: ...", "failed to sign access token: ...".
  std::expected<TokenPair, core::Error> GenerateTokenPair(
      std::string_view userID, std::string_view email, const std::vector<std::string>& roles) const;
  // The claims of a valid access token. Errors: "failed to parse access token: <cause>" for a
  // malformed token, a bad signature, an algorithm other than HS256 ("unexpected signing method:
  // <alg>"), an expired or not yet valid token; "invalid access token".
  std::expected<Claims, core::Error> ValidateAccessToken(std::string_view accessToken) const;
  // A new access token for the subject of a valid refresh token, with the single role "user" and
  // no e-mail. Errors: "failed to parse refresh token: <cause>", "invalid refresh token",
  // "invalid token issuer", "invalid token audience", "failed to sign access token: ...".
  std::expected<std::string, core::Error> RefreshAccessToken(std::string_view refreshToken) const;
  // The configured public token; the arguments are not used.
  std::string GeneratePublicToken(std::string_view userID, std::string_view email,
                                  std::string_view role) const;
  // True when `publicToken` equals the configured one byte for byte (compared in constant time).
  // An empty configured token admits nothing.
  bool ValidatePublicToken(std::string_view publicToken) const;
  core::Duration GetAccessTokenExpiry() const { return accessExpiry_; }

  // A key of its own for another use of the service's secret, named by `label`: HMAC-SHA256 of
  // the label under the access-token secret, so every instance configured alike derives the same
  // key while the secret itself never signs anything else. Errors are OpenSSL's.
  std::expected<std::string, core::Error> DeriveKey(std::string_view label) const;

  // Requires a valid access token from a bearer "Authorization" header, or else from the
  // "hv_session" cookie, and records its identity in the request's context (auth/context.h).
  // With `lookupSession`, a request without an "Authorization" header whose cookie holds no
  // signed token but a session `lookupSession` finds is admitted as that session's identity
  // instead; a cookie it does not find is read as a token as before.
  // The middleware refers to this service, which must outlive it.
  // Refusals: 401 {"error": "missing authorization header"}, 401 {"error": "invalid or expired
  // token", "detail": <error text>}, 503 (respondStoreUnavailable) when the session cannot be
  // looked up.
  web::HandlerFunc AuthMiddleware(SessionLookup lookupSession = nullptr) const;

 private:
  std::expected<std::string, core::Error> signAccess(const Claims& claims) const;

  const std::string publicToken_;
  const std::string refreshSecret_;
  const std::string accessSecret_;
  const core::Duration accessExpiry_;
  const core::Duration refreshExpiry_;
  const std::shared_ptr<const core::Clock> clock_;
};

// Refuses callers whose account is paused: 401 {"error": "user not found"} when the store has no
// such user, 503 (respondStoreUnavailable) when the store cannot be read, 403 {"error":
// "account_suspended", "message": "your account has been suspended"}. Requests without a recorded
// user, or from the internal service, pass unchecked.
web::HandlerFunc RequireActiveUser(std::shared_ptr<store::Store> store);

// Whether `token` has the form of a signed token: three non-empty base64url parts joined by ".".
// Says nothing of its signature. Session, MFA and reset tokens are hexadecimal and never hold a
// ".", so a token of this form is never one of them.
bool looksLikeSignedToken(std::string_view token);

}  // namespace havrel::auth
