// The subscription feed: one secret URL per user (/sub/<token>) that proxy client apps fetch
// without a session and refresh on their own, answering the user's node list in the format the
// app imports, with the headers the apps read (expiry, refresh interval, title). The token is
// derived from the user's id and rotation count under the feed key (feed/token.h); the store finds
// the user by the token's digest. Also the QR codes of the feed URL and of the node links.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace havrel::api {

// What a feed reply tells the client app about the profile.
struct FeedSettings {
  // The profile's name in the apps (sent base64-encoded, so any text is fine).
  std::string title = "Havrel";
  // Hours between the apps' automatic refreshes.
  int64_t updateIntervalHours = 12;
};

// The path the feed is served under; what follows it is the token, which logs never show.
inline constexpr std::string_view kFeedPathPrefix = "/sub/";
// The label the feed key is derived under, from the server's secret key or the token secret.
inline constexpr std::string_view kFeedKeyLabel = "havrel feed token key v1";

}  // namespace havrel::api
