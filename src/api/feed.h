// The subscription feed: one secret URL per user (/sub/<token>) that proxy client apps fetch
// without a session and refresh on their own, answering the user's node list in the format the
// app imports, with the headers the apps read (expiry, refresh interval, title). The token is
// derived from the user's id and rotation count under the feed key (feed/token.h); the store finds
// the user by the token's digest. Also the QR codes of the feed URL and of the node links.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

struct nodeListTemplate;

// Feed bodies rendered lately, so that an app's refreshes do not render the same body again. An
// entry serves only while the node list it was made from is the current one and the user's proxy
// UUID is the same; whether the account may have links at all is decided before it is asked.
// Holds at most kMaxBytes of bodies and starts over empty when more would not fit.
class feedReplyCache {
 public:
  static constexpr size_t kMaxBytes = 8 << 20;

  struct entry {
    std::shared_ptr<const nodeListTemplate> list;
    std::string proxyUUID;
    std::string body;
    std::vector<std::string> omitted;
  };

  std::shared_ptr<const entry> find(const std::string& key,
                                    const std::shared_ptr<const nodeListTemplate>& list,
                                    std::string_view proxyUUID) const;
  void put(std::string key, std::shared_ptr<const entry> value);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const entry>> entries_;
  size_t bytes_ = 0;
};

}  // namespace havrel::api
