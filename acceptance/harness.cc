/*
 * Builds JSON requests, runs them through a router in the same process and decodes the replies. A
 * scenario's string map goes through mustEncode into post, and the reply body goes through
 * decodeResponse into an apiResponse. encodeBody and decodeStringMap hand errors back, while
 * mustEncode, decodeResponse and the two extract functions stop the scenario. Mail sent through
 * testEmailSender is kept in memory, where last() finds it for the extract functions.
 */
#include "acceptance/harness.h"

#include <regex>
#include <thread>

namespace havrel::acceptance {
namespace {

// Tries the plain body first, so a value present in both bodies is taken from the plain one. The
// whole match is returned, so patterns need no capture group.
std::optional<std::string> firstMatch(const std::regex& pattern, const capturedEmail& message) {
  std::smatch m;
  if (std::regex_search(message.PlainBody, m, pattern)) return m.str();
  if (std::regex_search(message.HTMLBody, m, pattern)) return m.str();
  return std::nullopt;
}

}  // namespace

std::unique_ptr<web::Router> newAPI(std::vector<api::Option> options) {
  web::setMode(web::Mode::kTest);
  auto router = std::make_unique<web::Router>();
  api::RegisterRoutes(*router, std::move(options));
  return router;
}

std::expected<std::string, core::Error> encodeBody(const std::map<std::string, std::string>& body) {
  const nlohmann::json object(body);
  // dump() throws on text that is not valid UTF-8; the catch turns that into an error value.
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(core::Error(e.what()));
  }
}

std::string mustEncode(Scenario& t, const std::map<std::string, std::string>& body,
                       FormatString failure) {
  auto encoded = encodeBody(body);
  // fatalf throws, so the dereference below always has a value. The location inside `failure` was
  // taken where the scenario wrote the text, so no helper scope is needed here.
  if (!encoded) t.fatalf(failure, encoded.error());
  return std::move(*encoded);
}

web::Request newRequest(std::string method, std::string target, std::string body) {
  web::Request request{.method = std::move(method), .target = std::move(target)};
  if (!body.empty()) {
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
  }
  return request;
}

web::Response serve(const web::Router& router, const web::Request& request) {
  return router.serve(request);
}

web::Response post(const web::Router& router, std::string target, std::string body) {
  return serve(router, newRequest("POST", std::move(target), std::move(body)));
}

web::Request withBearer(web::Request request, const std::string& token) {
  request.headers.add("Authorization", "Bearer " + token);
  return request;
}

web::Request withSessionCookie(web::Request request, const std::string& token) {
  request.headers.add("Cookie", std::string(api::kSessionCookieName) + "=" + token);
  return request;
}

std::optional<web::Cookie> sessionCookie(const web::Response& recorder) {
  // Headers that do not parse or that name another cookie are skipped; the first match wins.
  for (const std::string& header : recorder.setCookies()) {
    auto parsed = web::parseSetCookie(header);
    if (parsed && parsed->name == api::kSessionCookieName) return parsed;
  }
  return std::nullopt;
}

std::expected<std::map<std::string, std::string>, core::Error> decodeStringMap(
    std::string_view body) {
  auto object = web::parseJSONObject(body);
  if (!object) return std::unexpected(object.error());
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : object->items()) {
    // A null member is dropped rather than refused: {"a":null} decodes to an empty map.
    if (value.is_null()) continue;
    if (!value.is_string()) {
      return std::unexpected(core::wrapWithMessage(
          web::ErrInvalidJSON, "invalid JSON body: member \"" + key + "\" is not a string"));
    }
    out[key] = value.get<std::string>();
  }
  return out;
}

nlohmann::json member(const std::optional<JSONObject>& object, const std::string& key) {
  if (!object) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nlohmann::json(nullptr) : it->second;
}

apiResponse decodeResponse(Scenario& t, const web::Response& recorder,
                           std::source_location caller) {
  // Must stay in a named variable: the scope's destructor ends the reporting at the caller's line.
  auto scope = t.helper(caller);
  apiResponse out;
  if (auto ok = web::bindJSON(recorder.body, out); !ok) {
    t.fatalf("failed to decode response: %v", ok.error());
  }
  return out;
}

std::expected<void, core::Error> testEmailSender::Send(const core::Context&,
                                                       const api::EmailMessage& message) {
  std::lock_guard lock(mu_);
  messages_.push_back(message);
  return {};
}

std::optional<capturedEmail> testEmailSender::last() const {
  std::lock_guard lock(mu_);
  if (messages_.empty()) return std::nullopt;
  return messages_.back();
}

std::string extractTokenFromMessage(Scenario& t, const capturedEmail& message,
                                    std::source_location caller) {
  auto scope = t.helper(caller);
  static const std::regex kToken("[a-f0-9]{64}");
  if (auto token = firstMatch(kToken, message)) return *token;
  t.fatalf("failed to extract token from email body: %q", message.PlainBody);
}

std::string extractVerificationCodeFromMessage(Scenario& t, const capturedEmail& message,
                                               std::source_location caller) {
  auto scope = t.helper(caller);
  // The word boundaries keep six digits from being cut out of a longer number: 1234567 does not
  // match.
  static const std::regex kCode("\\b[0-9]{6}\\b");
  if (auto code = firstMatch(kCode, message)) return *code;
  t.fatalf("failed to extract verification code from email body: %q", message.PlainBody);
}

core::Duration waitForStableTOTPWindow(Scenario& t, const core::Clock& clock,
                                       const Sleeper& sleep) {
  // Seconds into the current step, 0 to 29. At 20 there are 10 seconds left and no wait; at 21 the
  // wait is 11 seconds, which ends at second 2 of the next step.
  const int64_t s = clock.now().unixSeconds() % 30;
  if (s <= 20) return core::Duration::zero();
  const core::Duration wait = std::chrono::seconds(32 - s);
  t.logf("waiting %d seconds for a fresh TOTP window", 32 - s);
  // An empty Sleeper means a real sleep; a caller that passes one decides how the time goes by.
  if (sleep) {
    sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
  return wait;
}

}  // namespace havrel::acceptance
