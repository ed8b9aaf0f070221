#include "api/sessions.h"

#include "api/handler.h"
#include "api/views.h"
#include "core/random.h"
#include "core/text.h"

namespace havrel::api {

std::string extractToken(std::string_view header) {
  if (header.empty()) return {};
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() > 6 && header.starts_with(kBearer)) header.remove_prefix(kBearer.size());
  return std::string(core::trimSpace(header));
}

std::string requestToken(const web::Context& c) {
  if (std::string token = extractToken(c.header("Authorization")); !token.empty()) return token;
  if (std::string token = c.query("token"); !token.empty()) return token;
  if (auto cookie = c.cookie(kSessionCookieName)) return std::string(core::trimSpace(*cookie));
  return {};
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
  if (auto ok = store->CreateSession(core::Context::background(), *token, userID, expiresAt); !ok) {
    return std::unexpected(ok.error());
  }
  return std::pair{std::move(*token), expiresAt};
}

void handler::setSessionCookie(web::Context& c, std::string_view token, core::Time expiresAt) {
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now());
  c.setCookie({.name = std::string(kSessionCookieName),
               .value = std::string(token),
               .path = "/",
               .maxAge = remaining.count(),
               .secure = c.isTLS(),
               .httpOnly = true,
               .sameSite = web::SameSite::kLax});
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

std::optional<store::sessionUser> handler::lookupSessionUser(const core::Context& ctx,
                                                             std::string_view token) {
  auto found = store->GetSessionUser(ctx, token);
  if (!found) return std::nullopt;
  return std::move(*found);
}

void handler::removeSession(std::string_view token) {
  (void)store->DeleteSession(core::Context::background(), token);
}

std::optional<store::User> handler::requireAuthenticatedUser(web::Context& c) {
  const std::string token = requestToken(c);
  if (token.empty()) {
    respondError(c, 401, "session_token_required", "session token is required");
    return std::nullopt;
  }
  auto found = lookupSessionUser(c.ctx(), token);
  if (!found) {
    respondError(c, 401, "invalid_session", "session token is invalid or expired");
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
  auto byName = store->GetUserByName(c.ctx(), identifier);
  if (byName || !core::Is(byName.error(), store::ErrUserNotFound)) return byName;
  return store->GetUserByEmail(c.ctx(), identifier);
}

void handler::session(web::Context& c) {
  const std::string token = requestToken(c);
  if (token.empty()) {
    c.json(401, nlohmann::json{{"error", "session token required"}});
    return;
  }
  const auto found = lookupSessionUser(c.ctx(), token);
  if (!found) {
    c.json(401, nlohmann::json{{"error", "session not found"}});
    return;
  }
  if (!found->user) {
    c.json(500, nlohmann::json{{"error", "failed to load session user"}});
    return;
  }
  web::JSONWriter w = c.jsonWriter(200);
  w.beginObject().key("user");
  writeUser(w, *found->user, nullptr, now());
  w.endObject();
}

void handler::deleteSession(web::Context& c) {
  if (const std::string token = requestToken(c); !token.empty()) removeSession(token);
  c.noContent(204);
}

}  // namespace havrel::api
