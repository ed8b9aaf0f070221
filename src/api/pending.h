// The records of the handler's pending-state tables: MFA challenges, e-mail verification codes and
// password reset tokens. They live only in memory, each table behind its own lock in the handler.
#pragma once

#include <cstdint>
#include <string>

#include "core/time.h"

namespace havrel::api {

struct mfaChallenge {
  std::string userID;
  core::Time expiresAt;
  std::string totpSecret;
  std::string totpIssuer;
  std::string totpAccount;
  core::Time totpIssuedAt;
  int64_t failedAttempts = 0;
  core::Time lockedUntil;

  friend bool operator==(const mfaChallenge&, const mfaChallenge&) = default;
};

// A code sent to a registered user's address. `issueID` is drawn anew for each code issued and
// names its attempt counters (api/limits.h).
struct emailVerification {
  std::string userID;
  std::string email;
  std::string code;
  core::Time expiresAt;
  std::string issueID;
};

// A code sent to an address before its account exists.
struct registrationVerification {
  std::string email;
  std::string code;
  core::Time expiresAt;
  bool verified = false;
  std::string issueID;
};

struct passwordReset {
  std::string userID;
  std::string email;
  core::Time expiresAt;
};

}  // namespace havrel::api
