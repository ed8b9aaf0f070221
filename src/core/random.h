// Cryptographically secure randomness from OpenSSL's generator.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/error.h"

namespace havrel::core {

extern const Error ErrRandomSource;  // "random source failed"

// Fills `out` with random bytes.
std::expected<void, Error> randomBytes(std::span<uint8_t> out);
// A uniformly distributed integer in [0, bound), without modulo bias. `bound` must be positive.
std::expected<uint32_t, Error> randomBelow(uint32_t bound);
// 32 random bytes as 64 lower-case hexadecimal characters: the form of session, MFA and
// password-reset tokens.
std::expected<std::string, Error> newRandomToken();

// Lower-case hexadecimal, two characters a byte, high nibble first.
std::string hexEncode(std::span<const uint8_t> bytes);
// The value of one hexadecimal digit in either case, or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace havrel::core
