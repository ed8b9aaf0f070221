// Registration and e-mail verification: six-digit codes mailed to new addresses (before the
// account exists) and to registered users whose address is unconfirmed, and the account creation
// that consumes them, with its onboarding trial.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "web/json.h"

namespace havrel::api {

inline constexpr int kVerificationCodeLength = 6;
inline constexpr size_t kMinPasswordLength = 8;
inline constexpr int kPasswordHashCost = 10;
inline constexpr core::Duration kSendDeadline = std::chrono::seconds(10);
inline constexpr core::Duration kTrialLength = std::chrono::hours(24 * 7);

struct registerRequest {
  std::string name;
  std::string email;
  std::string password;
  std::string code;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("name", &registerRequest::name),
                      web::member("email", &registerRequest::email),
                      web::member("password", &registerRequest::password),
                      web::member("code", &registerRequest::code)};
  }
};

struct verificationCodeRequest {
  std::string email;
  std::string code;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("email", &verificationCodeRequest::email),
                      web::member("code", &verificationCodeRequest::code)};
  }
};

struct verificationSendRequest {
  std::string email;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("email", &verificationSendRequest::email)};
  }
};

// A uniformly drawn code of six decimal digits, leading zeros kept.
std::expected<std::string, core::Error> newVerificationCode();

// Why `name` (already trimmed) cannot be an account's name, as the message of a 400
// "invalid_name" reply, or nothing when it can; a blank name is left to the caller. A name holding
// "@" (or its fullwidth and small forms) could be another account's e-mail address, and sign-in by
// identifier tries names first; a name holding a hidden character (core::hasUnsafeText) or invalid
// UTF-8 can pass for another account's name or break the line it is shown on.
std::optional<std::string_view> nameProblem(std::string_view name);

// Replaces < > & ' " with character references.
std::string htmlEscape(std::string_view text);

}  // namespace havrel::api
