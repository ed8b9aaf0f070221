#include "api/limits.h"

#include <algorithm>
#include <cstdint>

#include "api/handler.h"
#include "core/log.h"
#include "core/random.h"
#include "crypto/digest.h"

namespace havrel::api {

std::string codeAttemptsKey(std::string_view kind, std::string_view email,
                            std::string_view issueID) {
  std::string key = "code-attempts:";
  key.append(kind).append(":").append(email).append(":").append(issueID);
  return key;
}

std::string codeAcceptedKey(std::string_view kind, std::string_view email,
                            std::string_view issueID) {
  std::string key = "code-accepted:";
  key.append(kind).append(":").append(email).append(":").append(issueID);
  return key;
}

std::string limitKey(std::string_view name, std::string_view subject) {
  std::string key(name);
  key.append(":").append(subject);
  return key;
}

std::string accountClientKey(std::string_view userID, std::string_view client) {
  // The id never holds a '|' while a client address may, so the id goes first.
  std::string subject(userID);
  subject.append("|").append(client);
  return limitKey(kSignInAccountClientLimit, subject);
}

std::vector<store::CounterClass> counterClasses(size_t maxCounters) {
  return {
      {.names = {std::string(kSignInClientLimit), std::string(kMailClientLimit),
                 std::string(kRegistrationClientLimit), std::string(kMFAStatusClientLimit),
                 std::string(kFeedClientLimit), std::string(kFeedMissClientLimit)},
       .capacity = maxCounters / 4},
      {.names = {std::string(kMailAddressLimit)}, .capacity = maxCounters / 4},
      {.names = {std::string(kSignInAccountLimit), std::string(kSignInAccountClientLimit),
                 "code-attempts", "code-accepted"},
       .capacity = maxCounters - 2 * (maxCounters / 4)},
  };
}

std::shared_ptr<store::memoryCounters> newMemoryCounters(std::shared_ptr<const core::Clock> clock,
                                                         size_t maxCounters) {
  return std::make_shared<store::memoryCounters>(counterClasses(maxCounters), std::move(clock));
}

int64_t retryAfterSeconds(core::Time resetAt, core::Time now) {
  const core::Duration left = resetAt - now;
  const int64_t seconds =
      (left + std::chrono::seconds(1) - core::Duration(1)) / std::chrono::seconds(1);
  return std::max<int64_t>(1, seconds);
}

std::expected<std::string, core::Error> newIssueID() {
  uint8_t bytes[8];
  if (auto ok = core::randomBytes(bytes); !ok) return std::unexpected(ok.error());
  return core::hexEncode(bytes);
}

// Every attempt is counted before its code is compared, so attempts in flight at once each hold a
// number of their own. Attempts that found the code right are counted too, on a second counter:
// the attempt numbered n may compare when n less the right ones counted so far is at most
// kMaxCodeAttempts. Numbers are never handed out twice and each right attempt frees exactly the
// number it took, so at most kMaxCodeAttempts wrong codes are ever compared, whatever the
// interleaving; a right attempt counted late only makes others stricter.
std::expected<bool, core::Error> handler::attemptCode(const core::Context& ctx,
                                                      std::string_view kind, std::string_view email,
                                                      std::string_view issueID,
                                                      core::Time expiresAt, std::string_view code,
                                                      std::string_view given) {
  // The counters close when the code expires, and are never needed after that.
  const core::Duration window = std::max(expiresAt - now(), core::Duration(1));
  const std::string acceptedKey = codeAcceptedKey(kind, email, issueID);
  auto attempt = counters->Hit(ctx, codeAttemptsKey(kind, email, issueID), window, 0);
  if (!attempt) return std::unexpected(attempt.error());
  auto accepted = counters->Get(ctx, acceptedKey);
  if (!accepted) return std::unexpected(accepted.error());
  if (attempt->count - accepted->count > kMaxCodeAttempts) return false;
  if (!crypto::constantTimeEqual(code, given)) return false;
  if (auto counted = counters->Hit(ctx, acceptedKey, window, 0); !counted) {
    // Only stricter: later attempts see one wrong code more than there was.
    core::log::warn("failed to count an accepted code",
                    {{"err", counted.error()}, {"email", email}});
  }
  return true;
}

std::expected<bool, core::Error> handler::codeSpent(const core::Context& ctx, std::string_view kind,
                                                    std::string_view email,
                                                    std::string_view issueID) {
  auto attempts = counters->Get(ctx, codeAttemptsKey(kind, email, issueID));
  if (!attempts) return std::unexpected(attempts.error());
  auto accepted = counters->Get(ctx, codeAcceptedKey(kind, email, issueID));
  if (!accepted) return std::unexpected(accepted.error());
  return attempts->count - accepted->count >= kMaxCodeAttempts;
}

std::string handler::clientOf(const web::Context& c) const {
  // Grouped like pending records' clients: an IPv6 host can walk its whole /64, so counting each
  // of its addresses apart would hand it as many fresh limits as it likes.
  return pendingClientKey(web::clientAddress(c.request(), trustedProxies));
}

bool handler::countRequest(web::Context& c, std::string_view key, const Limit& limit) {
  if (!rateLimits.enabled || limit.count <= 0) return true;
  auto hit = counters->Hit(c.ctx(), key, limit.window, limit.count);
  if (!hit) {
    respondBusy(c, hit.error());
    return false;
  }
  if (hit->counted) return true;
  respondTooManyRequests(c, hit->resetAt);
  return false;
}

bool handler::belowLimit(web::Context& c, std::string_view key, const Limit& limit) {
  if (!rateLimits.enabled || limit.count <= 0) return true;
  auto current = counters->Get(c.ctx(), key);
  if (!current) {
    respondBusy(c, current.error());
    return false;
  }
  if (current->count < limit.count) return true;
  respondTooManyRequests(c, current->resetAt);
  return false;
}

bool handler::countMail(web::Context& c, std::string_view email) {
  // The client first: a client over its own limit cannot use up an address's mails.
  return countRequest(c, limitKey(kMailClientLimit, clientOf(c)), rateLimits.mailPerClient) &&
         countRequest(c, limitKey(kMailAddressLimit, email), rateLimits.mailPerAddress);
}

void handler::respondTooManyRequests(web::Context& c, core::Time resetAt) {
  c.setHeader("Retry-After", std::to_string(retryAfterSeconds(resetAt, now())));
  respondError(c, 429, "too_many_requests", "too many requests, try again later");
}

int64_t handler::sweepPendingTables(int64_t limit) {
  int64_t removed = 0;
  for (const std::string_view table : kPendingTables) {
    auto swept = pending->Sweep(core::Context::background(), table, limit);
    if (!swept) {
      core::log::error("cannot sweep a pending table", {{"table", table}, {"err", swept.error()}});
      continue;
    }
    removed += *swept;
  }
  return removed;
}

void respondBusy(web::Context& c, const core::Error& err) {
  core::log::warn("refused a request: service busy", {{"err", err}});
  respondError(c, 503, "service_busy", "service is busy, try again later");
}

}  // namespace havrel::api
