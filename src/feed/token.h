// Feed tokens: the secret part of a user's subscription link. A token is derived, not drawn and
// stored: HMAC-SHA256 under the server's feed key of the user's id and how often the link was
// replaced, so the link can be shown again at any time, every instance configured with the same
// key derives the same one, and the store keeps only a digest to find the user by. A copy of the
// database without the key therefore hands out no working link. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace havrel::feed {

// Characters of a token: base64url without padding of the 32 bytes of HMAC-SHA256.
inline constexpr size_t kTokenLength = 43;

// Refused in place of a token when the key is empty: a token would then follow from the user's
// id alone. The handler's key is empty only when no random one could be drawn.
extern const core::Error ErrNoFeedKey;

// The token of `userID` at `rotation` under `key`. ErrNoFeedKey for an empty key; other errors
// are OpenSSL's.
std::expected<std::string, core::Error> tokenFor(std::string_view key, std::string_view userID,
                                                 int64_t rotation);

// What ties the digests of tokens to `key` (HMAC-SHA256 of a label under it), computed once per
// key. ErrNoFeedKey for an empty key; other errors are OpenSSL's.
std::expected<std::string, core::Error> digestKeyFor(std::string_view key);

// What the store indexes a token under: hex SHA-256 (64 characters) of `digestKey` followed by the
// token. A token is checked by this one hash and a look-up: under another key its digest is
// another, so links of an earlier key find nothing. Errors are OpenSSL's.
std::expected<std::string, core::Error> digestOf(std::string_view digestKey,
                                                 std::string_view token);

// Whether `text` has a token's form (kTokenLength characters of the base64url alphabet), so that
// anything else is refused before the store is asked.
bool looksLikeToken(std::string_view text);

}  // namespace havrel::feed
