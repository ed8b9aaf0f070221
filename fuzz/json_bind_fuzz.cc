// Request bodies as the API binds them: parseJSONObject against nlohmann's own strict parse, every
// request record bound from the same bytes, and the renderer's output read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/registry.h"
#include "api/admin.h"
#include "api/login.h"
#include "api/password_reset.h"
#include "api/registration.h"
#include "api/subscriptions.h"
#include "api/tokens_oauth.h"
#include "api/totp.h"
#include "core/error.h"
#include "core/text.h"
#include "fuzz/check.h"
#include "web/json.h"

namespace {

using havrel::fuzz::printable;
namespace web = havrel::web;

// Levels of arrays and objects, the outermost being 1; iterative so deep input costs no stack.
int depthOf(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& element : *value) pending.emplace_back(&element, depth + 1);
  }
  return deepest;
}

// The text a bound string member must hold: the member's string, or "" when it is absent or null.
// Empty when the member has a type that cannot bind to a string.
std::optional<std::string> expectedString(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The renderer's promises for any text it writes: valid UTF-8, no raw '<', '>', '&', U+2028 or
// U+2029 (so a reply can sit inside HTML or a script), and strict JSON that reads back as `value`.
template <class Json>
void checkRendered(const Json& value, std::string_view body) {
  const std::string text = web::renderJSON(value);
  const std::string detail = "body: " + printable(body) + "\nrendered: " + printable(text);
  FUZZ_CHECK(havrel::core::isValidUTF8(text), detail);
  FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos, detail);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos, detail);
  FUZZ_CHECK(text.find("\xE2\x80\xA9") == std::string::npos, detail);
  const Json reread = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!reread.is_discarded(), detail);
  FUZZ_CHECK(reread == value, detail);
}

template <class Record, class Visit>
void forEachMember(Visit visit) {
  std::apply([&](const auto&... members) { (visit(members), ...); }, Record::jsonMembers());
}

// Binds `body` into a fresh Record and checks the result against the strict parse `reference`
// (discarded when the body is not an acceptable object).
template <class Record>
void checkRecord(std::string_view body, const nlohmann::json& reference, bool parsed) {
  Record record;
  const auto bound = web::bindJSON(body, record);
  const std::string detail = "body: " + printable(body);
  if (!parsed) {
    FUZZ_CHECK(!bound, detail);
    FUZZ_CHECK(havrel::core::Is(bound.error(), web::ErrInvalidJSON), detail);
    return;
  }
  // Every member is a string, so binding fails exactly when a named member holds something else.
  bool bindable = true;
  forEachMember<Record>([&](const auto& m) {
    if (!expectedString(reference, m.name)) bindable = false;
  });
  FUZZ_CHECK(bound.has_value() == bindable, detail);
  if (!bound) {
    FUZZ_CHECK(havrel::core::Is(bound.error(), web::ErrInvalidJSON), detail);
    return;
  }
  forEachMember<Record>([&](const auto& m) {
    FUZZ_CHECK(record.*m.pointer == *expectedString(reference, m.name),
               detail + "\nmember: " + std::string(m.name));
  });

  // What the record renders to binds back to the same record.
  const nlohmann::ordered_json rendered = web::toJSON(record);
  checkRendered(rendered, body);
  Record again;
  const std::string text = web::renderJSON(rendered);
  FUZZ_CHECK(web::bindJSON(text, again).has_value(), detail + "\nrendered: " + printable(text));
  forEachMember<Record>([&](const auto& m) {
    FUZZ_CHECK(again.*m.pointer == record.*m.pointer, detail + "\nmember: " + std::string(m.name));
  });
}

