// Text helpers for UTF-8: Unicode white space, lower case and caseless comparison, the way
// identifying text (e-mail addresses, user names) is normalised and compared. Invalid UTF-8 is
// never an error here: each bad byte counts as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace havrel::core {

// Drops leading and trailing characters with the Unicode White_Space property.
std::string_view trimSpace(std::string_view s);
// Each character mapped to its simple lower-case form.
std::string toLower(std::string_view s);
// True when the two texts are equal under simple Unicode case folding ("ÄDMIN" and "ädmin").
bool equalFold(std::string_view a, std::string_view b);
// Each character mapped by simple case folding: two texts are equalFold exactly when their
// folded forms are equal, so the result can key a case-insensitive index.
std::string foldCase(std::string_view s);
// A lower-cased, trimmed copy: the form e-mail addresses are stored, compared and keyed in.
inline std::string normalizeEmail(std::string_view s) { return toLower(trimSpace(s)); }

bool isValidUTF8(std::string_view s);
// Appends `s` with every invalid byte replaced by U+FFFD.
void appendValidUTF8(std::string& out, std::string_view s);

}  // namespace havrel::core
