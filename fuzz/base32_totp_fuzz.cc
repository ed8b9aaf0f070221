// Base32 and TOTP codes: the input decoded as base32 text, encoded and decoded as raw bytes,
// offered as a TOTP code against a fixed secret, and used as a TOTP secret.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "core/time.h"
#include "crypto/base32.h"
#include "crypto/totp.h"
#include "fuzz/check.h"

namespace {

using havrel::fuzz::printable;
namespace core = havrel::core;
namespace crypto = havrel::crypto;

constexpr std::string_view kSecret = "JBSWY3DPEHPK3PXP";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

void checkRoundTrip(std::span<const uint8_t> bytes, const std::string& detail) {
  const std::string encoded = crypto::base32Encode(bytes);
  FUZZ_CHECK(encoded.size() == (bytes.size() + 4) / 5 * 8, detail);
  const std::string unpadded = crypto::base32EncodeUnpadded(bytes);
  FUZZ_CHECK(unpadded == encoded.substr(0, encoded.find('=')), detail);
  FUZZ_CHECK(unpadded.find_first_not_of(kAlphabet) == std::string::npos, detail);
  const auto decoded = crypto::base32Decode(encoded);
  FUZZ_CHECK(decoded.has_value(), detail + "\nencoded: " + encoded);
  FUZZ_CHECK(std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()),
             detail + "\nencoded: " + encoded);
}

// What base32Decode promises to accept: whole blocks of 8, alphabet characters, and "=" only at
// the end of the last block, in a count an encoder writes (1, 3, 4 or 6).
bool wellFormedBase32(std::string_view text) {
  if (text.size() % 8 != 0) return false;
  const size_t data = std::min(text.find('='), text.size());
  if (text.substr(0, data).find_first_not_of(kAlphabet) != std::string_view::npos) return false;
  if (text.find_first_not_of('=', data) != std::string_view::npos) return false;
  const size_t padding = text.size() - data;
  return padding == 0 || padding == 1 || padding == 3 || padding == 4 || padding == 6;
}

void checkDecode(std::string_view text, const std::string& detail) {
  const auto decoded = crypto::base32Decode(text);
  FUZZ_CHECK(decoded.has_value() == wellFormedBase32(text), detail);
  if (!decoded) {
    FUZZ_CHECK(core::Is(decoded.error(), crypto::ErrInvalidBase32), detail);
    return;
  }
  const size_t data = std::min(text.find('='), text.size());
  FUZZ_CHECK(decoded->size() == data * 5 / 8, detail);
  // Encoding again gives the text back, but for the unused low bits of the last character.
  const std::string again = crypto::base32Encode(*decoded);
  FUZZ_CHECK(again.size() == text.size(), detail + "\nagain: " + again);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i + 1 == data && data * 5 % 8 != 0) {
      const auto unused = static_cast<size_t>(data * 5 % 8);
      const auto mask = static_cast<int>((1u << unused) - 1);
      FUZZ_CHECK((static_cast<int>(kAlphabet.find(again[i])) & ~mask) ==
                     (static_cast<int>(kAlphabet.find(text[i])) & ~mask),
                 detail + "\nagain: " + again);
      continue;
    }
    FUZZ_CHECK(again[i] == text[i], detail + "\nagain: " + again);
  }
}

bool sixASCIIDigits(std::string_view s) {
  return s.size() == 6 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string codeAt(std::string_view secret, core::Time t) {
  auto code = crypto::generateTOTPCode(secret, t);
  FUZZ_CHECK(code.has_value(), "generating a code for the fixed secret failed");
  FUZZ_CHECK(sixASCIIDigits(*code), *code);
  return *code;
}

void checkCode(std::string_view code, core::Time t, const std::string& detail) {
  const std::string previous = codeAt(kSecret, t - std::chrono::seconds(30));
  const std::string current = codeAt(kSecret, t);
  const std::string next = codeAt(kSecret, t + std::chrono::seconds(30));
  const auto accepted = crypto::validateTOTP(code, kSecret, t);
  const std::string_view given = core::trimSpace(code);
  if (!accepted) {
    FUZZ_CHECK(core::Is(accepted.error(), crypto::ErrInvalidTOTPCode), detail);
    const bool sixASCII = given.size() == 6 && std::all_of(given.begin(), given.end(), [](char c) {
                            return static_cast<unsigned char>(c) < 0x80;
                          });
    FUZZ_CHECK(!sixASCII, detail);
    return;
  }
  // A code of the wrong length is refused as an error, never merely compared.
  FUZZ_CHECK(given.size() >= 6, detail);
  const bool expected =
      sixASCIIDigits(given) && (given == previous || given == current || given == next);
  FUZZ_CHECK(*accepted == expected, detail + "\ncodes: " + previous + " " + current + " " + next);

  // The code of the step, and of each neighbour, is accepted, also with blanks around it.
  for (const std::string& valid : {previous, current, next}) {
    const auto ok = crypto::validateTOTP(" " + valid + "\t", kSecret, t);
    FUZZ_CHECK(ok.has_value() && *ok, detail + "\ncode: " + valid);
  }
  // Two steps away is outside the window, unless it happens to equal a code inside it.
  const std::string far = codeAt(kSecret, t + std::chrono::seconds(60));
  if (far != previous && far != current && far != next) {
    const auto refused = crypto::validateTOTP(far, kSecret, t);
    FUZZ_CHECK(refused.has_value() && !*refused, detail + "\ncode: " + far);
  }
}

// The input as a secret: refused as such, or its own codes validate against it.
void checkSecret(std::string_view secret, core::Time t, const std::string& detail) {
  const auto code = crypto::generateTOTPCode(secret, t);
  if (!code) {
    FUZZ_CHECK(core::Is(code.error(), crypto::ErrInvalidTOTPSecret), detail);
    return;
  }
  FUZZ_CHECK(sixASCIIDigits(*code), detail + "\ncode: " + printable(*code));
  const auto ok = crypto::validateTOTP(*code, secret, t);
  FUZZ_CHECK(ok.has_value() && *ok, detail + "\ncode: " + *code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + printable(input);
  checkRoundTrip({data, size}, detail);
  checkDecode(input, detail);

  // A time that moves with the input, so step boundaries are crossed: within a day of 2026-01-01.
  uint64_t mix = 1469598103934665603u;
  for (const uint8_t b : std::span(data, size)) mix = (mix ^ b) * 1099511628211u;
  const core::Time t = core::Time::fromUnix(1767225600 + static_cast<int64_t>(mix % 86400));
  checkCode(input, t, detail);
  checkSecret(input, t, detail);
  return 0;
}
