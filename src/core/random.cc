/*
 * Draws random bytes from OpenSSL and shapes them into bounded integers and hexadecimal tokens.
 * The other generators go through randomBytes and hand its error on to the caller, so no result is
 * ever built from a failed draw.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <array>
#include <limits>

namespace havrel::core {

const Error ErrRandomSource("random source failed");

std::expected<void, Error> randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  // RAND_bytes reports success only as 1; both 0 and -1 are failures.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(ErrRandomSource);
  }
  return {};
}

std::expected<uint32_t, Error> randomBelow(uint32_t bound) {
  // Values at or above the largest multiple of `bound` are drawn again, so every result is
  // equally likely.
  const uint32_t limit =
      std::numeric_limits<uint32_t>::max() - std::numeric_limits<uint32_t>::max() % bound;
  for (;;) {
    std::array<uint8_t, 4> bytes;
    if (auto ok = randomBytes(bytes); !ok) return std::unexpected(ok.error());
    const uint32_t v = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                       uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
    // limit is a multiple of bound, so each remainder occurs equally often. For bound 6 it is
    // 4294967292, and just the four values from there up are redrawn.
    if (v < limit) return v % bound;
  }
}

std::expected<std::string, Error> newRandomToken() {
  std::array<uint8_t, 32> bytes;
  if (auto ok = randomBytes(bytes); !ok) return std::unexpected(ok.error());
  return hexEncode(bytes);
}

std::string hexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace havrel::core
