// The device cookie: proof that a browser has signed in to an account before. A successful
// sign-in leaves it behind; a later attempt on the same account that shows it is not held to the
// account's ceiling of failed sign-ins, so strangers who exhaust that ceiling from many addresses
// do not lock the owner out of a device the owner has used. The value binds the user id and the
// issue time under an HMAC-SHA256 key of the server's, so it cannot be made for another account
// or kept past its lifetime.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/time.h"

namespace havrel::api {

inline constexpr std::string_view kDeviceCookieName = "hv_device";
inline constexpr core::Duration kDeviceCookieLifetime = std::chrono::hours(24 * 180);
// The label the cookie's key is derived under from the server's secret key file, or else from
// the access-token secret.
inline constexpr std::string_view kDeviceCookieKeyLabel = "havrel device cookie v1";

// The cookie value for `userID` issued at `issuedAt` under `key`: "<unix seconds>.<hex MAC>.<id>".
// Empty when the MAC cannot be computed.
std::string signDeviceCookie(std::string_view key, std::string_view userID, core::Time issuedAt);

// Whether `value` was made by signDeviceCookie under `key` for `userID`, and is neither older than
// kDeviceCookieLifetime nor issued later than a minute past `now`. An empty key vouches for
// nothing.
bool deviceCookieVouches(std::string_view key, std::string_view value, std::string_view userID,
                         core::Time now);

}  // namespace havrel::api
