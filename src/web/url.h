// Percent-decoding of paths and query strings, query-string parsing, and the origin of a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace havrel::web {

// Decodes %XX escapes (and, when `plusIsSpace`, '+' as a space). A '%' not followed by two
// hexadecimal digits makes the whole text undecodable.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
// Escapes everything but unreserved characters; spaces become '+' (query-string form).
std::string queryEscape(std::string_view s);

// The parameters of a query string, in order. Pairs are split on '&'; a pair without '=' has an
// empty value; a pair that cannot be decoded is skipped.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
QueryParams parseQuery(std::string_view query);

// The origin of an http:// or https:// URL as a browser writes it in an Origin header
// (RFC 6454): "scheme://host" or "scheme://host:port", scheme and host in lower case, the
// scheme's default port left out. Nothing for another scheme, no host, user information, a ':'
// or bracket in the host outside an IPv6 literal's "[...]", or a port that is not a number up to
// 65535 (also "null", the Origin of a page with no origin).
std::optional<std::string> originOf(std::string_view url);

// Whether `host` (a Host header) is what a URL may carry as its host: a name or an IPv4 address,
// or an IPv6 address in brackets, either with a decimal port.
bool isHostHeader(std::string_view host);

}  // namespace havrel::web
