// A generic OAuth 2.0 authorization-code client with PKCE (S256) over libcurl, for any provider
// that has an authorisation page, a token endpoint and a userinfo endpoint.
//
// A provider keeps no per-sign-in state: the PKCE verifier is derived from the sign-in's state
// under a random key made when the provider is built, so the login and the callback may run on
// different requests (and threads) without a shared table. A provider never changes once built;
// any number of threads may use one at once. Every outgoing call has its own curl handle, is
// bounded in time by the provider's timeout and the caller's context, verifies TLS, speaks only
// http and https, follows no redirect and reads at most kMaxReplyBytes of a reply.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/oauth.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace havrel::app {

inline constexpr size_t kMaxReplyBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultOAuthTimeout{10'000};

struct OAuthProviderSettings {
  std::string name;
  std::string clientID;
  std::string clientSecret;
  std::string authorizeURL;
  std::string tokenURL;
  std::string userinfoURL;
  std::string redirectURL;
  std::vector<std::string> scopes;
  // Bounds each call to the token and userinfo endpoints, connecting included.
  std::chrono::milliseconds timeout = kDefaultOAuthTimeout;
};

// The token endpoint's reply body: a JSON object with a non-empty "access_token" string free of
// control characters and spaces; "token_type" and "refresh_token" are read when they are strings,
// "expires_in" when it is a positive whole number of seconds (or such a number as text), giving
// an expiry counted from `now`. A reply carrying an OAuth "error" names it. Error texts never
// hold a token.
std::expected<api::OAuthToken, core::Error> parseTokenReply(std::string_view body, core::Time now);

// The userinfo endpoint's reply body: a JSON object whose "sub", or else "id", is a non-empty
// string or an integer, the user's ID; "email" and "name" are read when they are strings,
// "email_verified" when it is a boolean or the text "true" or "false".
std::expected<api::OAuthUserProfile, core::Error> parseUserInfo(std::string_view body);

// The S256 code challenge of a PKCE verifier: base64url without padding of its SHA-256.
std::expected<std::string, core::Error> pkceChallenge(std::string_view verifier);

class GenericOAuthProvider final : public api::OAuthProvider {
 public:
  // Fails only when the random key cannot be made. The settings are taken as they are; the
  // configuration file reader checks them.
  static std::expected<std::shared_ptr<GenericOAuthProvider>, core::Error> create(
      OAuthProviderSettings settings);

  // authorize_url with response_type, client_id, redirect_uri, scope, state, code_challenge and
  // code_challenge_method=S256, every value query-escaped. Empty when the challenge cannot be
  // computed (OpenSSL failed), which is logged: a URL without PKCE is never handed out.
  std::string AuthCodeURL(std::string_view state) override;
  // POSTs the code with the client's credentials and the verifier of the state that `ctx` carries
  // under api::kOAuthStateKey. Errors: no state in the context, a context already done, a failed
  // transfer (a timeout included), a status other than 2xx, a reply parseTokenReply refuses.
  std::expected<api::OAuthToken, core::Error> Exchange(const core::Context& ctx,
                                                       std::string_view code) override;
  // GETs the userinfo endpoint with the access token as a bearer token. Errors as for Exchange,
  // with parseUserInfo for the reply.
  std::expected<api::OAuthUserProfile, core::Error> FetchProfile(
      const core::Context& ctx, const api::OAuthToken& token) override;
  std::string Name() const override { return settings_.name; }

  // The PKCE verifier of the sign-in with `state`: base64url without padding of
  // HMAC-SHA256(key, state), 43 characters.
  std::expected<std::string, core::Error> codeVerifier(std::string_view state) const;

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  GenericOAuthProvider(OAuthProviderSettings settings, std::array<uint8_t, 32> key)
      : settings_(std::move(settings)), key_(key) {}
  // One HTTP call; `form` set makes it a form POST. `what` names the endpoint in error texts.
  std::expected<Reply, core::Error> call(const core::Context& ctx, std::string_view what,
                                         const std::string& url,
                                         const std::vector<std::string>& headers,
                                         const std::string* form) const;
  core::Error failure(std::string_view what) const;

  const OAuthProviderSettings settings_;
  const std::array<uint8_t, 32> key_;
};

}  // namespace havrel::app
