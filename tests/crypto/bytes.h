// Text as the bytes the digest and encoding functions take.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace havrel::crypto {

inline std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace havrel::crypto
