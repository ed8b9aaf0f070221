// UUIDs: random (version 4) generation, parsing and the canonical text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace havrel::core {

extern const Error ErrInvalidUUID;  // "invalid UUID"

class Uuid {
 public:
  constexpr Uuid() = default;  // the nil UUID

  // A new random UUID (version 4, RFC 4122 variant).
  static std::expected<Uuid, Error> newV4();
  // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the same inside braces, with a "urn:uuid:"
  // prefix (in any case), or as 32 bare hexadecimal digits; hexadecimal digits in any case.
  static std::expected<Uuid, Error> parse(std::string_view text);

  // The 36-character lower-case form.
  std::string toString() const;
  bool isNil() const { return bytes_ == std::array<uint8_t, 16>{}; }
  int version() const { return bytes_[6] >> 4; }
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace havrel::core
