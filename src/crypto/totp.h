// Time-based one-time passwords (RFC 6238 over RFC 4226, HMAC-SHA1): secrets, key URIs for
// authenticator apps, code generation and validation. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace havrel::crypto {

// The one set of parameters used everywhere: generation, validation and the key URI.
inline constexpr int kTOTPPeriodSeconds = 30;
inline constexpr int kTOTPDigits = 6;
// Steps accepted on either side of the current one.
inline constexpr int kTOTPSkew = 1;
inline constexpr size_t kTOTPSecretBytes = 20;
inline constexpr std::string_view kTOTPAlgorithm = "SHA1";

extern const core::Error ErrInvalidTOTPCode;     // "totp code must be 6 characters long"
extern const core::Error ErrInvalidTOTPSecret;   // "totp secret is not valid base32"
extern const core::Error ErrTOTPTimeOutOfRange;  // "totp time is before the unix epoch"
extern const core::Error ErrEmptyTOTPIssuer;     // "totp issuer must not be empty"
extern const core::Error ErrEmptyTOTPAccount;    // "totp account label must not be empty"

struct TOTPKey {
  std::string secret;  // base32, unpadded: 32 characters
  std::string url;     // the otpauth:// key URI
};

// A key for `issuer` and `account` (neither may be empty) with a secret of kTOTPSecretBytes
// random bytes. Errors: ErrEmptyTOTPIssuer, ErrEmptyTOTPAccount, core::ErrRandomSource.
std::expected<TOTPKey, core::Error> generateTOTPKey(std::string_view issuer,
                                                    std::string_view account);

// "otpauth://totp/ISSUER:ACCOUNT?algorithm=SHA1&digits=6&issuer=ISSUER&period=30&secret=SECRET".
// Every byte outside RFC 3986's unreserved set (A-Z a-z 0-9 - . _ ~) is percent-encoded as %XX
// (upper-case hex, UTF-8 bytes one by one, a space as %20), except '@' in the label and the one
// ':' that separates issuer from account; a ':' inside either is %3A, so the label splits
// unambiguously.
std::string totpKeyURI(std::string_view issuer, std::string_view account, std::string_view secret);

// The 6-digit code of `secret` for the step that holds `t`. The secret is normalised as in
// validateTOTP. Errors: ErrInvalidTOTPSecret, ErrTOTPTimeOutOfRange, crypto::ErrDigestFailed.
std::expected<std::string, core::Error> generateTOTPCode(std::string_view secret, core::Time t);

// Whether `code` is the code of `secret` for the step holding `t`, the next step or the previous
// one (tried in that order, each compared in constant time). The code is trimmed and must then be
// 6 characters long; the secret is trimmed, padded with '=' to a multiple of 8, upper-cased and
// decoded, and must not be empty. A 6-character code that does not match, digits or not, gives
// false. Errors: ErrInvalidTOTPCode, ErrInvalidTOTPSecret, ErrTOTPTimeOutOfRange,
// crypto::ErrDigestFailed.
std::expected<bool, core::Error> validateTOTP(std::string_view code, std::string_view secret,
                                              core::Time t);

// The time step (Unix seconds / kTOTPPeriodSeconds) whose code `code` is, tried as validateTOTP
// tries them but only among steps after `after`: a code of a step at or before it was accepted
// already, or is older than one that was, and never counts again. Nothing for a mismatch. Errors
// as validateTOTP's.
std::expected<std::optional<int64_t>, core::Error> matchTOTPStep(std::string_view code,
                                                                 std::string_view secret,
                                                                 core::Time t, int64_t after);

// The account label used when a caller names none: "user-" and 10 lower-case base32 characters
// of the SHA-1 of the trimmed user ID, so it is stable per user; without an ID, "<issuer>
// account"; without an issuer either, "account". Errors: crypto::ErrDigestFailed.
std::expected<std::string, core::Error> deriveDefaultAccountLabel(std::string_view userID,
                                                                  std::string_view issuer);

}  // namespace havrel::crypto
