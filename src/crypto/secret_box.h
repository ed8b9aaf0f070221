// Secrets kept at rest (TOTP secrets, pending records) sealed with AES-256-GCM under one 32-byte
// key, so a copy of a database or a backup gives none of them away. A SecretBox holds the key and
// is safe to share between threads: every call is independent and draws its own nonce.
//
// The stored form is "enc1:" followed by base64url without padding of nonce (12 bytes) |
// ciphertext | tag (16 bytes). The associated data a caller names (a user ID, say) is
// authenticated but not stored: a sealed value copied to another record does not open there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace havrel::crypto {

inline constexpr size_t kSecretKeySize = 32;
inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;
inline constexpr std::string_view kSealedPrefix = "enc1:";

extern const core::Error ErrSealedMalformed;  // "sealed value is malformed"
extern const core::Error ErrSealedRejected;   // "sealed value does not open with this key"
extern const core::Error ErrSecretKeySize;    // "secret key must be 32 bytes"
extern const core::Error ErrSealFailed;       // "sealing failed"

// Whether `stored` is in the sealed form (by its prefix; it may still fail to open).
bool isSealed(std::string_view stored);

// The parts of a sealed value, without opening it. ErrSealedMalformed for anything that is not
// the prefix and base64url of at least a nonce and a tag.
struct SealedParts {
  std::array<uint8_t, kSealNonceSize> nonce{};
  std::string ciphertext;
  std::array<uint8_t, kSealTagSize> tag{};
};
std::expected<SealedParts, core::Error> parseSealed(std::string_view stored);

class SecretBox {
 public:
  // ErrSecretKeySize unless `key` is exactly kSecretKeySize bytes.
  static std::expected<SecretBox, core::Error> create(std::span<const uint8_t> key);
  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;
  ~SecretBox();

  // `plaintext` sealed under a fresh random nonce, bound to `associated`. Errors:
  // core::ErrRandomSource, ErrSealFailed.
  std::expected<std::string, core::Error> seal(std::string_view plaintext,
                                               std::string_view associated) const;
  // The plaintext of `stored`. ErrSealedMalformed when it is not in the sealed form,
  // ErrSealedRejected when it does not open with this key and `associated` (another key, another
  // record, a changed byte).
  std::expected<std::string, core::Error> open(std::string_view stored,
                                               std::string_view associated) const;
  // A key for another purpose, named by `label`: HMAC-SHA256 of the label under this key, so
  // every instance given the same key file derives the same one and the sealing key itself is
  // used for nothing else.
  std::expected<std::string, core::Error> deriveKey(std::string_view label) const;

 private:
  SecretBox() = default;
  std::array<uint8_t, kSecretKeySize> key_{};
};

}  // namespace havrel::crypto
