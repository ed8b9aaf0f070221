/*
 * Hashes passwords with bcrypt and checks them against stored hashes. Hashing validates cost and
 * password, draws a random salt, has libxcrypt turn both into a setting string and runs crypt over
 * it. Comparing validates the stored hash, then runs the same crypt step with that hash as the
 * setting and compares the two strings. Both paths share the password check, so a password refused
 * by one is refused by the other.
 */
#include "crypto/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/random.h"

namespace havrel::crypto {
namespace {

// 7 characters of "$2b$cc$", 22 of salt and 31 of digest.
constexpr size_t kHashSize = 60;
constexpr size_t kSaltBytes = 16;
// Passed to libxcrypt through data(), so it has to stay a NUL-terminated literal.
constexpr std::string_view kHashPrefix = "$2b$";

std::expected<void, core::Error> checkPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) return std::unexpected(ErrPasswordTooLong);
  // crypt reads a C string and would stop at the first NUL.
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected(ErrPasswordContainsNul);
  }
  return {};
}

bool isHashAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2?$cc$" followed by 22 characters of salt and 31 of digest, all in bcrypt's own base64.
bool isWellFormedHash(std::string_view hash) {
  // The length comes first because the checks after it index fixed positions.
  if (hash.size() != kHashSize || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' ||
      hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  // Two digits can say 00 to 99, so the range still needs a test: "$2b$10$" gives 10, while
  // "$2b$32$" is refused.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return false;
  for (size_t i = 7; i < kHashSize; ++i) {
    if (!isHashAlphabet(hash[i])) return false;
  }
  return true;
}

// crypt_r over `setting`; std::nullopt when libxcrypt refuses it.
std::optional<std::string> runCrypt(const std::string& password, const std::string& setting) {
  // struct crypt_data is tens of kilobytes: too large for a thread's stack.
  auto data = std::make_unique<crypt_data>();
  // crypt_r reads variant, cost and salt from the front of `setting`, which is why a complete
  // stored hash works there as well.
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  // libxcrypt signals failure with a short string starting with '*' (or, configured so, null).
  if (out == nullptr || out[0] == '*') return std::nullopt;
  // `out` points into *data, which is freed on return, hence the copy.
  return std::string(out);
}

}  // namespace

const core::Error ErrMismatchedHashAndPassword(
    "hashedPassword is not the hash of the given password");
const core::Error ErrPasswordTooLong("password length exceeds 72 bytes");
const core::Error ErrPasswordContainsNul("password contains a NUL byte");
const core::Error ErrInvalidCost("bcrypt cost must be between 4 and 31");
const core::Error ErrMalformedHash("hashedPassword is not a bcrypt hash");
const core::Error ErrHashFailed("bcrypt hashing failed");

std::expected<std::string, core::Error> hashPassword(std::string_view password, int cost) {
  // Has to precede the cast to unsigned long below, where a negative cost would turn into a huge
  // one.
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return std::unexpected(ErrInvalidCost);
  if (auto ok = checkPassword(password); !ok) return std::unexpected(ok.error());

  std::array<uint8_t, kSaltBytes> salt;
  if (auto ok = core::randomBytes(salt); !ok) return std::unexpected(ok.error());
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting;
  if (crypt_gensalt_rn(kHashPrefix.data(), static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(salt.data()), static_cast<int>(salt.size()),
                       setting.data(), static_cast<int>(setting.size())) == nullptr) {
    return std::unexpected(ErrHashFailed);
  }

  auto hash = runCrypt(std::string(password), std::string(setting.data()));
  // Only a full-length "$2b$" string leaves this function, so a result of another shape is
  // reported here and not stored.
  if (!hash || hash->size() != kHashSize || !hash->starts_with(kHashPrefix)) {
    return std::unexpected(ErrHashFailed);
  }
  return *std::move(hash);
}

std::expected<void, core::Error> comparePassword(std::string_view hash, std::string_view password) {
  // Also keeps other crypt formats, which libxcrypt might accept as a setting, away from runCrypt.
  if (!isWellFormedHash(hash)) return std::unexpected(ErrMalformedHash);
  if (auto ok = checkPassword(password); !ok) return std::unexpected(ok.error());

  // The cost is the one inside the stored hash, so hashes made at different costs can be checked
  // side by side.
  auto computed = runCrypt(std::string(password), std::string(hash));
  if (!computed) return std::unexpected(ErrMalformedHash);
  // CRYPTO_memcmp reads hash.size() bytes from both sides, so the sizes must agree first.
  if (computed->size() != hash.size() ||
      CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) != 0) {
    return std::unexpected(ErrMismatchedHashAndPassword);
  }
  return {};
}

}  // namespace havrel::crypto
