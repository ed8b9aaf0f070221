// The in-process harness the scenarios share: a fresh API on a test-mode router, request building
// and serving, reply decoding, the capturing mail sender and the readers of mailed tokens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "acceptance/scenario.h"
#include "api/email.h"
#include "api/handler.h"
#include "core/clock.h"
#include "web/cookie.h"
#include "web/json.h"
#include "web/router.h"

namespace havrel::acceptance {

// A new router in test mode with the API mounted with `options`.
std::unique_ptr<web::Router> newAPI(std::vector<api::Option> options = {});

// The JSON text of a flat string-to-string body; fails only on text that is not UTF-8.
std::expected<std::string, core::Error> encodeBody(const std::map<std::string, std::string>& body);

// The JSON text of `body`; on failure stops the scenario with `failure` (a "%v" format).
std::string mustEncode(Scenario& t, const std::map<std::string, std::string>& body,
                       FormatString failure);

// A request for `target` (path with any query string); with a body, Content-Type is
// "application/json".
web::Request newRequest(std::string method, std::string target, std::string body = {});

// Serves `request` into a fresh recorder (its status starts at 200).
web::Response serve(const web::Router& router, const web::Request& request);

// Serves a POST of the JSON `body` to `target`.
web::Response post(const web::Router& router, std::string target, std::string body);

// `request` with "Authorization: Bearer <token>".
web::Request withBearer(web::Request request, const std::string& token);
// `request` with the session cookie set to `token`.
web::Request withSessionCookie(web::Request request, const std::string& token);
// The session cookie among the reply's Set-Cookie headers.
std::optional<web::Cookie> sessionCookie(const web::Response& recorder);

using JSONObject = std::map<std::string, nlohmann::json>;

// The value under `key`, or null when the object or the key is missing.
nlohmann::json member(const std::optional<JSONObject>& object, const std::string& key);

// The reply shape most scenarios decode into; a missing key leaves its member empty (the two
// objects absent), and a present key of the wrong kind fails the decoding.
struct apiResponse {
  std::string Message;
  std::string Error;
  std::string Token;
  std::string MFAToken;
  std::optional<JSONObject> User;
  std::optional<JSONObject> MFA;
  std::string Secret;
  std::string Otpauth;
  std::string ExpiresAt;

  static constexpr auto jsonMembers() {
    return std::tuple{web::member("message", &apiResponse::Message),
                      web::member("error", &apiResponse::Error),
                      web::member("token", &apiResponse::Token),
                      web::member("mfaToken", &apiResponse::MFAToken),
                      web::member("user", &apiResponse::User),
                      web::member("mfa", &apiResponse::MFA),
                      web::member("secret", &apiResponse::Secret),
                      web::member("otpauth_url", &apiResponse::Otpauth),
                      web::member("expiresAt", &apiResponse::ExpiresAt)};
  }
};

// Decodes a JSON object whose members are all strings.
std::expected<std::map<std::string, std::string>, core::Error> decodeStringMap(
    std::string_view body);

// Decodes the recorder's body; a body that does not decode stops the scenario with
// "failed to decode response: %v".
apiResponse decodeResponse(Scenario& t, const web::Response& recorder,
                           std::source_location caller = std::source_location::current());

using capturedEmail = api::EmailMessage;

// Captures messages instead of delivering them.
class testEmailSender final : public api::EmailSender {
 public:
  std::expected<void, core::Error> Send(const core::Context& ctx,
                                        const api::EmailMessage& message) override;
  // The most recently captured message, or nothing when none was captured.
  std::optional<capturedEmail> last() const;

 private:
  mutable std::mutex mu_;
  std::vector<capturedEmail> messages_;
};

// The first 64-character lower-case hexadecimal run of the plain body, else of the HTML body;
// stops the scenario when neither has one.
std::string extractTokenFromMessage(Scenario& t, const capturedEmail& message,
                                    std::source_location caller = std::source_location::current());
// The first six-digit word of the plain body, else of the HTML body; stops the scenario when
// neither has one.
std::string extractVerificationCodeFromMessage(
    Scenario& t, const capturedEmail& message,
    std::source_location caller = std::source_location::current());

// When more than 20 seconds of the current 30-second TOTP step have passed, sleeps until 2 seconds
// into the next step, so a code computed now stays valid for the requests that follow. Returns
// how long it slept.
using Sleeper = std::function<void(core::Duration)>;
core::Duration waitForStableTOTPWindow(Scenario& t, const core::Clock& clock = *core::systemClock(),
                                       const Sleeper& sleep = nullptr);

}  // namespace havrel::acceptance
