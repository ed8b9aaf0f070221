/*
 * Computes the SipHash-2-4 of a byte string and makes keys for it. sipHash24 mixes the input into
 * a SipState eight bytes at a time, then the tail with the length, then runs the final rounds.
 * Hashes compare only under the same key, so a table must keep the one it started with.
 */
#include "core/siphash.h"

#include <bit>
#include <cstring>
#include <random>

#include "core/log.h"
#include "core/random.h"

namespace havrel::core {
namespace {

// Built byte by byte, so the result does not depend on the machine's byte order or on alignment.
uint64_t loadLittle64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t sipHash24(const SipKey& key, std::string_view data) {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
             key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb(loadLittle64(p + i));
  // The low byte of the length goes on top and the 0 to 7 leftover bytes below it. For 11 bytes, 8
  // are absorbed above and 3 land in bits 0 to 23 here.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t i = 0; i < n % 8; ++i) last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey randomSipKey() {
  uint8_t bytes[16];
  SipKey key{};
  if (auto ok = randomBytes(bytes); ok) {
    std::memcpy(key.data(), bytes, sizeof bytes);
    return key;
  }
  // The library's own source failed; the standard one still gives a key no client can know.
  log::warn("no random bytes from OpenSSL for a hash key; using std::random_device");
  std::random_device device;
  // Each call to the device yields 32 bits, so a word takes two.
  for (uint64_t& word : key) word = (static_cast<uint64_t>(device()) << 32) | device();
  return key;
}

}  // namespace havrel::core
