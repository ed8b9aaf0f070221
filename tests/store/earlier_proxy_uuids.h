// Proxy UUIDs as earlier releases stored them, in every form they were written in, for the tests
// that bring an earlier database up to date.
#pragma once

#include <gtest/gtest.h>

#include "core/context.h"
#include "store/store.h"

namespace havrel::store {

struct earlierProxyUUID {
  const char* name;   // of the user who holds it
  const char* proxy;  // as stored
};
inline constexpr earlierProxyUUID kEarlierProxyUUIDs[] = {
    {"hyphened", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
    {"plain hex", "7C9E6679742540DE944BE07FC1F90AE7"},
    {"braced", "{16fd2706-8baf-433b-82eb-8c7fada847da}"},
    {"urn", "urn:uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d"},
    {"not a uuid", "Node-Key"},
};

// Stores a user for each of kEarlierProxyUUIDs, as the current release would.
inline void createEarlierProxyUUIDUsers(Store& store, const core::Context& ctx) {
  for (const auto& u : kEarlierProxyUUIDs) {
    User user;
    user.Name = u.name;
    user.ProxyUUID = u.proxy;
    ASSERT_TRUE(store.CreateUser(ctx, user).has_value()) << u.name;
  }
}

}  // namespace havrel::store
