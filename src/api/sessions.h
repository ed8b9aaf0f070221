// Server-side sessions as the endpoints see them: the token of a request, the session cookie, and
// the credential-in-URL test.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/time.h"
#include "web/context.h"

namespace havrel::api {

inline constexpr std::string_view kSessionCookieName = "hv_session";

// What a session lookup yields.
struct session {
  std::string userID;
  core::Time expiresAt;
};

// The token in an "Authorization" header: an optional "Bearer " prefix removed (only when the
// header is longer than six characters), then trimmed. A bare token works as well.
std::string extractToken(std::string_view header);

// The session token a request carries, first non-empty of: the "Authorization" header, the query
// parameter "token" (as sent), the "hv_session" cookie (trimmed).
std::string requestToken(const web::Context& c);

// True when any of `keys` occurs in the query string, whatever its value.
bool hasQueryParameter(const web::Context& c, std::initializer_list<std::string_view> keys);

}  // namespace havrel::api
