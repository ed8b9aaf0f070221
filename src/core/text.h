// Text helpers for UTF-8: Unicode white space, lower case and caseless comparison, the way
// identifying text (e-mail addresses, user names) is normalised and compared, and the one rule for
// which text may be stored at all. Invalid UTF-8 is never an error for the normalising helpers:
// each bad byte counts as U+FFFD.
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

// Characters that break a line or change how the text around them is shown without showing
// themselves: controls (C0, DEL, C1 such as NEL), format characters (bidi controls such as U+202E
// and U+2066, zero-width characters such as U+200B and U+FEFF, soft hyphen, tags) and the line and
// paragraph separators U+2028 and U+2029.
bool isHiddenChar(char32_t c);
// True when `s` is not valid UTF-8 or holds a character isHiddenChar refuses: such text is not
// stored, since a name or label holding it can pass for another or break the line it is shown on.
// Every other character is allowed, whatever its script ("Zoë", "李雷").
bool hasUnsafeText(std::string_view s);

// A short, printable rendering of untrusted text for an error message: quoted, at most 64 bytes
// of it, anything outside printable ASCII (and a quote or backslash) as \xHH, and the full length
// said when it was cut.
std::string quoteForError(std::string_view text);

}  // namespace havrel::core
