// Base64 with the standard alphabet of RFC 4648 (A-Z, a-z, 0-9, "+", "/") and "=" padding, the
// form subscription bodies travel in. The URL-safe form of tokens is base64URLEncode (jwt.h).
// Stateless and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace havrel::crypto {

// Padded with "=" to a multiple of 4 characters.
std::string base64Encode(std::string_view bytes);

}  // namespace havrel::crypto
