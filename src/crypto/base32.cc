/*
 * Converts bytes to Base32 text and back, five bits per character. The encoder streams bits
 * through a small buffer, and the padded form only appends "=" to the unpadded one. The decoder
 * works on whole blocks of 8 characters, each a 40-bit number of which the padding decides how
 * many bytes count.
 */
#include "crypto/base32.h"

#include <array>

namespace havrel::crypto {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The value of each character, or -1 outside the alphabet.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  // 0 is the value of "A", so unknown characters need a different mark.
  values.fill(-1);
  for (int i = 0; i < 32; ++i) {
    values[static_cast<uint8_t>(kBase32Alphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}();

// Bytes carried by a final block with this many "=": 1, 2, 3 or 4 bytes leave 6, 4, 3 or 1
// characters of padding; every other count is impossible.
int bytesForPadding(size_t padding) {
  switch (padding) {
    case 0:
      return 5;
    case 1:
      return 4;
    case 3:
      return 3;
    case 4:
      return 2;
    case 6:
      return 1;
    default:
      return -1;
  }
}

}  // namespace

const core::Error ErrInvalidBase32("illegal base32 data");

std::string base32EncodeUnpadded(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // At most 4 bits wait here, so 12 are needed; older ones shift out harmlessly.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(buffer >> bits) & 0x1F];
    }
  }
  // The last bits are filled with zeros on the right: 0xFF gives "7", then 111 becomes 11100,
  // which is "4".
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

std::string base32Encode(std::span<const uint8_t> bytes) {
  std::string out = base32EncodeUnpadded(bytes);
  // The outer % 8 keeps a complete block from gaining eight "=".
  out.append((8 - out.size() % 8) % 8, '=');
  return out;
}

std::expected<std::vector<uint8_t>, core::Error> base32Decode(std::string_view text) {
  // Empty text passes and decodes to no bytes.
  if (text.size() % 8 != 0) return std::unexpected(ErrInvalidBase32);
  std::vector<uint8_t> out;
  out.reserve(text.size() / 8 * 5);
  for (size_t block = 0; block < text.size(); block += 8) {
    const std::string_view chunk = text.substr(block, 8);
    size_t data = chunk.find('=');
    if (data == std::string_view::npos) data = 8;
    if (chunk.find_first_not_of('=', data) != std::string_view::npos) {
      return std::unexpected(ErrInvalidBase32);
    }
    const int count = bytesForPadding(8 - data);
    // Only the last block may be padded.
    if (count < 0 || (count < 5 && block + 8 != text.size())) {
      return std::unexpected(ErrInvalidBase32);
    }
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
      // Padding counts as zero bits, so the value is 40 bits wide for each block and the shifts
      // below stay fixed: "74======" yields the single byte 0xFF from bits 39 to 32.
      int v = 0;
      if (i < data) {
        v = kValues[static_cast<uint8_t>(chunk[i])];
        if (v < 0) return std::unexpected(ErrInvalidBase32);
      }
      value = (value << 5) | static_cast<uint64_t>(v);
    }
    for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (32 - 8 * i)));
  }
  return out;
}

}  // namespace havrel::crypto
