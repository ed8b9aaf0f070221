// SipHash-2-4: a keyed 64-bit hash for tables whose keys come from outside. Without the 128-bit
// key nobody can tell which keys land in one bucket, so nobody can pick keys that crowd one.
// Stateless and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace havrel::core {

using SipKey = std::array<uint64_t, 2>;

uint64_t sipHash24(const SipKey& key, std::string_view data);

// A key drawn from the system's random source.
SipKey randomSipKey();

}  // namespace havrel::core
