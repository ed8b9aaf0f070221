/*
 * Signs one cookie and checks that deviceCookieVouches accepts it only with the account, key and
 * time it was signed for. A table then sets single inputs off from that good cookie: the clock,
 * the account, the key or the text of the value. The value has three parts joined by dots: the
 * issue time in Unix seconds, the MAC and the account id.
 */
#include "api/device_cookie.h"

#include <gtest/gtest.h>

#include <string>

namespace havrel::api {
namespace {

using namespace std::chrono_literals;

// What a device cookie vouches for: one account, under one key, within its lifetime; any other
// value, however close, vouches for nothing.
TEST(DeviceCookieTest, VouchesOnlyForItsAccountUnderItsKeyInItsLifetime) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string id = "8d2f6f0e-5b7a-4c62-9d61-3f3f0b2f9a10";
  const core::Time issued = core::Time::fromUnix(1'800'000'000);
  const std::string good = signDeviceCookie(key, id, issued);
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  // The fifth character after the first dot lies inside the MAC, so this value keeps its form and
  // length and differs in one bit.
  flipped[good.find('.') + 5] ^= 1;

  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string user;
    core::Time now;
    bool vouches;
  };
  // Both time limits are inclusive: a clock at 1'799'999'940, sixty seconds before the issue,
  // still passes, while 1'799'999'939 does not.
  const Case cases[] = {
      {"as issued", key, good, id, issued, true},
      {"at the end of its lifetime", key, good, id, issued + kDeviceCookieLifetime, true},
      {"past it", key, good, id, issued + kDeviceCookieLifetime + 1s, false},
      {"a minute before its issue", key, good, id, issued - 60s, true},
      {"longer before", key, good, id, issued - 61s, false},
      {"another account", key, good, "8d2f6f0e-5b7a-4c62-9d61-3f3f0b2f9a11", issued, false},
      {"another key", "another key", good, id, issued, false},
      {"no key", "", good, id, issued, false},
      {"no account", key, good, "", issued, false},
      {"a changed MAC", key, flipped, id, issued, false},
      {"a changed time", key, "1" + good, id, issued, false},
      {"the id of another under this MAC", key, good.substr(0, good.rfind('.') + 1) + "x", "x",
       issued, false},
      {"a negative time", key, "-" + good, id, issued, false},
      {"no separators", key, "1800000000", id, issued, false},
      {"one separator", key, "1800000000." + id, id, issued, false},
      {"empty", key, "", id, issued, false},
      {"a time that is no number", key, "x" + good.substr(good.find('.')), id, issued, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deviceCookieVouches(c.key, c.value, c.user, c.now), c.vouches);
  }
  EXPECT_EQ(signDeviceCookie("", id, issued), "");
}

}  // namespace
}  // namespace havrel::api
