// How much one user or one client may keep in the service: pending records (MFA challenges,
// e-mailed codes, reset tokens) per user and per client address, subscriptions per user and the
// size of each, and sessions per user. Each bound has a flag in havrel-server; a request past one
// gets a 4xx naming it, or makes room by ending the same owner's oldest record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace havrel::api {

struct Bounds {
  // Records one user holds in each pending table; a new one replaces the user's oldest.
  size_t pendingPerUser = 5;
  // Records asked for from one client address (one /64 network for IPv6) in each pending table; a
  // new one replaces that client's oldest. Below the mail limit per client, so that a table fills
  // only when tens of thousands of clients ask.
  size_t pendingPerClient = 10;
  // Subscriptions one user keeps; one more is refused with 409 "subscription_limit_reached".
  size_t subscriptionsPerUser = 50;
  // Bytes of each text field of a subscription, as stored (trimmed); more is 400.
  size_t subscriptionTextBytes = 1024;
  // Bytes of a subscription's meta written as compact JSON; more is 413.
  size_t subscriptionMetaBytes = 64 * 1024;
  // Sessions one user holds; signing in once more ends the user's session nearest its end first.
  size_t sessionsPerUser = 100;
};

// The owner a client address's pending records are counted under: the address itself, or for an
// IPv6 address its /64 network (one subscriber's usual share, which a client can walk freely). An
// empty address (a request from inside the process) owns nothing and stays empty.
std::string pendingClientKey(std::string_view address);

}  // namespace havrel::api
