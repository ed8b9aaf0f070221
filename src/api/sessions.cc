#include "api/sessions.h"

#include "api/handler.h"
#include "api/views.h"
#include "auth/context.h"
#include "auth/token_service.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"

namespace havrel::api {

std::string extractToken(std::string_view header) {
  if (header.empty()) return {};
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() > 6 && header.starts_with(kBearer)) header.remove_prefix(kBearer.size());
  return std::string(core::trimSpace(header));
}

namespace {

// The session cookie's token, unless it holds the access token (the token middleware reads one
// there when the request has no bearer header).
std::string sessionCookieToken(const web::Context& c) {
  const auto cookie = c.cookie(kSessionCookieName);
  if (!cookie) return {};
  std::string token(core::trimSpace(*cookie));
  return auth::looksLikeSignedToken(token) ? std::string() : token;
}

}  // namespace

// Signed tokens are told from session tokens by their form, not by whether the token middleware
// validated them: a session token is 64 hexadecimal characters and never holds the "." every signed
// token has, and the form reads the same on routes the middleware does not guard (the exchange, the
// signed-out MFA routes) and on servers without a token service, where a client may still send the
// access token it holds. An unvalidated signed token passed over here grants nothing: where a token
// service guards the route, the middleware has refused a bad one already.
std::string requestToken(const web::Context& c) {
  if (std::string token = extractToken(c.header("Authorization"));
      !token.empty() && !auth::looksLikeSignedToken(token)) {
    return token;
  }
  if (std::string token = c.query("token"); !token.empty()) return token;
  return sessionCookieToken(c);
}

std::string headerSessionToken(const web::Context& c) {
  std::string token = extractToken(c.header("Authorization"));
  if (!token.empty() && !auth::looksLikeSignedToken(token)) return token;
  return sessionCookieToken(c);
}

std::string accessTokenUser(const web::Context& c) {
  std::string id = auth::GetUserID(c.ctx());
  return id == auth::kSystemUserID ? std::string() : id;
}

bool hasQueryParameter(const web::Context& c, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (c.hasQuery(key)) return true;
  }
  return false;
}

std::expected<std::pair<std::string, core::Time>, core::Error> handler::createSession(
    std::string_view userID) {
  auto token = core::newRandomToken();
  if (!token) return std::unexpected(token.error());
  const core::Duration lifetime =
      sessionTTL > core::Duration::zero() ? sessionTTL : defaultSessionTTL;
  const core::Time expiresAt = now() + lifetime;
  if (auto ok = store->CreateSession(core::Context::background(), *token, userID, expiresAt,
                                     bounds.sessionsPerUser);
      !ok) {
    return std::unexpected(ok.error());
  }
  return std::pair{std::move(*token), expiresAt};
}

namespace {

// The session cookie as every reply sets it; a browser replaces or drops a cookie only when the
// name, path and domain agree.
web::Cookie sessionCookie(bool secure, std::string_view token) {
  return {.name = std::string(kSessionCookieName),
          .value = std::string(token),
          .path = "/",
          .secure = secure,
          .httpOnly = true,
          .sameSite = web::SameSite::kLax};
}

}  // namespace

// Behind a proxy that ends TLS the request itself is plain, yet the browser reached the site by
// https: a cookie must then never go back over plain HTTP either.
bool handler::reachedByHTTPS(const web::Context& c) const {
  if (c.isTLS()) return true;
  const auto site = siteOrigin(c);
  return site && site->starts_with("https://");
}

void handler::setSessionCookie(web::Context& c, std::string_view token, core::Time expiresAt) {
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now());
  web::Cookie cookie = sessionCookie(reachedByHTTPS(c), token);
  cookie.maxAge = remaining.count();
  c.setCookie(cookie);
}

void expireSessionCookie(web::Context& c, bool secure) {
  web::Cookie cookie = sessionCookie(secure, "");
  cookie.expire = true;
  c.setCookie(cookie);
}

void handler::respondWithNewSession(web::Context& c, const store::User& user,
                                    std::string_view message) {
  auto created = createSession(user.ID);
  if (!created) return respondError(c, 500, "session_creation_failed", "failed to create session");
  const auto& [token, expiresAt] = *created;
  setSessionCookie(c, token, expiresAt);
  c.json(200, nlohmann::json{{"message", message},
                             {"token", token},
                             {"expiresAt", core::formatRFC3339Nano(expiresAt)},
                             {"user", sanitizeUser(user, nullptr, now())}});
}

std::optional<session> handler::lookupSession(std::string_view token) {
  auto found = store->GetSession(core::Context::background(), token);
  if (!found) return std::nullopt;
  return api::session{found->UserID, found->ExpiresAt};
}

std::expected<std::optional<store::sessionUser>, core::Error> handler::lookupSessionUser(
    const core::Context& ctx, std::string_view token) {
  auto found = store->GetSessionUser(ctx, token);
  if (found) return std::optional(std::move(*found));
  if (core::Is(found.error(), store::ErrSessionNotFound)) return std::nullopt;
  return std::unexpected(found.error());
}

