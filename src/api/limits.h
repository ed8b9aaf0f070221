// Abuse limits of the account API: how many wrong guesses an e-mailed code survives, how often a
// client or an address may make the service hash a password or send mail, and the counters' keys.
// All of this state sits in one store::Counters, so it can live wherever the counters do and
// every count is one atomic step there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/time.h"
#include "store/memory_counters.h"

namespace havrel::api {

// Wrong codes one issued code survives. The attempt after the last of them fails whatever code it
// gives, and the next send issues a new code instead of mailing the spent one again.
inline constexpr int64_t kMaxCodeAttempts = 5;
// Live counters the built-in in-memory table holds at most.
inline constexpr size_t kDefaultMaxCounters = 1 << 20;

// The two kinds of e-mailed code: before the account exists, and for a registered address.
inline constexpr std::string_view kRegistrationCode = "register";
inline constexpr std::string_view kVerificationCode = "verify";

// At most `count` times in one `window`, which opens with the first time and closes `window`
// later; a count of 0 or less is no limit.
struct Limit {
  int64_t count = 0;
  core::Duration window{};
};

// The rate limits of the endpoints that cost a password hash or send mail. A request over a limit
// gets 429 "too_many_requests" with Retry-After before any hashing, mail or store write. With
// `enabled` false none applies; the attempt caps on e-mailed codes hold either way.
struct RateLimits {
  bool enabled = true;
  // Failed sign-ins (a wrong password, or a wrong TOTP code at login or on any MFA challenge; an
  // unknown account counts for the client only), per account from one client, and per client.
  // Every attempt takes its place in the counts before its proof is compared and gives it back
  // unless the proof was wrong, so successful sign-ins neither count nor reset a count, and
  // attempts in flight at once never get past a limit together.
  Limit signInPerAccount{10, std::chrono::minutes(15)};
  Limit signInPerClient{100, std::chrono::minutes(15)};
  // Code and reset mails asked for, per destination address and per client, whether or not the
  // address has an account (so the limit does not tell which ones do).
  Limit mailPerAddress{3, std::chrono::minutes(10)};
  Limit mailPerClient{20, std::chrono::hours(1)};
  // Registrations tried, per client.
  Limit registrationPerClient{10, std::chrono::hours(1)};

  // Failed sign-ins per account from all clients together: a ceiling well above the per-client
  // one, so strangers from many addresses cannot guess on without end, while a stranger's few
  // failures do not lock the owner out. An attempt that shows the account's device cookie
  // (api/device_cookie.h) is not held to it, nor counted against it.
  Limit signInPerAccountTotal{100, std::chrono::minutes(15)};
  // Look-ups of an account by name or address at the MFA status endpoint, per client.
  Limit mfaStatusPerClient{30, std::chrono::minutes(1)};

  // The subscription feed, the one public route that hands out proxy credentials: fetches per
  // feed token and per client, and fetches per client of tokens that find no feed (a client
  // guessing), each counted before the token is looked up and given back once it proves good.
  // Apps refresh every few hours, so an honest client stays far below these.
  Limit feedPerToken{60, std::chrono::hours(1)};
  Limit feedPerClient{600, std::chrono::hours(1)};
  Limit feedMissPerClient{10, std::chrono::minutes(15)};
};

// Names of the rate-limit counters; a key is the name, a colon and what is counted.
inline constexpr std::string_view kSignInAccountLimit = "signin-account";
inline constexpr std::string_view kSignInClientLimit = "signin-client";
inline constexpr std::string_view kMailAddressLimit = "mail-address";
inline constexpr std::string_view kMailClientLimit = "mail-client";
inline constexpr std::string_view kRegistrationClientLimit = "register-client";
std::string limitKey(std::string_view name, std::string_view subject);

// More counters: failed sign-ins per account and client, and MFA status look-ups per client.
inline constexpr std::string_view kSignInAccountClientLimit = "signin-account-client";
inline constexpr std::string_view kMFAStatusClientLimit = "mfa-status-client";
// Feed fetches per token (by its digest), per client, and per client for unknown tokens.
inline constexpr std::string_view kFeedTokenLimit = "feed-token";
inline constexpr std::string_view kFeedClientLimit = "feed-client";
inline constexpr std::string_view kFeedMissClientLimit = "feed-miss-client";
// The key of the account `userID` as tried from `client`.
std::string accountClientKey(std::string_view userID, std::string_view client);

// The classes the in-memory counters keep apart, so that keys a client can make in bulk of one
// kind never take the room of another: counters per client address, per destination e-mail
// address, and per account (sign-ins, code attempts; also every name not listed), sharing
// `maxCounters` as a quarter, a quarter and a half.
std::vector<store::CounterClass> counterClasses(size_t maxCounters);
// The in-memory counters the handler and havrel-server use when none are shared.
std::shared_ptr<store::memoryCounters> newMemoryCounters(std::shared_ptr<const core::Clock> clock,
                                                         size_t maxCounters = kDefaultMaxCounters);

// Retry-After for a window that closes at `resetAt`: whole seconds from `now`, rounded up, at
// least 1.
int64_t retryAfterSeconds(core::Time resetAt, core::Time now);

// Counter keys. Each issued code has its own pair, named by the random id it was issued with, so
// a new code starts with every attempt and nothing has to be reset when it is issued.
std::string codeAttemptsKey(std::string_view kind, std::string_view email,
                            std::string_view issueID);
std::string codeAcceptedKey(std::string_view kind, std::string_view email,
                            std::string_view issueID);

// A random id for a newly issued code: 16 hexadecimal characters.
std::expected<std::string, core::Error> newIssueID();

}  // namespace havrel::api
