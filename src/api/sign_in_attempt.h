// One sign-in attempt's places in the failed-sign-in counts (RateLimits). An attempt takes its
// places before its proof is compared, so attempts in flight at once each hold a place of their
// own and no more of them are ever compared than a limit allows. When the attempt ends it gives
// its places back, unless it was marked failed (a wrong password or code): a success, or a
// refusal for any other reason, leaves the counts as they were.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/limits.h"
#include "web/context.h"

namespace havrel::api {

struct handler;

class signInAttempt {
 public:
  signInAttempt(handler& h, web::Context& c) : h_(h), c_(c) {}
  ~signInAttempt();
  signInAttempt(const signInAttempt&) = delete;
  signInAttempt& operator=(const signInAttempt&) = delete;

  // A place in the client's count. False when the refusal has been written: 429 with
  // Retry-After when the count is at its limit, 503 when it cannot be taken.
  bool takeClient();
  // Places in the counts of the account `userID`: per account from this client, and per account
  // from all clients unless the request shows the account's device cookie. False as above.
  bool takeAccount(std::string_view userID);
  // The proof was wrong: the places stay taken.
  void failed() { failed_ = true; }

 private:
  bool take(std::string key, const Limit& limit);

  handler& h_;
  web::Context& c_;
  std::vector<std::string> taken_;
  bool failed_ = false;
};

}  // namespace havrel::api
