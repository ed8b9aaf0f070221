/*
 * Derives subscription tokens and the digests they are found by, keeping nothing between calls.
 * tokenFor makes the token from the feed key; digestKeyFor makes a second key from that same feed
 * key, and digestOf needs its result to hash a token. looksLikeToken checks form alone.
 */
#include "feed/token.h"

#include <array>

#include "crypto/digest.h"
#include "crypto/jwt.h"

namespace havrel::feed {
namespace {

// Separates the inputs, so that no pair of user id and rotation reads as another pair.
constexpr std::string_view kTokenLabel = "havrel-feed-token";
// Holds no NUL, while a token's message has one right after its label, so the two uses of the key
// never authenticate the same bytes.
constexpr std::string_view kDigestLabel = "havrel-feed-digest";

bool isBase64URL(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '_';
}

}  // namespace

const core::Error ErrNoFeedKey("no key for feed tokens");

std::expected<std::string, core::Error> tokenFor(std::string_view key, std::string_view userID,
                                                 int64_t rotation) {
  if (key.empty()) return std::unexpected(ErrNoFeedKey);
  std::string message(kTokenLabel);
  message += '\0';
  // Rotation 1 of id "23" and rotation 12 of id "3" would both read "123" without the NULs around
  // the number.
  message += std::to_string(rotation);
  message += '\0';
  message += userID;
  const auto mac = crypto::hmacSHA256(key, message);
  if (!mac) return std::unexpected(mac.error());
  return crypto::base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
}

std::expected<std::string, core::Error> digestKeyFor(std::string_view key) {
  if (key.empty()) return std::unexpected(ErrNoFeedKey);
  const auto mac = crypto::hmacSHA256(key, kDigestLabel);
  if (!mac) return std::unexpected(mac.error());
  return std::string(reinterpret_cast<const char*>(mac->data()), mac->size());
}

std::expected<std::string, core::Error> digestOf(std::string_view digestKey,
                                                 std::string_view token) {
  std::string keyed;
  keyed.reserve(digestKey.size() + token.size());
  // Needs no separator, as a key from digestKeyFor is always 32 bytes.
  keyed.append(digestKey).append(token);
  const auto digest = crypto::sha256(keyed);
  if (!digest) return std::unexpected(digest.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * digest->size(), '0');
  for (size_t i = 0; i < digest->size(); ++i) {
    // High half first: byte 0xaf becomes "af".
    out[2 * i] = kHex[(*digest)[i] >> 4];
    out[2 * i + 1] = kHex[(*digest)[i] & 0xf];
  }
  return out;
}

bool looksLikeToken(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (const char ch : text) {
    if (!isBase64URL(ch)) return false;
  }
  return true;
}

}  // namespace havrel::feed
