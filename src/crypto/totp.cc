/*
 * Creates TOTP secrets and their key URIs, and computes and checks the codes. Generating and
 * checking share one path: decodeSecret turns base32 text into key bytes, counterAt turns a time
 * into a step number, and codeFor turns both into digits. validateTOTP is matchTOTPStep without a
 * lower bound. Nothing is remembered between calls, so a caller that wants a code to count once
 * must store the step matchTOTPStep returns and pass it as `after` next time.
 */
#include "crypto/totp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/random.h"
#include "core/text.h"
#include "crypto/base32.h"
#include "crypto/digest.h"

namespace havrel::crypto {
namespace {

constexpr uint32_t kCodeModulus = 1'000'000;  // 10^kTOTPDigits
// Stops the build if the digit count changes without the modulus above.
static_assert(kTOTPDigits == 6);

std::string percentEncode(std::string_view text, std::string_view alsoSafe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up give valid table indexes below: 0xC3 becomes "%C3",
    // where a negative char would index before the table.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved || alsoSafe.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::expected<std::vector<uint8_t>, core::Error> decodeSecret(std::string_view secret) {
  std::string text(core::trimSpace(secret));
  // The outer modulo adds nothing to a length that is already a multiple of 8: 26 characters get 6
  // '=', 32 get none.
  text.append((8 - text.size() % 8) % 8, '=');
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto key = base32Decode(text);
  // An empty key would make every code computable by anyone.
  if (!key || key->empty()) return std::unexpected(ErrInvalidTOTPSecret);
  return key;
}

std::expected<int64_t, core::Error> counterAt(core::Time t) {
  const int64_t seconds = t.unixSeconds();
  // Division truncates toward zero, so without this check -1 second would fall into step 0
  // alongside seconds 0 to 29.
  if (t.isZero() || seconds < 0) return std::unexpected(ErrTOTPTimeOutOfRange);
  return seconds / kTOTPPeriodSeconds;
}

// RFC 4226: HMAC-SHA1 of the big-endian counter, dynamically truncated to 31 bits.
std::expected<std::string, core::Error> codeFor(std::span<const uint8_t> key, uint64_t counter) {
  std::array<uint8_t, 8> message;
  for (size_t i = 0; i < message.size(); ++i) {
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0, so counter 1 becomes seven zero
    // bytes and a 1.
    message[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  }
  auto mac = hmacSHA1(key, message);
  if (!mac) return std::unexpected(mac.error());
  // The low four bits give 0 to 15, so the four bytes read below end at index 18 at most, inside
  // the 20-byte digest.
  const size_t offset = (*mac)[kSHA1Size - 1] & 0x0F;
  const uint32_t binary = (uint32_t{(*mac)[offset]} & 0x7F) << 24 |
                          uint32_t{(*mac)[offset + 1]} << 16 | uint32_t{(*mac)[offset + 2]} << 8 |
                          uint32_t{(*mac)[offset + 3]};
  uint32_t value = binary % kCodeModulus;
  // Starts as all zeros and is filled from the right, which keeps leading zeros: a value of 42
  // gives "000042".
  std::string code(kTOTPDigits, '0');
  for (int i = kTOTPDigits - 1; i >= 0 && value > 0; --i, value /= 10) {
    code[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  }
  return code;
}

// Characters, not bytes, with invalid UTF-8 read as U+FFFD the way core/text.h reads it.
size_t characterCount(std::string_view text) {
  std::string valid;
  core::appendValidUTF8(valid, text);
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per character: 0xC3
  // 0xA9 counts once.
  return static_cast<size_t>(std::count_if(valid.begin(), valid.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

const core::Error ErrInvalidTOTPCode("totp code must be 6 characters long");
const core::Error ErrInvalidTOTPSecret("totp secret is not valid base32");
const core::Error ErrTOTPTimeOutOfRange("totp time is before the unix epoch");
const core::Error ErrEmptyTOTPIssuer("totp issuer must not be empty");
const core::Error ErrEmptyTOTPAccount("totp account label must not be empty");

std::expected<TOTPKey, core::Error> generateTOTPKey(std::string_view issuer,
                                                    std::string_view account) {
  if (issuer.empty()) return std::unexpected(ErrEmptyTOTPIssuer);
  if (account.empty()) return std::unexpected(ErrEmptyTOTPAccount);
  std::array<uint8_t, kTOTPSecretBytes> bytes;
  if (auto ok = core::randomBytes(bytes); !ok) return std::unexpected(ok.error());
  TOTPKey key;
  // 20 bytes are 160 bits, exactly 32 base32 characters of 5 bits, so no padding is lost.
  key.secret = base32EncodeUnpadded(bytes);
  key.url = totpKeyURI(issuer, account, key.secret);
  return key;
}

std::string totpKeyURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string uri = "otpauth://totp/";
  uri += percentEncode(issuer, "@");
  uri += ':';
  uri += percentEncode(account, "@");
  uri += "?algorithm=";
  uri += kTOTPAlgorithm;
  uri += "&digits=" + std::to_string(kTOTPDigits);
  // Unlike in the label, '@' is escaped here, as %40.
  uri += "&issuer=" + percentEncode(issuer, "");
  uri += "&period=" + std::to_string(kTOTPPeriodSeconds);
  uri += "&secret=" + percentEncode(secret, "");
  return uri;
}

std::expected<std::string, core::Error> generateTOTPCode(std::string_view secret, core::Time t) {
  auto key = decodeSecret(secret);
  if (!key) return std::unexpected(key.error());
  auto counter = counterAt(t);
  if (!counter) return std::unexpected(counter.error());
  return codeFor(*key, static_cast<uint64_t>(*counter));
}

std::expected<bool, core::Error> validateTOTP(std::string_view code, std::string_view secret,
                                              core::Time t) {
  // Steps are never negative, so -1 rules none of them out.
  auto step = matchTOTPStep(code, secret, t, -1);
  if (!step) return std::unexpected(step.error());
  // Tests for presence, not value: step 0 is a valid match.
  return step->has_value();
}

std::expected<std::optional<int64_t>, core::Error> matchTOTPStep(std::string_view code,
                                                                 std::string_view secret,
                                                                 core::Time t, int64_t after) {
  const std::string_view given = core::trimSpace(code);
  // Six characters that are not digits pass this check and end as a mismatch, not an error.
  if (characterCount(given) != static_cast<size_t>(kTOTPDigits)) {
    return std::unexpected(ErrInvalidTOTPCode);
  }
  auto key = decodeSecret(secret);
  if (!key) return std::unexpected(key.error());
  auto counter = counterAt(t);
  if (!counter) return std::unexpected(counter.error());

  static_assert(kTOTPSkew == 1);
  // The current step goes first: at 59 seconds the counter is 1 and the order is 1, 2, 0.
  for (const int64_t step : {*counter, *counter + 1, *counter - 1}) {
    // The previous step is -1 when the counter is 0, and the cast below would turn that into a
    // huge counter. With `after` at 1, the example above leaves only step 2.
    if (step < 0 || step <= after) continue;
    auto expected = codeFor(*key, static_cast<uint64_t>(step));
    if (!expected) return std::unexpected(expected.error());
    if (constantTimeEqual(given, *expected)) return step;
  }
  return std::nullopt;
}

std::expected<std::string, core::Error> deriveDefaultAccountLabel(std::string_view userID,
                                                                  std::string_view issuer) {
  const std::string_view id = core::trimSpace(userID);
  if (!id.empty()) {
    // Hashing the trimmed ID gives the same label with or without surrounding spaces. An ID of
    // spaces alone counts as missing and takes the issuer branch.
    auto digest = sha1(id);
    if (!digest) return std::unexpected(digest.error());
    std::string encoded = base32EncodeUnpadded(*digest);
    for (char& c : encoded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return "user-" + encoded.substr(0, 10);
  }
  if (!issuer.empty()) return std::string(issuer) + " account";
  return std::string("account");
}

}  // namespace havrel::crypto
