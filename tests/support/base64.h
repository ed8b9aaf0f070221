// Standard base64 (RFC 4648, "=" padding) decoding for tests, written apart from the encoder the
// server uses, so that a test of the encoder does not check it against itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace havrel::testing {

// The bytes `text` encodes; nothing when it is not padded base64 (a character outside the
// alphabet, a length that is not a multiple of four, or anything after the padding).
inline std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string out;
  uint32_t group = 0;
  int bits = 0;
  for (const char c : text.substr(0, text.size() - padding)) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    group = (group << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace havrel::testing
