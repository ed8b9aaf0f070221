// Percent-decoding of paths and query strings, and query-string parsing.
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

}  // namespace havrel::web
