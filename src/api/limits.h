// Abuse limits of the account API: how many wrong guesses an e-mailed code survives, and the
// counters' keys. All of this state sits in one store::Counters, so it can live wherever the
// counters do and every count is one atomic step there.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace havrel::api {

// Wrong codes one issued code survives. The attempt after the last of them fails whatever code it
// gives, and the next send issues a new code instead of mailing the spent one again.
inline constexpr int64_t kMaxCodeAttempts = 5;
// Live counters the built-in in-memory table holds at most.
inline constexpr size_t kDefaultMaxCounters = 1 << 20;

// The two kinds of e-mailed code: before the account exists, and for a registered address.
inline constexpr std::string_view kRegistrationCode = "register";
inline constexpr std::string_view kVerificationCode = "verify";

// Counter keys. Each issued code has its own pair, named by the random id it was issued with, so
// a new code starts with every attempt and nothing has to be reset when it is issued.
std::string codeAttemptsKey(std::string_view kind, std::string_view email,
                            std::string_view issueID);
std::string codeAcceptedKey(std::string_view kind, std::string_view email,
                            std::string_view issueID);

// A random id for a newly issued code: 16 hexadecimal characters.
std::expected<std::string, core::Error> newIssueID();

}  // namespace havrel::api
