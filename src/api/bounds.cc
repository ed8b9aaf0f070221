/*
 * Works out the key pending records are counted under and the option that sets a handler's bounds;
 * both fall back instead of failing, on the address as given or on the default bound.
 */
#include "api/bounds.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "api/handler.h"

namespace havrel::api {

std::string pendingClientKey(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(address).c_str(), bytes.data()) != 1) {
    return std::string(address);
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  // An IPv4 client of a dual-stack listener is its IPv4 address, not the network ::/64 every
  // such client would share.
  if (std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
      bytes[10] == 0xff && bytes[11] == 0xff) {
    // Bytes 12 to 15 hold the IPv4 address, written here in dotted form.
    if (inet_ntop(AF_INET, bytes.data() + 12, text.data(), text.size()) == nullptr) {
      return std::string(address);
    }
    return std::string(text.data());
  }
  // Clears the lower 64 bits, so all addresses of one network give the same key: ::1 becomes
  // ::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  if (inet_ntop(AF_INET6, bytes.data(), text.data(), text.size()) == nullptr) {
    return std::string(address);
  }
  return std::string(text.data()) + "/64";
}

Option WithBounds(Bounds bounds) {
  return [bounds](handler& h) {
    const Bounds defaults;
    // Zero means "use the default", not "no limit": a pendingPerUser of 0 becomes 5, while 1 stays
    // 1.
    const auto pick = [](size_t given, size_t fallback) { return given > 0 ? given : fallback; };
    h.bounds = Bounds{
        .pendingPerUser = pick(bounds.pendingPerUser, defaults.pendingPerUser),
        .pendingPerClient = pick(bounds.pendingPerClient, defaults.pendingPerClient),
        .subscriptionsPerUser = pick(bounds.subscriptionsPerUser, defaults.subscriptionsPerUser),
        .subscriptionTextBytes = pick(bounds.subscriptionTextBytes, defaults.subscriptionTextBytes),
        .subscriptionMetaBytes = pick(bounds.subscriptionMetaBytes, defaults.subscriptionMetaBytes),
        .sessionsPerUser = pick(bounds.sessionsPerUser, defaults.sessionsPerUser)};
  };
}

}  // namespace havrel::api
