/*
 * Guards requests by signed token or session, then by account state. AuthMiddleware finds a
 * credential, turns it into claims and records them in the context; RequireActiveUser reads the
 * user ID back from there, so it has to run after it. Each refusal aborts the chain.
 */
#include "auth/context.h"
#include "auth/token_service.h"
#include "core/text.h"

namespace havrel::auth {

namespace {

void recordIdentity(web::Context& c, Claims claims) {
  c.setCtx(c.ctx()
               .withValue(kUserIDKey, std::move(claims.UserID))
               .withValue(kEmailKey, std::move(claims.Email))
               .withValue(kRolesKey, std::move(claims.Roles))
               .withValue(kMFAVerifiedKey, claims.MFA));
}

}  // namespace

web::HandlerFunc TokenService::AuthMiddleware(SessionLookup lookupSession) const {
  // The handler keeps a pointer to this service, which must therefore outlive it.
  return [this, lookupSession = std::move(lookupSession)](web::Context& c) {
    const std::string header = c.header("Authorization");
    std::string token;
    // The transport drops trailing white space, so a bare "Bearer" is the empty bearer token.
    if (header.starts_with("Bearer ") || header == "Bearer") {
      // The cap at the header's size keeps substr in range: a bare "Bearer" has 6 characters, and
      // starting at 7 would throw.
      token = header.substr(std::min<size_t>(header.size(), 7));
    } else {
      token = c.cookie("hv_session").value_or("");
    }
    if (token.empty()) {
      c.json(401, nlohmann::json{{"error", kMissingAuthorizationError}});
      c.abort();
      return;
    }
    // A page holds only the cookie the sign-in set, which names a session, not a signed token.
    // A bearer header keeps its meaning: a client that sends one is held to it.
    if (lookupSession && core::trimSpace(header).empty()) {
      const std::string_view session = core::trimSpace(token);
      if (!session.empty() && !looksLikeSignedToken(session)) {
        auto found = lookupSession(c.ctx(), session);
        if (!found) {
          respondStoreUnavailable(c, found.error());
          c.abort();
          return;
        }
        // A lookup that finds no session is not yet a refusal: the value goes on to the
        // signed-token check, whose failure gives the 401.
        if (*found) {
          recordIdentity(c, std::move(**found));
          c.next();
          return;
        }
      }
    }
    auto claims = ValidateAccessToken(token);
    if (!claims) {
      c.json(401,
             nlohmann::json{{"error", kInvalidTokenError}, {"detail", claims.error().message()}});
      c.abort();
      return;
    }
    recordIdentity(c, std::move(*claims));
    c.next();
  };
}

web::HandlerFunc RequireActiveUser(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)](web::Context& c) {
    const std::string id = GetUserID(c.ctx());
    // Requests without a user ID and internal service calls pass without a store read; turning
    // away anonymous requests is the job of the middleware before this one.
    if (!id.empty() && id != kSystemUserID) {
      const auto user = store->GetUserByID(c.ctx(), id);
      if (!user) {
        // Only a missing record means an unknown user; other store errors get the 503 reply.
        if (core::Is(user.error(), store::ErrUserNotFound)) {
          c.json(401, nlohmann::json{{"error", kUnknownUserError}});
        } else {
          respondStoreUnavailable(c, user.error());
        }
        c.abort();
        return;
      }
      if (!user->Active) {
        c.json(403, nlohmann::json{{"error", "account_suspended"},
                                   {"message", "your account has been suspended"}});
        c.abort();
        return;
      }
    }
    c.next();
  };
}

}  // namespace havrel::auth
