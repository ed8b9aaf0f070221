// SHA-1, SHA-256 and HMAC-SHA1 over OpenSSL, and equality that takes the same time wherever two
// secrets differ. Every function is stateless and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/error.h"

namespace havrel::crypto {

inline constexpr size_t kSHA1Size = 20;
inline constexpr size_t kSHA256Size = 32;

using SHA1Digest = std::array<uint8_t, kSHA1Size>;
using SHA256Digest = std::array<uint8_t, kSHA256Size>;

extern const core::Error ErrDigestFailed;  // "digest computation failed"

// The failures are OpenSSL's own (a provider that cannot be loaded); the inputs are never refused.
std::expected<SHA1Digest, core::Error> sha1(std::span<const uint8_t> data);
std::expected<SHA1Digest, core::Error> sha1(std::string_view data);
std::expected<SHA256Digest, core::Error> sha256(std::span<const uint8_t> data);
std::expected<SHA256Digest, core::Error> sha256(std::string_view data);
// HMAC-SHA1 of `message` under `key`; either may be empty.
std::expected<SHA1Digest, core::Error> hmacSHA1(std::span<const uint8_t> key,
                                                std::span<const uint8_t> message);

// HMAC-SHA256 of `message` under `key`; either may be empty.
std::expected<SHA256Digest, core::Error> hmacSHA256(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> message);
std::expected<SHA256Digest, core::Error> hmacSHA256(std::string_view key, std::string_view message);

// True when both texts are byte for byte equal. Unequal lengths answer at once (a length is no
// secret here); equal lengths are compared with CRYPTO_memcmp.
bool constantTimeEqual(std::string_view a, std::string_view b);
// True when both texts are equal, compared through their SHA-256 digests so that the time taken
// reveals neither the content nor the length of either. For secrets a caller presents.
bool secretsEqual(std::string_view a, std::string_view b);

}  // namespace havrel::crypto
