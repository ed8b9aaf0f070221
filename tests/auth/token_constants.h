// What the token tests sign with and when: shared so the middleware's tests verify what the
// token service's tests issue.
#pragma once

#include <cstdint>

namespace havrel::auth {

// 2027-01-15T08:00:00Z.
inline constexpr int64_t kNow = 1'800'000'000;
inline constexpr const char* kAccessSecret = "access-secret-0123456789abcdef0123456789";

}  // namespace havrel::auth
