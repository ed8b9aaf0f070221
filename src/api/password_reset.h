// Password reset by e-mail: the request bodies and the texts of the reset e-mail. The handlers
// (requestPasswordReset, confirmPasswordReset) are methods of the handler.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "web/json.h"

namespace havrel::api {

inline constexpr std::string_view kPasswordResetSubject = "Reset your Havrel password";

struct passwordResetRequestBody {
  std::string email;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("email", &passwordResetRequestBody::email)};
  }
};

struct passwordResetConfirmRequest {
  std::string token;
  std::string password;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("token", &passwordResetConfirmRequest::token),
                      web::member("password", &passwordResetConfirmRequest::password)};
  }
};

}  // namespace havrel::api
