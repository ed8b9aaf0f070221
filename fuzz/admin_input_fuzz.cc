// What administrators send beyond plain JSON binding: renewal dates and permission matrices.
// A date is accepted exactly when it is a real YYYY-MM-DD day and then reads back as itself; a
// matrix that normalises holds only trimmed, non-empty module keys and the allowed role names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/admin.h"
#include "core/text.h"
#include "core/time.h"
#include "fuzz/check.h"
#include "web/json.h"

namespace {

using havrel::fuzz::printable;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasDateShape(std::string_view s) {
  if (s.size() != 10) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((i == 4 || i == 7) ? s[i] != '-' : !isDigit(s[i])) return false;
  }
  return true;
}

void checkDate(std::string_view text) {
  const std::string detail = "date: " + printable(text);
  const auto date = havrel::api::parseCalendarDate(text);
  if (!hasDateShape(text)) {
    FUZZ_CHECK(!date, detail);
    return;
  }
  if (!date) return;  // a shaped but impossible day
  const std::string formatted = havrel::core::formatRFC3339(*date);
  FUZZ_CHECK(formatted == std::string(text) + "T00:00:00Z", detail + "\nread back: " + formatted);
}

void checkMatrix(std::string_view body) {
  havrel::api::adminSettingsRequest req;
  if (!havrel::web::bindJSON(body, req)) return;
  const auto matrix = havrel::api::normalizeAdminMatrix(req.matrix);
  if (!matrix) return;
  const std::string detail = "body: " + printable(body);
  for (const auto& [key, roles] : *matrix) {
    FUZZ_CHECK(!key.empty() && havrel::core::trimSpace(key) == key, detail + "\nkey: " + key);
    for (const auto& [role, enabled] : roles) {
      FUZZ_CHECK(havrel::api::allowedPermissionMatrixRoles.contains(role),
                 detail + "\nrole: " + role);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDate(input);
  checkMatrix(input);
  return 0;
}
