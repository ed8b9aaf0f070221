#include "auth/context.h"
#include "auth/token_service.h"

namespace havrel::auth {

web::HandlerFunc TokenService::AuthMiddleware() const {
  return [this](web::Context& c) {
    const std::string header = c.header("Authorization");
    std::string token;
    // The transport drops trailing white space, so a bare "Bearer" is the empty bearer token.
    if (header.starts_with("Bearer ") || header == "Bearer") {
      token = header.substr(std::min<size_t>(header.size(), 7));
    } else {
      token = c.cookie("hv_session").value_or("");
    }
    if (token.empty()) {
      c.json(401, nlohmann::json{{"error", "missing authorization header"}});
      c.abort();
      return;
    }
    auto claims = ValidateAccessToken(token);
    if (!claims) {
      c.json(401, nlohmann::json{{"error", "invalid or expired token"},
                                 {"detail", claims.error().message()}});
      c.abort();
      return;
    }
    c.setCtx(c.ctx()
                 .withValue(kUserIDKey, std::move(claims->UserID))
                 .withValue(kEmailKey, std::move(claims->Email))
                 .withValue(kRolesKey, std::move(claims->Roles))
                 .withValue(kMFAVerifiedKey, claims->MFA));
    c.next();
  };
}

web::HandlerFunc RequireActiveUser(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)](web::Context& c) {
    const std::string id = GetUserID(c.ctx());
    if (!id.empty() && id != kSystemUserID) {
      const auto user = store->GetUserByID(c.ctx(), id);
      if (!user) {
        if (core::Is(user.error(), store::ErrUserNotFound)) {
          c.json(401, nlohmann::json{{"error", "user not found"}});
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
