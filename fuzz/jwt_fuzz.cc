// Bearer tokens as clients send them: base64url reads back to its own spelling, a token is
// accepted only with an HS256 header and the right signature, whatever JSON a signed payload
// holds is read without a crash, and an access token the service accepts is within its times.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/token_service.h"
#include "crypto/digest.h"
#include "crypto/jwt.h"
#include "fuzz/check.h"

namespace {

using havrel::fuzz::printable;
namespace crypto = havrel::crypto;

constexpr std::string_view kKey = "fuzz-access-secret-0123456789abcdef";

void checkBase64(std::string_view text) {
  const auto decoded = crypto::base64URLDecode(text);
  if (!decoded) return;
  FUZZ_CHECK(crypto::base64URLEncode(*decoded) == text, "text: " + printable(text));
}

void checkVerify(std::string_view token) {
  const std::string detail = "token: " + printable(token);
  const auto payload = crypto::verifyHS256(token, kKey);
  if (!payload) return;
  FUZZ_CHECK(payload->is_object(), detail);
  const size_t first = token.find('.');
  const size_t last = token.rfind('.');
  const auto header = nlohmann::json::parse(*crypto::base64URLDecode(token.substr(0, first)));
  FUZZ_CHECK(header.value("alg", "") == "HS256", detail);
  const auto mac = crypto::hmacSHA256(kKey, token.substr(0, last));
  FUZZ_CHECK(*crypto::base64URLDecode(token.substr(last + 1)) ==
                 std::string(reinterpret_cast<const char*>(mac->data()), mac->size()),
             detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkBase64(input);
  checkVerify(input);

  // The input as the payload of a token signed with the right key: the service reads any claims
  // without a crash, and accepts them only when the times allow.
  const auto clock =
      std::make_shared<havrel::core::ManualClock>(havrel::core::Time::fromUnix(1'800'000'000));
  const havrel::auth::TokenService service("public", "fuzz-refresh-secret-0123456789abcdef",
                                           std::string(kKey), std::chrono::minutes(15),
                                           std::chrono::hours(1), clock);
  const auto token = crypto::signHS256(input, kKey);
  FUZZ_CHECK(token.has_value(), "payload: " + printable(input));
  const auto payload = crypto::verifyHS256(*token, kKey);
  const auto reference = nlohmann::json::parse(input, nullptr, false);
  FUZZ_CHECK(payload.has_value() == (!reference.is_discarded() && reference.is_object()),
             "payload: " + printable(input));
  if (const auto claims = service.ValidateAccessToken(*token)) {
    FUZZ_CHECK(!claims->ExpiresAt || *claims->ExpiresAt > 1'800'000'000, printable(input));
    FUZZ_CHECK(!claims->NotBefore || *claims->NotBefore <= 1'800'000'000, printable(input));
  }
  (void)service.RefreshAccessToken(*token);
  return 0;
}
