// How a reader of the log gets a field's value back from a line: the log tests and the stored-text
// fuzz target check that every value reads back to exactly what was logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace havrel::testing {

// The value a reader gets back from `text`, the part of a line after "k=": quotes removed and
// escapes (\\ \" \n \r \t, \xHH a byte, \uHHHH and \UHHHHHHHH a non-ASCII character) undone;
// nothing when the text is not one well-formed value.
inline std::optional<std::string> readLoggedValue(std::string_view text) {
  if (!text.starts_with('"')) return std::string(text);
  if (text.size() < 2 || !text.ends_with('"')) return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') return std::nullopt;  // a quote must come escaped
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    const char kind = text[i];
    const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0) {
      const std::string_view from = "\\\"nrt", to = "\\\"\n\r\t";
      const size_t at = from.find(kind);
      if (at == std::string_view::npos) return std::nullopt;
      out += to[at];
      continue;
    }
    if (text.size() - (i + 1) < digits) return std::nullopt;
    uint32_t value = 0;
    for (size_t k = 1; k <= digits; ++k) {
      const size_t v = std::string_view("0123456789abcdef").find(text[i + k]);
      if (v == std::string_view::npos) return std::nullopt;
      value = value << 4 | static_cast<uint32_t>(v);
    }
    i += digits;
    if (kind == 'x') {
      out += static_cast<char>(value);
      continue;
    }
    // A character, back in UTF-8; ASCII is never written this way.
    if (value < 0x80) return std::nullopt;
    if (value < 0x800) {
      out += static_cast<char>(0xC0 | value >> 6);
    } else {
      if (value < 0x10000) {
        out += static_cast<char>(0xE0 | value >> 12);
      } else {
        out += static_cast<char>(0xF0 | value >> 18);
        out += static_cast<char>(0x80 | (value >> 12 & 0x3F));
      }
      out += static_cast<char>(0x80 | (value >> 6 & 0x3F));
    }
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
  return out;
}

}  // namespace havrel::testing
