// Signed tokens and external sign-in at the edge of the API: the request bodies of the token
// endpoints, the OAuth state, and the single-use codes an OAuth sign-in hands the front end. The
// handlers (refreshToken, exchangeToken, oauthLogin, oauthCallback) are methods of the handler.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/pending.h"
#include "core/error.h"
#include "core/time.h"
#include "web/json.h"

namespace havrel::api {

inline constexpr std::string_view kOAuthStateCookieName = "hv_oauth_state";
inline constexpr int64_t kOAuthStateMaxAgeSeconds = 600;
// How long the code of a finished OAuth sign-in may be traded for tokens.
inline constexpr core::Duration kOAuthExchangeCodeTTL = std::chrono::minutes(2);

struct tokenRefreshRequest {
  std::string refresh_token;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("refresh_token", &tokenRefreshRequest::refresh_token)};
  }
};

struct tokenExchangeRequest {
  std::string public_token;
  std::string user_id;
  std::string email;
  std::string roles;  // role names separated by commas
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("public_token", &tokenExchangeRequest::public_token),
                      web::member("user_id", &tokenExchangeRequest::user_id),
                      web::member("email", &tokenExchangeRequest::email),
                      web::member("roles", &tokenExchangeRequest::roles)};
  }
};

// The code of a finished OAuth sign-in: whom it was issued for and until when it may be used.
// 16 random bytes as 32 lower-case hexadecimal characters.
std::expected<std::string, core::Error> generateState();

// The role names of an exchange: ["user"] for an empty text, else the text split at every ","
// with each piece trimmed (empty pieces kept).
std::vector<std::string> splitExchangeRoles(std::string_view roles);

}  // namespace havrel::api
