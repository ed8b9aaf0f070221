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

void respondBusy(web::Context& c, const core::Error& err) {
  core::log::warn("limit counters unavailable", {{"err", err}});
  respondError(c, 503, "service_busy", "service is busy, try again later");
}

}  // namespace havrel::api