// For records with members other than strings: a body that is not an acceptable object never
// binds, every failure is ErrInvalidJSON, and what binds renders to text that binds back alike.
template <class Record>
void checkTypedRecord(std::string_view body, bool parsed) {
  Record record;
  const auto bound = web::bindJSON(body, record);
  const std::string detail = "body: " + printable(body);
  if (!parsed) FUZZ_CHECK(!bound, detail);
  if (!bound) {
    FUZZ_CHECK(havrel::core::Is(bound.error(), web::ErrInvalidJSON), detail);
    return;
  }
  const std::string text = web::renderJSON(web::toJSON(record));
  Record again;
  FUZZ_CHECK(web::bindJSON(text, again).has_value(), detail + "\nrendered: " + printable(text));
  forEachMember<Record>([&](const auto& m) {
    FUZZ_CHECK(again.*m.pointer == record.*m.pointer, detail + "\nmember: " + std::string(m.name));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string detail = "body: " + printable(body);

  const auto object = web::parseJSONObject(body);
  if (!object) FUZZ_CHECK(havrel::core::Is(object.error(), web::ErrInvalidJSON), detail);

  // A NUL byte is never part of a JSON text, wherever it stands.
  if (body.find('\0') != std::string_view::npos) FUZZ_CHECK(!object, detail);

  // nlohmann's strict parse decides what one JSON value with white space around it is (it also
  // stops at a NUL byte, hence the check above); parseJSONObject adds the object and depth rules.
  const nlohmann::json reference = nlohmann::json::parse(body, nullptr, false);
  const bool acceptable = body.find('\0') == std::string_view::npos && !reference.is_discarded() &&
                          reference.is_object() && depthOf(reference) <= web::kMaxJSONDepth;
  FUZZ_CHECK(object.has_value() == acceptable, detail);
  if (object) {
    FUZZ_CHECK(*object == reference, detail);
    checkRendered(*object, body);
  }

  checkRecord<havrel::api::registerRequest>(body, reference, acceptable);
  checkRecord<havrel::api::verificationCodeRequest>(body, reference, acceptable);
  checkRecord<havrel::api::verificationSendRequest>(body, reference, acceptable);
  checkRecord<havrel::api::loginRequest>(body, reference, acceptable);
  checkRecord<havrel::api::totpProvisionRequest>(body, reference, acceptable);
  checkRecord<havrel::api::totpVerifyRequest>(body, reference, acceptable);
  checkRecord<havrel::api::passwordResetRequestBody>(body, reference, acceptable);
  checkRecord<havrel::api::passwordResetConfirmRequest>(body, reference, acceptable);
  checkTypedRecord<havrel::api::adminSettingsRequest>(body, acceptable);
  checkTypedRecord<havrel::api::createCustomUserRequest>(body, acceptable);
  checkTypedRecord<havrel::api::renewProxyUUIDRequest>(body, acceptable);
  checkRecord<havrel::api::roleRequest>(body, reference, acceptable);
  checkRecord<havrel::api::blacklistRequest>(body, reference, acceptable);
  checkTypedRecord<havrel::api::subscriptionUpsertRequest>(body, acceptable);
  checkRecord<havrel::api::subscriptionCancelRequest>(body, reference, acceptable);
  checkTypedRecord<havrel::agent::StatusReport>(body, acceptable);
  checkRecord<havrel::api::tokenRefreshRequest>(body, reference, acceptable);
  checkRecord<havrel::api::tokenExchangeRequest>(body, reference, acceptable);

  // An agent's report is kept only with a non-blank, trimmed ID, counts that are not negative, and
  // texts with nothing hidden or line-breaking in them (but the line breaks of its message).
  if (const auto report = havrel::agent::parseAgentReport(body)) {
    FUZZ_CHECK(acceptable, detail);
    const std::string& id = report->status.AgentID;
    FUZZ_CHECK(!id.empty() && havrel::core::trimSpace(id) == id, detail);
    FUZZ_CHECK(report->status.Users >= 0 && report->status.Xray.Clients >= 0, detail);
    FUZZ_CHECK(!havrel::core::hasUnsafeText(id) && !havrel::core::hasUnsafeText(report->name) &&
                   !havrel::core::hasUnsafeText(report->status.SyncRevision),
               detail);
    for (const std::string& group : report->groups) {
      FUZZ_CHECK(!havrel::core::hasUnsafeText(group), detail);
    }
    std::string message = report->status.Message;
    for (char& ch : message) {
      if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    }
    FUZZ_CHECK(!havrel::core::hasUnsafeText(message), detail);
  }
  return 0;
}
