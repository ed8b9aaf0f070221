// What the fuzz targets share: a check that stops the run with a message when an invariant breaks
// (libFuzzer then saves the input as a crash artifact), and the byte helpers they split inputs
// with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace havrel::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition,
                              std::string_view detail) {
  std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n", file, line, condition);
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Text safe to print whatever bytes it holds: printable ASCII as is, the rest as \xNN.
inline std::string printable(std::string_view bytes, size_t limit = 300) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

// `text` cut at every `separator`; always at least one (possibly empty) field.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

}  // namespace havrel::fuzz

// Aborts with the condition and `detail` (a std::string_view-convertible text) when `condition`
// is false. Unlike assert() it is never compiled out.
#define FUZZ_CHECK(condition, detail)                                                 \
  do {                                                                                \
    if (!(condition)) ::havrel::fuzz::fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)
