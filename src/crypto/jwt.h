// JSON Web Tokens in compact form, signed with HMAC-SHA256 (HS256) and nothing else: a token whose
// header names another algorithm, "none" included, is refused. Base64url without padding
// throughout. The claims are the caller's business; only the signature and the header are checked
// here.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace havrel::crypto {

// Base64url without padding (RFC 4648 section 5).
std::string base64URLEncode(std::string_view bytes);
// Nothing for padding, characters outside the alphabet, an impossible length or non-zero unused
// bits.
std::optional<std::string> base64URLDecode(std::string_view text);

// The header every token of ours carries, members in this order.
inline constexpr std::string_view kJWTHeaderHS256 = R"({"alg":"HS256","typ":"JWT"})";

// header.payload.signature, each part base64url; the signature is HMAC-SHA256 of the first two
// parts, joined by ".", under `key`.
std::expected<std::string, core::Error> signHS256(std::string_view payloadJSON,
                                                  std::string_view key);

// The payload (a JSON object) of a token whose signature under `key` is right, compared in
// constant time. Errors, in the order checked: "token is malformed: <what>", "token is
// unverifiable: unexpected signing method: <alg>" (wrapping ErrUnexpectedSigningMethod), "token
// signature is invalid".
std::expected<nlohmann::json, core::Error> verifyHS256(std::string_view token,
                                                       std::string_view key);

extern const core::Error ErrUnexpectedSigningMethod;  // "unexpected signing method"

}  // namespace havrel::crypto