void handler::removeSession(std::string_view token) {
  (void)store->DeleteSession(core::Context::background(), token);
}

namespace {

// A request that pairs one user's access token with another user's session proves neither: the
// middleware vouched for the token's user, the handler would serve the session's.
void respondSessionOfOtherUser(web::Context& c, std::string_view tokenUser,
                               std::string_view sessionUser) {
  core::log::warn("refused a session of another user than the access token's",
                  {{"tokenUser", tokenUser}, {"sessionUser", sessionUser}});
  respondError(c, 401, "session_user_mismatch",
               "session and access token belong to different users");
}

}  // namespace

std::expected<store::sessionUser, sessionMiss> handler::readSession(web::Context& c,
                                                                    std::string_view token) {
  if (token.empty()) return std::unexpected(sessionMiss::kNoToken);
  auto found = lookupSessionUser(c.ctx(), token);
  if (!found) {
    auth::respondStoreUnavailable(c, found.error());
    return std::unexpected(sessionMiss::kAnswered);
  }
  if (!*found) return std::unexpected(sessionMiss::kNotFound);
  store::sessionUser& read = **found;
  if (const std::string tokenUser = accessTokenUser(c);
      !tokenUser.empty() && tokenUser != read.session.UserID) {
    respondSessionOfOtherUser(c, tokenUser, read.session.UserID);
    return std::unexpected(sessionMiss::kAnswered);
  }
  if (!read.user && !core::Is(read.user.error(), store::ErrUserNotFound)) {
    auth::respondStoreUnavailable(c, read.user.error());
    return std::unexpected(sessionMiss::kAnswered);
  }
  return std::move(read);
}

void respondSessionMiss(web::Context& c, sessionMiss miss) {
  if (miss == sessionMiss::kNoToken) {
    respondError(c, 401, "session_token_required", "session token is required");
  } else if (miss == sessionMiss::kNotFound) {
    respondError(c, 401, "invalid_session", "session token is invalid or expired");
  }
}

std::optional<store::User> handler::requireAuthenticatedUser(web::Context& c) {
  auto found = readSession(c, requestToken(c));
  if (!found) {
    respondSessionMiss(c, found.error());
    return std::nullopt;
  }
  if (!found->user) {
    respondError(c, 500, "session_user_lookup_failed", "failed to load session user");
    return std::nullopt;
  }
  return std::move(*found->user);
}

store::Result<store::User> handler::findUserByIdentifier(web::Context& c,
                                                         std::string_view identifier) {
  // An identifier with "@" is an address first: a name stored before names were kept free of "@"
  // must not stand in for the account that owns the address.
  if (identifier.find('@') != std::string_view::npos) {
    auto byEmail = store->GetUserByEmail(c.ctx(), identifier);
    if (byEmail || !core::Is(byEmail.error(), store::ErrUserNotFound)) return byEmail;
    return store->GetUserByName(c.ctx(), identifier);
  }
  auto byName = store->GetUserByName(c.ctx(), identifier);
  if (byName || !core::Is(byName.error(), store::ErrUserNotFound)) return byName;
  return store->GetUserByEmail(c.ctx(), identifier);
}

void handler::session(web::Context& c) {
  auto found = readSession(c, requestToken(c));
  if (!found) {
    if (found.error() == sessionMiss::kNoToken) {
      c.json(401, nlohmann::json{{"error", ErrorCode("session token required").text()}});
    } else if (found.error() == sessionMiss::kNotFound) {
      c.json(401, nlohmann::json{{"error", ErrorCode("session not found").text()}});
    }
    return;
  }
  if (!found->user) {
    c.json(500, nlohmann::json{{"error", ErrorCode("failed to load session user").text()}});
    return;
  }
  web::JSONWriter w = c.jsonWriter(200);
  w.beginObject().key("user");
  writeUser(w, *found->user, nullptr, now());
  w.endObject();
}

// A sign-out answers 204 only once the session is gone: a store that cannot delete it is answered
// as unavailable, so the client does not believe a session ended that still works. Every 204 also
// drops the browser's cookie, whichever carrier named the session.
void handler::deleteSession(web::Context& c) {
  const std::string token = requestToken(c);
  if (token.empty()) {
    expireSessionCookie(c, reachedByHTTPS(c));
    return c.noContent(204);
  }
  const core::Context ctx = core::Context::background();
  if (const std::string tokenUser = accessTokenUser(c); !tokenUser.empty()) {
    const auto found = store->GetSession(ctx, token);
    if (!found && !core::Is(found.error(), store::ErrSessionNotFound)) {
      return auth::respondStoreUnavailable(c, found.error());
    }
    if (found && found->UserID != tokenUser) {
      return respondSessionOfOtherUser(c, tokenUser, found->UserID);
    }
  }
  if (auto removed = store->DeleteSession(ctx, token); !removed) {
    return auth::respondStoreUnavailable(c, removed.error());
  }
  expireSessionCookie(c, reachedByHTTPS(c));
  c.noContent(204);
}

}  // namespace havrel::api
