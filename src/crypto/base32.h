// Base32 with the standard alphabet of RFC 4648 (A-Z, 2-7), the form TOTP secrets travel in.
// Every function is stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace havrel::crypto {

extern const core::Error ErrInvalidBase32;  // "illegal base32 data"

// Padded with "=" to a multiple of 8 characters.
std::string base32Encode(std::span<const uint8_t> bytes);
// The same characters without the trailing "=".
std::string base32EncodeUnpadded(std::span<const uint8_t> bytes);

// Decodes padded, upper-case text. Fails with ErrInvalidBase32 when the length is not a multiple
// of 8, a character is outside the alphabet, or the padding is misplaced or of a length no
// encoder writes. Unused low bits of the last character are ignored, as most decoders do.
std::expected<std::vector<uint8_t>, core::Error> base32Decode(std::string_view text);

}  // namespace havrel::crypto
