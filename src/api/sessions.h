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
// parameter "token" (as sent), the "hv_session" cookie (trimmed). A header or cookie value of the
// form of a signed token (auth::looksLikeSignedToken) is the access token the token middleware
// reads there, never a session token, and is passed over.
std::string requestToken(const web::Context& c);

// The session token of the "Authorization" header (extractToken); when the header carries none or a
// signed access token instead, the "hv_session" cookie's (trimmed) if it is no signed token too.
// Never the query's: the routes that read this take no credential from a URL.
std::string headerSessionToken(const web::Context& c);

// Expires the "hv_session" cookie (Max-Age=0), with the attributes setSessionCookie gives it;
// `secure` is handler::reachedByHTTPS of the request.
void expireSessionCookie(web::Context& c, bool secure);

// The user of the signed access token the token middleware admitted the request with; "" when none
// did (no token service, a route outside the middleware, an internal service call).
std::string accessTokenUser(const web::Context& c);

// Why the session of a request cannot be used, for the refusals a caller words itself: it names no
// session, or no live session is stored under its token. kAnswered: the reply is written already
// (503 for a store that failed, 401 for a session of another user than the access token's).
enum class sessionMiss { kNoToken, kNotFound, kAnswered };
// The usual refusal of a miss: 401 "session_token_required" or "invalid_session"; nothing more for
// kAnswered.
void respondSessionMiss(web::Context& c, sessionMiss miss);

// True when any of `keys` occurs in the query string, whatever its value.
bool hasQueryParameter(const web::Context& c, std::initializer_list<std::string_view> keys);

}  // namespace havrel::api
