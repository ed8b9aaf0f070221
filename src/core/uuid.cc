/*
 * Generates random UUIDs, reads the accepted spellings and writes the canonical one. Parsing first
 * strips a URN prefix or braces, so that one loop can read both the dashed and the bare form. Its
 * errors quote the text as the caller passed it, wrapper included.
 */
#include "core/uuid.h"

#include <strings.h>

#include "core/random.h"

namespace havrel::core {

const Error ErrInvalidUUID("invalid UUID");

namespace {

Error invalid(std::string_view text) {
  return wrapWithMessage(ErrInvalidUUID, "invalid UUID \"" + std::string(text) + "\"");
}

}  // namespace

std::expected<Uuid, Error> Uuid::newV4() {
  Uuid u;
  if (auto ok = randomBytes(u.bytes_); !ok) return std::unexpected(ok.error());
  // Byte 6 gets the version in its high nibble and byte 8 the variant in its top two bits: 0xFF
  // becomes 0x4F and 0xBF.
  u.bytes_[6] = (u.bytes_[6] & 0x0F) | 0x40;
  u.bytes_[8] = (u.bytes_[8] & 0x3F) | 0x80;
  return u;
}

std::expected<Uuid, Error> Uuid::parse(std::string_view text) {
  std::string_view s = text;
  constexpr std::string_view kUrn = "urn:uuid:";
  // Testing the length first keeps strncasecmp inside the view, which need not end in NUL.
  if (s.size() == 36 + kUrn.size() && strncasecmp(s.data(), kUrn.data(), kUrn.size()) == 0) {
    s.remove_prefix(kUrn.size());
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  const bool dashed = s.size() == 36;
  if (!dashed && s.size() != 32) return std::unexpected(invalid(text));
  if (dashed && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) {
    return std::unexpected(invalid(text));
  }
  Uuid u;
  size_t pos = 0;
  for (auto& byte : u.bytes_) {
    // `pos` counts characters: after four bytes it is 8, on a dash already checked above.
    if (dashed && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    const int hi = hexDigitValue(s[pos]), lo = hexDigitValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(invalid(text));
    byte = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

std::string Uuid::toString() const {
  const std::string hex = hexEncode(bytes_);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace havrel::core
