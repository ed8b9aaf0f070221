// The first root account: nobody can become root over HTTP, so the server makes sure at start
// that the configured root address has an account with the root role.
#pragma once

#include <expected>
#include <string>

#include "core/error.h"
#include "store/store.h"

namespace havrel::app {

// When no account has `email`, creates one named "root" with role "root", the address verified,
// and the password read from `passwordFile` (trimmed, 8 to 72 bytes), or no usable password when
// `passwordFile` is empty (the reset flow can set one). An existing account keeps everything but
// its role, which becomes "root" if it was not (with a warning in the log). Does nothing when
// `email` is blank. The password never reaches a log line or an error text.
std::expected<void, core::Error> ensureRootAccount(store::Store& st, const std::string& email,
                                                   const std::string& passwordFile);

}  // namespace havrel::app
