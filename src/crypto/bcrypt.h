// Password hashing with bcrypt through libxcrypt. Each call works on its own state, so hashing and
// comparing are safe from any number of threads at once; each takes time exponential in the cost.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace havrel::crypto {

inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;
// bcrypt reads no further than this; a longer password is refused rather than cut short.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// "hashedPassword is not the hash of the given password"
extern const core::Error ErrMismatchedHashAndPassword;
extern const core::Error ErrPasswordTooLong;      // "password length exceeds 72 bytes"
extern const core::Error ErrPasswordContainsNul;  // "password contains a NUL byte"
extern const core::Error ErrInvalidCost;          // "bcrypt cost must be between 4 and 31"
extern const core::Error ErrMalformedHash;        // "hashedPassword is not a bcrypt hash"
extern const core::Error ErrHashFailed;           // "bcrypt hashing failed"

// A "$2b$" hash of `password` with a fresh random salt: 60 characters. Errors: ErrInvalidCost,
// ErrPasswordTooLong, ErrPasswordContainsNul, core::ErrRandomSource, ErrHashFailed.
std::expected<std::string, core::Error> hashPassword(std::string_view password, int cost);

// Succeeds when `hash` (a "$2a$", "$2b$" or "$2y$" hash) is the hash of `password`. Errors, the
// hash checked before the password: ErrMalformedHash (also for an empty hash), ErrPasswordTooLong,
// ErrPasswordContainsNul, ErrMismatchedHashAndPassword.
std::expected<void, core::Error> comparePassword(std::string_view hash, std::string_view password);

}  // namespace havrel::crypto
