#include "crypto/base64.h"

#include <cstdint>
#include <cstring>

namespace havrel::crypto {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two characters, so a group of three bytes takes two look-ups:
// subscription bodies of a few kilobytes are encoded on every fetch.
struct pairTable {
  char pairs[4096][2];
  constexpr pairTable() : pairs() {
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kBase64Alphabet[i >> 6];
      pairs[i][1] = kBase64Alphabet[i & 63];
    }
  }
};
constexpr pairTable kPairs;

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(o, kPairs.pairs[group >> 12], 2);
    std::memcpy(o + 2, kPairs.pairs[group & 4095], 2);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t group = uint32_t(in[i]) << 16;
    if (rest > 1) group |= uint32_t(in[i + 1]) << 8;
    o[0] = kBase64Alphabet[group >> 18];
    o[1] = kBase64Alphabet[(group >> 12) & 63];
    if (rest > 1) o[2] = kBase64Alphabet[(group >> 6) & 63];
  }
  return out;
}

}  // namespace havrel::crypto
