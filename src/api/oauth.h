// External sign-in: what the API needs of an OAuth 2.0 provider, and what it learns from one.
// The handlers (oauthLogin, oauthCallback) are methods of the handler; a provider for real
// services lives in app/oauth_client.h.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "web/json.h"

namespace havrel::api {

// The provider's OAuth 2.0 token; the handlers only pass it from Exchange to FetchProfile.
struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::optional<core::Time> Expiry;
};

// The provider's user as the provider vouches for it.
struct OAuthUserProfile {
  std::string ID;     // stable at the provider
  std::string Email;  // filled truthfully; empty when the provider gives none
  std::string Name;
  bool Verified = false;  // the provider vouches for the address
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("id", &OAuthUserProfile::ID),
                      web::member("email", &OAuthUserProfile::Email),
                      web::member("name", &OAuthUserProfile::Name),
                      web::member("verified", &OAuthUserProfile::Verified)};
  }
};

// The request context of Exchange carries the state of the sign-in under way under this key (a
// std::string), so a provider can derive per-sign-in values such as a PKCE verifier from it.
extern const core::ContextKey kOAuthStateKey;

// One external provider. Called from request threads at any time; implementations must be safe
// for that.
class OAuthProvider {
 public:
  virtual ~OAuthProvider() = default;
  // The complete URL of the provider's authorisation page, carrying `state`.
  virtual std::string AuthCodeURL(std::string_view state) = 0;
  // Trades an authorisation code for the provider's token; fails rather than return an unusable
  // one.
  virtual std::expected<OAuthToken, core::Error> Exchange(const core::Context& ctx,
                                                          std::string_view code) = 0;
  // Reads the signed-in provider user.
  virtual std::expected<OAuthUserProfile, core::Error> FetchProfile(const core::Context& ctx,
                                                                    const OAuthToken& token) = 0;
  virtual std::string Name() const = 0;
};

}  // namespace havrel::api
