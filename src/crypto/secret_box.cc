/*
 * Turns a secret into printable text and back through OpenSSL's EVP calls. SecretBox::seal builds
 * one buffer of nonce, ciphertext and tag and encodes it behind the prefix; SecretBox::open has
 * parseSealed cut the stored text at the same offsets, then decrypts and checks the tag. Both need
 * the same key and the same associated text. The key copied in by create is the only state, and
 * sealing, opening and deriving only read it.
 */
#include "crypto/secret_box.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "core/random.h"
#include "crypto/digest.h"
#include "crypto/jwt.h"

namespace havrel::crypto {
namespace {

// Lets unique_ptr free the context on every return path, early errors included.
struct cipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipherContext = std::unique_ptr<EVP_CIPHER_CTX, cipherContextFree>;

// Fetched once, on the first call, and kept until the process ends. A failed fetch is kept as null
// too, so seal and open test the result before using it.
const EVP_CIPHER* aes256GCM() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// OpenSSL counts in int; no secret or associated text comes near that.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max() / 2); }

}  // namespace

const core::Error ErrSealedMalformed("sealed value is malformed");
const core::Error ErrSealedRejected("sealed value does not open with this key");
const core::Error ErrSecretKeySize("secret key must be 32 bytes");
const core::Error ErrSealFailed("sealing failed");

bool isSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

std::expected<SealedParts, core::Error> parseSealed(std::string_view stored) {
  if (!isSealed(stored)) return std::unexpected(ErrSealedMalformed);
  const auto raw = base64URLDecode(stored.substr(kSealedPrefix.size()));
  // 28 bytes is the least that can be split; exactly 28 is a sealed empty text. The check also
  // keeps the subtraction below from wrapping around.
  if (!raw || raw->size() < kSealNonceSize + kSealTagSize) {
    return std::unexpected(ErrSealedMalformed);
  }
  SealedParts parts;
  std::copy_n(raw->begin(), kSealNonceSize, parts.nonce.begin());
  // What lies between nonce and tag: 33 raw bytes leave 33 - 12 - 16 = 5 of ciphertext.
  parts.ciphertext = raw->substr(kSealNonceSize, raw->size() - kSealNonceSize - kSealTagSize);
  std::copy_n(raw->end() - kSealTagSize, kSealTagSize, parts.tag.begin());
  return parts;
}

std::expected<SecretBox, core::Error> SecretBox::create(std::span<const uint8_t> key) {
  // Must come before the copy, which would write past the 32-byte array if given a longer key.
  if (key.size() != kSecretKeySize) return std::unexpected(ErrSecretKeySize);
  SecretBox box;
  std::copy(key.begin(), key.end(), box.key_.begin());
  return box;
}

// A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not. Each copy of a
// box wipes its own key.
SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<std::string, core::Error> SecretBox::deriveKey(std::string_view label) const {
  auto derived = hmacSHA256(std::span<const uint8_t>(key_),
                            {reinterpret_cast<const uint8_t*>(label.data()), label.size()});
  if (!derived) return std::unexpected(derived.error());
  // Raw bytes, not text: the string may hold zero bytes, so use its size and never treat it as a C
  // string.
  return std::string(derived->begin(), derived->end());
}

std::expected<std::string, core::Error> SecretBox::seal(std::string_view plaintext,
                                                        std::string_view associated) const {
  // Keeps the casts to int below from cutting a length short.
  if (!fitsInt(plaintext.size()) || !fitsInt(associated.size())) {
    return std::unexpected(ErrSealFailed);
  }
  // Random 96-bit nonces: far fewer seals than the 2^32 after which a collision becomes likely
  // are ever made under one key.
  std::array<uint8_t, kSealNonceSize> nonce;
  if (auto ok = core::randomBytes(nonce); !ok) return std::unexpected(ok.error());
  // GCM ciphertext is as long as its plaintext, so the size is known up front: 5 bytes of text
  // need 12 + 5 + 16 = 33.
  std::string raw(kSealNonceSize + plaintext.size() + kSealTagSize, '\0');
  std::copy(nonce.begin(), nonce.end(), raw.begin());
  auto* out = reinterpret_cast<unsigned char*>(raw.data()) + kSealNonceSize;

  const cipherContext ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int finished = 0;
  // The order is fixed: key and nonce, associated text (a null output marks it as such),
  // plaintext, final, and only then can the tag be read. The second update overwrites `written`,
  // so the length check counts ciphertext alone.
  if (ctx == nullptr || aes256GCM() == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), aes256GCM(), key_.data(), nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytesOf(associated),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &written, bytesOf(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &finished) != 1 ||
      static_cast<size_t>(written + finished) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kSealTagSize),
                          out + plaintext.size()) != 1) {
    return std::unexpected(ErrSealFailed);
  }
  return std::string(kSealedPrefix) + base64URLEncode(raw);
}

std::expected<std::string, core::Error> SecretBox::open(std::string_view stored,
                                                        std::string_view associated) const {
  auto parts = parseSealed(stored);
  if (!parts) return std::unexpected(parts.error());
  if (!fitsInt(parts->ciphertext.size()) || !fitsInt(associated.size())) {
    return std::unexpected(ErrSealedRejected);
  }
  std::string plaintext(parts->ciphertext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  const cipherContext ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int finished = 0;
  // Mirrors the calls in seal, except that the expected tag must be set before the final call,
  // which compares it.
  const bool opened =
      ctx != nullptr && aes256GCM() != nullptr &&
      EVP_DecryptInit_ex2(ctx.get(), aes256GCM(), key_.data(), parts->nonce.data(), nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, bytesOf(associated),
                        static_cast<int>(associated.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &written, bytesOf(parts->ciphertext),
                        static_cast<int>(parts->ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kSealTagSize),
                          parts->tag.data()) == 1 &&
      // The tag is checked here; nothing decrypted is handed out before it passed.
      EVP_DecryptFinal_ex(ctx.get(), out + written, &finished) == 1;
  if (!opened) {
    // GCM writes out plaintext before the tag is verified, so on failure the buffer may already
    // hold decrypted bytes.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(ErrSealedRejected);
  }
  return plaintext;
}

}  // namespace havrel::crypto
