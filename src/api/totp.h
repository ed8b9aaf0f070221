// TOTP enrolment and removal: the request bodies of provisioning and verification. The handlers
// (provisionTOTP, verifyTOTP, disableMFA) are methods of the handler.
#pragma once

#include <string>
#include <tuple>

#include "web/json.h"

namespace havrel::api {

// Every member is optional: without a token the caller is identified by a bearer session.
struct totpProvisionRequest {
  std::string token;
  std::string issuer;
  std::string account;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("token", &totpProvisionRequest::token),
                      web::member("issuer", &totpProvisionRequest::issuer),
                      web::member("account", &totpProvisionRequest::account)};
  }
};

struct totpVerifyRequest {
  std::string token;
  std::string code;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("token", &totpVerifyRequest::token),
                      web::member("code", &totpVerifyRequest::code)};
  }
};

// The QR code of a pending enrolment's key URI, asked for by its MFA token in the body so that
// the secret never travels in a URL.
struct totpQRCodeRequest {
  std::string token;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("token", &totpQRCodeRequest::token)};
  }
};

}  // namespace havrel::api
