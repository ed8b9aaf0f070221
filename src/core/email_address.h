// What counts as an e-mail address: the plain addresses the mail senders deliver to. The API takes
// no address it could not mail, and both senders refuse the same ones, since all of them ask here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace havrel::core {

// Why `address` is not a plain e-mail address, or an empty string when it is one. A plain address
// is a dot-atom local part of at most 64 bytes (RFC 5322 atext, dots neither first, last nor
// doubled), "@", and a domain of hostname labels joined by dots (letters, digits and hyphens, each
// label 1 to 63 bytes and neither starting nor ending with a hyphen); at most 254 bytes in all,
// ASCII only. Display names, groups, comments, quoted local parts and domain literals are
// refused. Case is kept and not judged: the lower-cased form of a plain address is plain too.
std::string addressProblem(std::string_view address);

// Succeeds when `address` is plain (addressProblem); the error names the problem and quotes the
// address with anything unprintable escaped and cut to a short prefix (quoteForError).
std::expected<void, Error> checkPlainAddress(std::string_view address);
inline bool isPlainAddress(std::string_view address) { return addressProblem(address).empty(); }

}  // namespace havrel::core
