// Sealed secrets as a store reads them back: the input as the stored form of a TOTP secret (its
// prefix and base64url of nonce, ciphertext and tag), opened under a fixed key and associated
// data, and as a plaintext and associated data sealed and opened again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/jwt.h"
#include "crypto/secret_box.h"
#include "fuzz/check.h"

namespace {

using havrel::fuzz::printable;
namespace core = havrel::core;
namespace crypto = havrel::crypto;

const crypto::SecretBox& fixedBox() {
  static const crypto::SecretBox box = [] {
    std::array<uint8_t, crypto::kSecretKeySize> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(7 * i + 1);
    return crypto::SecretBox::create(key).value();
  }();
  return box;
}

// The input as a stored value: what parses has exactly one spelling, and nothing opens that was
// not sealed under the key (a forged tag is out of a fuzzer's reach), so every failure is the
// malformed or the rejected one, matching the parse.
void checkStored(std::string_view stored, const std::string& detail) {
  const auto parts = crypto::parseSealed(stored);
  if (parts) {
    FUZZ_CHECK(crypto::isSealed(stored), detail);
    std::string raw(parts->nonce.begin(), parts->nonce.end());
    raw += parts->ciphertext;
    raw.append(parts->tag.begin(), parts->tag.end());
    FUZZ_CHECK(std::string(crypto::kSealedPrefix) + crypto::base64URLEncode(raw) == stored, detail);
  }
  const auto opened = fixedBox().open(stored, "user-1");
  if (opened) {
    // Only a value sealed under the key for this user, such as a seed, opens; sealed again it
    // opens to the same text.
    const auto resealed = fixedBox().seal(*opened, "user-1");
    FUZZ_CHECK(resealed.has_value(), detail);
    FUZZ_CHECK(fixedBox().open(*resealed, "user-1") == *opened, detail);
    FUZZ_CHECK(!fixedBox().open(stored, "user-2").has_value(), detail);
    return;
  }
  FUZZ_CHECK(
      core::Is(opened.error(), parts ? crypto::ErrSealedRejected : crypto::ErrSealedMalformed),
      detail + "\nerror: " + opened.error().message());
}

// The input split at its first NUL into a plaintext and the data it is bound to.
void checkRoundTrip(std::string_view input, const std::string& detail) {
  const size_t cut = input.find('\0');
  const std::string_view plaintext = input.substr(0, cut);
  const std::string_view associated =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const auto sealed = fixedBox().seal(plaintext, associated);
  FUZZ_CHECK(sealed.has_value(), detail);
  FUZZ_CHECK(crypto::parseSealed(*sealed).has_value(), detail + "\nsealed: " + *sealed);
  const auto opened = fixedBox().open(*sealed, associated);
  FUZZ_CHECK(opened.has_value() && *opened == plaintext, detail + "\nsealed: " + *sealed);
  const auto elsewhere = fixedBox().open(*sealed, std::string(associated) + "x");
  FUZZ_CHECK(!elsewhere.has_value() && core::Is(elsewhere.error(), crypto::ErrSealedRejected),
             detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + printable(input);
  checkStored(input, detail);
  checkRoundTrip(input, detail);
  return 0;
}
