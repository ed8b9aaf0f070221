/*
 * Tests an address against ordered rules and reports the first one broken as text, an empty text
 * meaning none was. Limits on the whole address come first, then the local part byte by byte, then
 * the domain label by label. checkPlainAddress turns that text into an Error.
 */
#include "core/email_address.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"

namespace havrel::core {
namespace {

// Letters and digits of ASCII alone, whatever the locale.
bool isAddressAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 5322, 3.2.3: the characters of an atom.
bool isAddressAtext(unsigned char c) {
  return isAddressAlnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
}

bool isDomainLabelByte(unsigned char c) { return isAddressAlnum(c) || c == '-'; }

}  // namespace

std::string addressProblem(std::string_view address) {
  // The domain's own limit of 253 bytes needs no check: the 254 in all leave it 252 at most.
  constexpr size_t kMaxAddress = 254, kMaxLocal = 64, kMaxLabel = 63;
  if (address.empty()) return "it is empty";
  if (address.size() > kMaxAddress) return fmt::format("it is longer than {} bytes", kMaxAddress);
  for (size_t i = 0; i < address.size(); ++i) {
    // The cast matters where char is signed, since bytes from 0x80 up would then be negative and
    // pass. Positions in the message count from 0.
    if (static_cast<unsigned char>(address[i]) >= 0x80) {
      return fmt::format("byte {} is outside ASCII", i);
    }
  }
  // The split is at the first "@". A second one falls into the domain and is refused there as a
  // byte no label may hold.
  const size_t at = address.find('@');
  if (at == std::string_view::npos) return "it has no \"@\"";
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.empty()) return "the local part is empty";
  if (local.size() > kMaxLocal) {
    return fmt::format("the local part is longer than {} bytes", kMaxLocal);
  }
  for (size_t i = 0; i < local.size(); ++i) {
    const auto c = static_cast<unsigned char>(local[i]);
    if (c == '.') {
      // Testing i == 0 first keeps local[i - 1] in range. In "a..b" the dot at index 2 is the one
      // refused.
      if (i == 0 || i + 1 == local.size() || local[i - 1] == '.') {
        return "the local part has a dot at its start or end or two in a row";
      }
    } else if (!isAddressAtext(c)) {
      return fmt::format("the local part may not hold {}", quoteForError(local.substr(i, 1)));
    }
  }
  if (domain.empty()) return "the domain is empty";
  size_t start = 0;
  while (true) {
    // For the last label find returns npos, which min turns into the domain's size. "a.co" yields
    // "a" from 0 to 1, then "co" from 2 to 4, where the loop ends.
    const size_t end = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, end - start);
    // Catches leading, doubled and trailing dots: after "a." the next label starts at the end and
    // is empty. It must precede front() and back(), which need at least one byte.
    if (label.empty()) return "the domain has an empty label";
    if (label.size() > kMaxLabel) {
      return fmt::format("a domain label is longer than {} bytes", kMaxLabel);
    }
    for (size_t i = 0; i < label.size(); ++i) {
      if (!isDomainLabelByte(static_cast<unsigned char>(label[i]))) {
        return fmt::format("the domain may not hold {}", quoteForError(label.substr(i, 1)));
      }
    }
    if (label.front() == '-' || label.back() == '-') {
      return "a domain label starts or ends with a hyphen";
    }
    if (end == domain.size()) break;
    start = end + 1;
  }
  return {};
}

std::expected<void, Error> checkPlainAddress(std::string_view address) {
  const std::string problem = addressProblem(address);
  if (problem.empty()) return {};
  return std::unexpected(
      Error(fmt::format("invalid address {}: {}", quoteForError(address), problem)));
}

}  // namespace havrel::core
