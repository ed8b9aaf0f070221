/*
 * Computes SHA-1, SHA-256 and HMAC through OpenSSL and compares secrets. The public overloads are
 * thin: each picks an algorithm and its size and calls one of two templates, which report an
 * OpenSSL failure or an unexpected output length as ErrDigestFailed. The fetched digest methods
 * are the only state shared between calls; they are set once and then only read.
 */
#include "crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace havrel::crypto {
namespace {

// The algorithm looked up once: a look-up by name on every call costs more than hashing a token.
// Kept for the life of the process.
const EVP_MD* sha1Method() {
  // C++ runs this initialiser once, even when threads race to the first call. A null from a failed
  // fetch is kept too, and digest() then reports the error on each call.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

const EVP_MD* sha256Method() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

template <size_t N>
std::expected<std::array<uint8_t, N>, core::Error> digest(const EVP_MD* md, const void* data,
                                                          size_t size) {
  // Left uninitialised, so it may be returned only after OpenSSL has written all N bytes.
  std::array<uint8_t, N> out;
  unsigned int written = 0;
  // The null test must come first. Comparing `written` with N catches a method paired with the
  // wrong size.
  if (md == nullptr || EVP_Digest(data, size, out.data(), &written, md, nullptr) != 1 ||
      written != N) {
    return std::unexpected(ErrDigestFailed);
  }
  return out;
}

}  // namespace

const core::Error ErrDigestFailed("digest computation failed");

std::expected<SHA1Digest, core::Error> sha1(std::span<const uint8_t> data) {
  return digest<kSHA1Size>(sha1Method(), data.data(), data.size());
}

std::expected<SHA1Digest, core::Error> sha1(std::string_view data) {
  return digest<kSHA1Size>(sha1Method(), data.data(), data.size());
}

std::expected<SHA256Digest, core::Error> sha256(std::span<const uint8_t> data) {
  return digest<kSHA256Size>(sha256Method(), data.data(), data.size());
}

std::expected<SHA256Digest, core::Error> sha256(std::string_view data) {
  return digest<kSHA256Size>(sha256Method(), data.data(), data.size());
}

namespace {

// N must be the output size of the named digest; otherwise the length check below fails the call.
template <size_t N>
std::expected<std::array<uint8_t, N>, core::Error> hmac(const char* digestName,
                                                        std::span<const uint8_t> key,
                                                        std::span<const uint8_t> message) {
  std::array<uint8_t, N> out;
  size_t written = 0;
  // EVP_Q_mac fails when an empty key and an empty message both come as null pointers, though
  // HMAC is defined for them; point empty inputs at a real byte.
  static constexpr uint8_t kNoBytes = 0;
  // The size passed along remains 0, so this byte never enters the MAC.
  const uint8_t* keyData = key.empty() ? &kNoBytes : key.data();
  const uint8_t* messageData = message.empty() ? &kNoBytes : message.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digestName, nullptr, keyData, key.size(), messageData,
                message.size(), out.data(), out.size(), &written) == nullptr ||
      written != out.size()) {
    return std::unexpected(ErrDigestFailed);
  }
  return out;
}

}  // namespace

std::expected<SHA1Digest, core::Error> hmacSHA1(std::span<const uint8_t> key,
                                                std::span<const uint8_t> message) {
  return hmac<kSHA1Size>("SHA1", key, message);
}

std::expected<SHA256Digest, core::Error> hmacSHA256(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> message) {
  return hmac<kSHA256Size>("SHA256", key, message);
}

std::expected<SHA256Digest, core::Error> hmacSHA256(std::string_view key,
                                                    std::string_view message) {
  // Reinterprets the same memory without copying; the spans are used only during this call.
  const auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  return hmacSHA256(bytes(key), bytes(message));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Needed for memory bounds as well: CRYPTO_memcmp reads a.size() bytes from both.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Digests are 32 bytes whatever the input, so texts of different lengths go through the same
// comparison. If either digest fails the answer is false, so an error never counts as a match.
bool secretsEqual(std::string_view a, std::string_view b) {
  const auto da = sha256(a);
  const auto db = sha256(b);
  return da && db && CRYPTO_memcmp(da->data(), db->data(), da->size()) == 0;
}

}  // namespace havrel::crypto
