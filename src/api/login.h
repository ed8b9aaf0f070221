// Password and TOTP sign-in: the request body the login endpoint binds.
#pragma once

#include <string>
#include <tuple>

#include "web/json.h"

namespace havrel::api {

// The account is named by the first non-blank of identifier, username and email; a password, or
// for an account signing in by e-mail a TOTP code alone, proves it.
struct loginRequest {
  std::string identifier;
  std::string username;
  std::string email;
  std::string password;
  std::string totpCode;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("identifier", &loginRequest::identifier),
                      web::member("username", &loginRequest::username),
                      web::member("email", &loginRequest::email),
                      web::member("password", &loginRequest::password),
                      web::member("totpCode", &loginRequest::totpCode)};
  }
};

}  // namespace havrel::api
