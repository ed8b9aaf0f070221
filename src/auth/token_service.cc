/*
 * Issues and checks HS256 tokens. To issue one, a Claims is filled, written as ordered JSON and
 * signed, with one secret for access tokens and another for refresh tokens. Checking goes through
 * parseToken, which verifies the signature, decodes the payload and then tests the time limits,
 * stopping at the first failure. RefreshAccessToken joins the two paths: it checks a refresh
 * token, then signs an access token for its subject. Failures travel back as Error values, wrapped
 * with the name of the step that failed.
 */
#include "auth/token_service.h"

#include <cmath>

#include "auth/context.h"
#include "crypto/digest.h"
#include "crypto/jwt.h"
#include "web/json.h"

namespace havrel::auth {
namespace {

// duration_cast truncates towards zero, so a lifetime of 1.5 s counts as 1 and one below a second
// as 0.
int64_t wholeSeconds(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One text for every wrongly typed claim, so the caller learns that decoding failed but not which
// member caused it.
core::Error undecodableClaims() {
  return core::Error("token is malformed: could not JSON decode claim");
}

// A string member; null or absent reads as "".
bool readString(const nlohmann::json& payload, const char* key, std::string& out) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A missing or null member leaves `out` as it was and counts as success. A wrong element found
// partway leaves the earlier ones in `out`; decodeClaims then discards the whole Claims.
bool readStrings(const nlohmann::json& payload, const char* key, std::vector<std::string>& out,
                 bool singleAllowed) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  // A JWT may give a lone audience as a bare string, so "x" reads the same as ["x"]. Roles are
  // read without this allowance and must be an array.
  if (singleAllowed && it->is_string()) {
    out = {it->get<std::string>()};
    return true;
  }
  if (!it->is_array()) return false;
  for (const auto& element : *it) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

// A NumericDate: seconds since the epoch, a fraction dropped.
bool readTime(const nlohmann::json& payload, const char* key, std::optional<int64_t>& out) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  if (!it->is_number_float()) return false;
  const double v = it->get<double>();
  // Both bounds lie just inside the int64_t range of about 9.22e18 either way. Converting a double
  // outside that range, or a NaN, would be undefined behaviour, so this must come before the cast.
  if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return false;
  // floor rounds down rather than towards zero: 10.7 becomes 10 and -1.5 becomes -2.
  out = static_cast<int64_t>(std::floor(v));
  return true;
}

std::expected<Claims, core::Error> decodeClaims(const nlohmann::json& payload) {
  Claims claims;
  // The chain stops at the first member of the wrong type. Absent members pass and keep the
  // defaults of Claims, so presence is not checked here.
  bool ok =
      readString(payload, "user_id", claims.UserID) && readString(payload, "email", claims.Email) &&
      readStrings(payload, "roles", claims.Roles, false) &&
      readString(payload, "iss", claims.Issuer) && readString(payload, "sub", claims.Subject) &&
      readStrings(payload, "aud", claims.Audience, true) &&
      readTime(payload, "exp", claims.ExpiresAt) && readTime(payload, "nbf", claims.NotBefore) &&
      readTime(payload, "iat", claims.IssuedAt) && readString(payload, "jti", claims.ID);
  // Absent or null leaves MFA false. Anything but a JSON boolean, such as 1 or "true", fails the
  // whole token.
  if (const auto mfa = payload.find("mfa_verified");
      ok && mfa != payload.end() && !mfa->is_null()) {
    ok = mfa->is_boolean();
    if (ok) claims.MFA = mfa->get<bool>();
  }
  if (!ok) return std::unexpected(undecodableClaims());
  return claims;
}

// The standard time checks, without leeway. Compared in whole seconds (for whole-second claims
// the same as comparing instants), so no claim, however large, overflows a Time.
std::optional<core::Error> checkTimes(const Claims& claims, core::Time now) {
  const int64_t seconds = now.unixSeconds();
  // The expiry second itself is already too late: with exp 1000, a clock at 999 passes and one at
  // 1000 is refused. A token without the claim skips this test.
  if (claims.ExpiresAt && seconds >= *claims.ExpiresAt) {
    return core::Error("token has invalid claims: token is expired");
  }
  // The first second counts as valid: with nbf 1000, a clock at 999 is refused and one at 1000
  // passes.
  if (claims.NotBefore && seconds < *claims.NotBefore) {
    return core::Error("token has invalid claims: token is not valid yet");
  }
  return std::nullopt;
}

// The registered claims in their order, each left out when empty.
void appendRegistered(nlohmann::ordered_json& payload, const Claims& claims) {
  if (!claims.Issuer.empty()) payload["iss"] = claims.Issuer;
  if (!claims.Subject.empty()) payload["sub"] = claims.Subject;
  // Written as an array even for one audience; readStrings accepts both forms on the way back.
  if (!claims.Audience.empty()) payload["aud"] = claims.Audience;
  if (claims.ExpiresAt) payload["exp"] = *claims.ExpiresAt;
  if (claims.NotBefore) payload["nbf"] = *claims.NotBefore;
  if (claims.IssuedAt) payload["iat"] = *claims.IssuedAt;
  if (!claims.ID.empty()) payload["jti"] = claims.ID;
}

// The signature is verified before any claim is read, so the decoding and time errors arise only
// for tokens signed with `key`. Issuer and audience are not looked at here; a caller that depends
// on them must compare them itself.
std::expected<Claims, core::Error> parseToken(std::string_view token, std::string_view key,
                                              core::Time now) {
  const auto payload = crypto::verifyHS256(token, key);
  if (!payload) return std::unexpected(payload.error());
  auto claims = decodeClaims(*payload);
  if (!claims) return claims;
  if (auto refused = checkTimes(*claims, now)) return std::unexpected(*refused);
  return claims;
}

}  // namespace

// A null clock falls back to the system clock, so the other methods can use clock_ without testing
// it.
TokenService::TokenService(std::string publicToken, std::string refreshSecret,
                           std::string accessSecret, core::Duration accessExpiry,
                           core::Duration refreshExpiry, std::shared_ptr<const core::Clock> clock)
    : publicToken_(std::move(publicToken)),
      refreshSecret_(std::move(refreshSecret)),
      accessSecret_(std::move(accessSecret)),
      accessExpiry_(accessExpiry),
      refreshExpiry_(refreshExpiry),
      clock_(clock ? std::move(clock) : core::systemClock()) {}

// ordered_json keeps insertion order, so the four own members come first and the registered claims
// follow. Empty roles are written as an empty array rather than left out.
std::expected<std::string, core::Error> TokenService::signAccess(const Claims& claims) const {
  nlohmann::ordered_json payload;
  payload["user_id"] = claims.UserID;
  payload["email"] = claims.Email;
  payload["roles"] = claims.Roles;
  payload["mfa_verified"] = claims.MFA;
  appendRegistered(payload, claims);
  auto token = crypto::signHS256(web::renderJSON(payload), accessSecret_);
  if (!token) return std::unexpected(core::wrap(token.error(), "failed to sign access token"));
  return token;
}

std::expected<TokenPair, core::Error> TokenService::GenerateTokenPair(
    std::string_view userID, std::string_view email, const std::vector<std::string>& roles) const {
  // One reading serves both tokens, so they become valid in the same second. With now at 1000 and
  // an access lifetime of 900 s, the access token gets nbf 1000 and exp 1900.
  const int64_t now = clock_->now().unixSeconds();
  // The user is named only by the subject; e-mail and roles are not carried, which is why
  // RefreshAccessToken cannot restore them.
  const Claims refresh{.Issuer = std::string(kTokenIssuer),
                       .Subject = std::string(userID),
                       .Audience = {std::string(kRefreshAudience)},
                       .ExpiresAt = now + wholeSeconds(refreshExpiry_),
                       .NotBefore = now};
  nlohmann::ordered_json refreshPayload = nlohmann::ordered_json::object();
  appendRegistered(refreshPayload, refresh);
  const auto refreshToken = crypto::signHS256(web::renderJSON(refreshPayload), refreshSecret_);
  if (!refreshToken) {
    return std::unexpected(core::wrap(refreshToken.error(), "failed to sign refresh token"));
  }
  const auto accessToken = signAccess(Claims{.UserID = std::string(userID),
                                             .Email = std::string(email),
                                             .Roles = roles,
                                             .MFA = true,
                                             .Issuer = std::string(kTokenIssuer),
                                             .Subject = std::string(userID),
                                             .Audience = {std::string(kAccessAudience)},
                                             .ExpiresAt = now + wholeSeconds(accessExpiry_),
                                             .NotBefore = now});
  // signAccess has already added its context, so the error is passed on without a second wrap.
  if (!accessToken) return std::unexpected(accessToken.error());
  // ExpiresIn is a lifetime in seconds, not an instant: 900 in the example above, while the
  // token's exp is 1900.
  return TokenPair{.PublicToken = publicToken_,
                   .AccessToken = *accessToken,
                   .RefreshToken = *refreshToken,
                   .TokenType = "Bearer",
                   .ExpiresIn = wholeSeconds(accessExpiry_)};
}

std::expected<Claims, core::Error> TokenService::ValidateAccessToken(
    std::string_view accessToken) const {
  auto claims = parseToken(accessToken, accessSecret_, clock_->now());
  // wrap keeps the original as cause, so Is() still recognises it behind the longer message.
  if (!claims) return std::unexpected(core::wrap(claims.error(), "failed to parse access token"));
  return claims;
}

std::expected<std::string, core::Error> TokenService::RefreshAccessToken(
    std::string_view refreshToken) const {
  const auto claims = parseToken(refreshToken, refreshSecret_, clock_->now());
  if (!claims) {
    return std::unexpected(core::wrap(claims.error(), "failed to parse refresh token"));
  }
  if (claims->Issuer != kTokenIssuer) return std::unexpected(core::Error("invalid token issuer"));
  // The refresh audience may stand anywhere in the list. A token with no audience finds nothing
  // and is refused.
  if (std::find(claims->Audience.begin(), claims->Audience.end(), kRefreshAudience) ==
      claims->Audience.end()) {
    return std::unexpected(core::Error("invalid token audience"));
  }
  const int64_t now = clock_->now().unixSeconds();
  // The expiry counts from this call, not from the refresh token's own times, so the new access
  // token can outlive the refresh token it came from.
  return signAccess(Claims{.UserID = claims->Subject,
                           .Roles = {"user"},
                           .MFA = true,
                           .Issuer = std::string(kTokenIssuer),
                           .Subject = claims->Subject,
                           .Audience = {std::string(kAccessAudience)},
                           .ExpiresAt = now + wholeSeconds(accessExpiry_),
                           .NotBefore = now});
}

std::string TokenService::GeneratePublicToken(std::string_view, std::string_view,
                                              std::string_view) const {
  return publicToken_;
}

bool TokenService::ValidatePublicToken(std::string_view publicToken) const {
  // The emptiness test comes first because an empty argument would otherwise equal an empty
  // configured token.
  return !publicToken_.empty() && crypto::secretsEqual(publicToken, publicToken_);
}

// One pass counts the parts and the length of the current one. "ab.c.d" ends with three parts and
// a last length of 1, so it passes; "ab..d" stops at the second dot. Padding with "=" is refused.
bool looksLikeSignedToken(std::string_view token) {
  int parts = 1;
  size_t partLength = 0;
  for (const char ch : token) {
    if (ch == '.') {
      if (partLength == 0) return false;
      ++parts;
      partLength = 0;
      continue;
    }
    const bool base64url = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                           (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!base64url) return false;
    ++partLength;
  }
  // The loop checks a part only when a dot closes it, so the last one is checked here: "ab.c." has
  // three parts but ends with length 0.
  return parts == 3 && partLength > 0;
}

std::expected<std::string, core::Error> TokenService::DeriveKey(std::string_view label) const {
  auto key = crypto::hmacSHA256(accessSecret_, label);
  if (!key) return std::unexpected(key.error());
  // The result is the 32 raw bytes of the digest, not text. It may hold zero bytes, so use its
  // size and never treat it as a C string.
  return std::string(key->begin(), key->end());
}

}  // namespace havrel::auth
