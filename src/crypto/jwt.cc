/*
 * Signs and verifies compact HS256 tokens, and holds the unpadded URL-safe Base64 they are written
 * in. Signing joins encoded header and payload with a dot, computes the MAC over that text and
 * appends it as the third segment. Verifying splits at the dots, decodes header and payload,
 * checks the algorithm and lastly the signature, and hands out the payload only when all of that
 * succeeds. The order of the checks decides which error a token with several defects gets.
 */
#include "crypto/jwt.h"

#include <array>

#include "crypto/digest.h"

namespace havrel::crypto {
namespace {

constexpr char kBase64URLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64URLAlphabet[i])] = int8_t(i);
  return table;
}
constexpr auto kDecode = decodeTable();

core::Error malformed(std::string_view what) {
  return core::Error("token is malformed: " + std::string(what));
}

}  // namespace

const core::Error ErrUnexpectedSigningMethod("unexpected signing method");

std::string base64URLEncode(std::string_view bytes) {
  std::string out;
  // Rounded up for the unpadded tail: 1 byte takes 2 characters, 2 bytes take 3.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kBase64URLAlphabet[n >> 18];
    out += kBase64URLAlphabet[(n >> 12) & 63];
    out += kBase64URLAlphabet[(n >> 6) & 63];
    out += kBase64URLAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: a lone 0xFF gives 63 and 48, written "_w".
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += kBase64URLAlphabet[n >> 18];
    out += kBase64URLAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kBase64URLAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64URLDecode(std::string_view text) {
  // One character beyond full groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = kDecode[static_cast<unsigned char>(c)];
    // "=" is outside the alphabet, so padded text is refused as well.
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, so every token has exactly one spelling.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  // "_w" leaves four zero bits and decodes to 0xFF; "_x" would give the same byte but leaves a 1
  // and is refused.
  return out;
}

std::expected<std::string, core::Error> signHS256(std::string_view payloadJSON,
                                                  std::string_view key) {
  // The payload is signed exactly as given, without a check that it is JSON.
  std::string token = base64URLEncode(kJWTHeaderHS256);
  token += '.';
  token += base64URLEncode(payloadJSON);
  const auto mac = hmacSHA256(key, token);
  if (!mac) return std::unexpected(mac.error());
  token += '.';
  token +=
      base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

std::expected<nlohmann::json, core::Error> verifyHS256(std::string_view token,
                                                       std::string_view key) {
  const size_t first = token.find('.');
  // Without a first dot the search is skipped, since npos + 1 would wrap to 0 and start again at
  // the beginning.
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(malformed("token contains an invalid number of segments"));
  }
  const auto headerText = base64URLDecode(token.substr(0, first));
  if (!headerText) return std::unexpected(malformed("could not base64 decode header"));
  // The false argument turns exceptions off: bad JSON comes back as a discarded value, tested
  // next.
  const auto header = nlohmann::json::parse(*headerText, nullptr, false);
  if (header.is_discarded() || !header.is_object()) {
    return std::unexpected(malformed("could not JSON decode header"));
  }
  const auto payloadText = base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payloadText) return std::unexpected(malformed("could not base64 decode claim"));
  auto payload = nlohmann::json::parse(*payloadText, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) {
    return std::unexpected(malformed("could not JSON decode claim"));
  }
  // The header never selects the algorithm. The MAC below is HS256 in any case, and a token naming
  // another one, "none" included, stops here.
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    // For the message only: a missing "alg" shows as empty, a string as itself, another type as
    // its JSON text.
    const std::string named = alg == header.end() ? ""
                              : alg->is_string()  ? alg->get<std::string>()
                                                  : alg->dump();
    return std::unexpected(core::wrapWithMessage(
        ErrUnexpectedSigningMethod, "token is unverifiable: unexpected signing method: " + named));
  }
  const auto signature = base64URLDecode(token.substr(second + 1));
  // Computed over the received characters, not over re-encoded JSON, so key order and spacing in
  // the payload do not matter.
  const auto mac = hmacSHA256(key, token.substr(0, second));
  if (!mac) return std::unexpected(mac.error());
  // A signature that does not decode gets the same error as a wrong one.
  if (!signature ||
      !constantTimeEqual(
          *signature, std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()))) {
    return std::unexpected(core::Error("token signature is invalid"));
  }
  // No claim is examined here, not even an expiry; the caller receives them as signed.
  return payload;
}

}  // namespace havrel::crypto
