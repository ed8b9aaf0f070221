/*
 * Moves JSON between text and values in both directions. For output, appendValue() walks a DOM
 * value and JSONWriter writes piece by piece; both use appendString(), so they escape text and
 * repair bad UTF-8 alike. For input, parseJSONObject() checks for blank text, NUL bytes and depth
 * before the DOM parse, and parses again through ErrorLocator only to explain a failure. The read
 * functions in detail take one DOM value, leave their output alone on failure and report a
 * BindFailure with an empty path, which prefixMember() and prefixIndex() extend from the innermost
 * level outwards before bindError() makes it an error.
 */
#include "web/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace havrel::web {
namespace {

using Value = nlohmann::json::value_t;

// Indexed by ASCII byte; a true entry sends the byte to appendEscape(). Escaping <, > and & as
// well keeps the text from closing a tag or starting an entity when it is placed inside an HTML
// page.
constexpr std::array<bool, 128> kNeedsEscape = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

void appendEscape(unsigned char c, std::string& out) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

struct Utf8Sequence {
  size_t length;  // of the well-formed sequence, or of the maximal ill-formed subpart
  bool valid;
};

// Classifies the sequence starting at s[i], a byte >= 0x80, following the table of well-formed
// UTF-8 byte sequences, so overlong forms, surrogates and code points above U+10FFFF are refused
// at the first byte that rules them out.
Utf8Sequence scanUtf8(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t continuations = 0;
  // The range allowed for the next byte. Four lead bytes narrow it for the first continuation: E0
  // 80 fails at 80, which is below A0, so the overlong form is refused with length 1.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  size_t j = i + 1;
  for (size_t k = 0; k < continuations; ++k, ++j) {
    // The text ends inside the sequence; the bytes present form the bad part, so E2 82 at the very
    // end gives length 2.
    if (j >= s.size()) return {j - i, false};
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < low || c > high) return {j - i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {j - i, true};
}

void appendString(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* data = s.data();
  size_t copied = 0;  // bytes before this offset are already in `out`
  size_t i = 0;
  const auto replace = [&](size_t length, std::string_view with) {
    out.append(data + copied, i - copied);
    out.append(with);
    i += length;
    copied = i;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      if (!kNeedsEscape[c]) {
        ++i;
        continue;
      }
      out.append(data + copied, i - copied);
      appendEscape(c, out);
      copied = ++i;
      continue;
    }
    // A valid sequence that starts with E2 is three bytes long, so the reads at i + 1 and i + 2
    // below stay inside the text.
    const Utf8Sequence sequence = scanUtf8(s, i);
    if (!sequence.valid) {
      // One replacement character stands for each bad part, not for each bad byte: E2 82 followed
      // by the letter A gives a single U+FFFD, and the A is then read as usual.
      replace(sequence.length, kReplacementCharacter);
    } else if (c == 0xE2 && data[i + 1] == '\x80' &&
               (data[i + 2] == '\xA8' || data[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line inside a JavaScript string literal.
      replace(3, data[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    } else {
      i += sequence.length;
    }
  }
  out.append(data + copied, i - copied);
  out.push_back('"');
}

template <class Integer>
void appendInteger(Integer n, std::string& out) {
  // 24 bytes are enough: the longest 64-bit integer, -9223372036854775808, takes 20 characters.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

void appendDouble(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buffer[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, at
  // most 24 characters. 1.0 comes out as 1 and gets its .0 below; 1e+30 has an e and stays as it
  // is.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
  out.append(buffer, end);
  // Keep a fraction so the number reads back as floating point, as nlohmann writes it.
  if (std::none_of(buffer, end, [](char c) { return c == '.' || c == 'e'; })) out += ".0";
}

// One body serves both DOM types: nlohmann::json yields its members sorted by key, ordered_json in
// insertion order. Text is appended, so what out already holds stays. The function recurses once
// per nesting level.
template <class Json>
void appendValue(const Json& value, std::string& out) {
  switch (value.type()) {
    case Value::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : *value.template get_ptr<const typename Json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(key, out);
        out.push_back(':');
        appendValue(element, out);
      }
      out.push_back('}');
      return;
    }
    case Value::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : *value.template get_ptr<const typename Json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(element, out);
      }
      out.push_back(']');
      return;
    }
    case Value::string:
      appendString(*value.template get_ptr<const typename Json::string_t*>(), out);
      return;
    case Value::boolean:
      out += *value.template get_ptr<const bool*>() ? "true" : "false";
      return;
    case Value::number_integer:
      appendInteger(*value.template get_ptr<const typename Json::number_integer_t*>(), out);
      return;
    case Value::number_unsigned:
      appendInteger(*value.template get_ptr<const typename Json::number_unsigned_t*>(), out);
      return;
    case Value::number_float:
      appendDouble(*value.template get_ptr<const typename Json::number_float_t*>(), out);
      return;
    case Value::null:
    case Value::binary:     // never produced by parsing or by our records
    case Value::discarded:  // the result of a failed parse
      out += "null";
      return;
  }
}

template <class Json>
std::string renderToString(const Json& value) {
  std::string out;
  out.reserve(128);
  appendValue(value, out);
  return out;
}

core::Error invalid(std::string_view what) {
  return core::wrapWithMessage(ErrInvalidJSON, fmt::format("invalid JSON body: {}", what));
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offset of the bracket that opens nesting level kMaxJSONDepth + 1, if there is one. A linear scan
// with a counter, so hostile nesting is refused before any recursive code sees it. Unbalanced
// closers are left for the parser to report.
std::optional<size_t> findTooDeep(std::string_view body) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      // The byte after a backslash is skipped, so in "a\"[" the escaped quote does not end the
      // string and the bracket is not counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Runs only after the DOM parse failed, to learn where and why: the non-throwing parse says
// neither.
class ErrorLocator : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Values and structure are ignored; returning true tells the parser to go on to the next event.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::json::exception& ex) override {
    position_ = position;
    // nlohmann reports a number too large for a double, such as 1e999, with the id 406.
    numberOverflow_ = ex.id == 406;
    return false;
  }

  // nlohmann counts the offending byte as read, so its position is one past that byte's offset.
  size_t offset() const { return position_ > 0 ? position_ - 1 : 0; }
  bool numberOverflow() const { return numberOverflow_; }

 private:
  size_t position_ = 0;
  bool numberOverflow_ = false;
};

core::Error describeParseFailure(std::string_view body) {
  ErrorLocator locator;
  // The result is ignored, since this runs on a body that has already failed to parse; what
  // matters is what the locator noted.
  nlohmann::json::sax_parse(body, &locator);
  if (locator.numberOverflow()) {
    return invalid(fmt::format("number out of range at byte {}", locator.offset()));
  }
  // For {"a":1 the parser fails on the end of input at position 7, so offset() is 6, equal to the
  // size of the body.
  if (locator.offset() >= body.size()) return invalid("malformed JSON: the body ends too early");
  return invalid(fmt::format("malformed JSON at byte {}", locator.offset()));
}

// Names integer and floating-point numbers apart, which type_name() does not.
std::string_view kindOf(const nlohmann::json& value) {
  switch (value.type()) {
    case Value::number_integer:
    case Value::number_unsigned:
      return "integer";
    case Value::number_float:
      return "floating-point number";
    default:
      return value.type_name();
  }
}

detail::BindFailure outOfRange(std::string number, std::string_view range) {
  return {"", fmt::format("is out of range: {} does not fit in {}", number, range)};
}

}  // namespace

const core::Error ErrInvalidJSON("invalid JSON body");

void renderJSON(const nlohmann::json& value, std::string& out) { appendValue(value, out); }
void renderJSON(const nlohmann::ordered_json& value, std::string& out) { appendValue(value, out); }
std::string renderJSON(const nlohmann::json& value) { return renderToString(value); }
std::string renderJSON(const nlohmann::ordered_json& value) { return renderToString(value); }

JSONWriter& JSONWriter::open(char bracket) {
  // A comma is written by the element that comes after it, not by the one before. needComma_ is
  // cleared below because the first element inside the new bracket has nothing to be separated
  // from.
  if (needComma_) out_.push_back(',');
  out_.push_back(bracket);
  needComma_ = false;
  return *this;
}

JSONWriter& JSONWriter::close(char bracket) {
  out_.push_back(bracket);
  // The closed container is itself an element of the one around it, so a following sibling needs a
  // comma. None is written before the closing bracket, which holds for empty containers too.
  needComma_ = true;
  return *this;
}

JSONWriter& JSONWriter::literal(std::string_view text) {
  if (needComma_) out_.push_back(',');
  out_ += text;
  needComma_ = true;
  return *this;
}

JSONWriter& JSONWriter::beginObject() { return open('{'); }
JSONWriter& JSONWriter::endObject() { return close('}'); }
JSONWriter& JSONWriter::beginArray() { return open('['); }
JSONWriter& JSONWriter::endArray() { return close(']'); }

JSONWriter& JSONWriter::key(std::string_view name) {
  if (needComma_) out_.push_back(',');
  appendString(name, out_);
  out_.push_back(':');
  // The value must follow the colon without a comma. Key "a", value true, key "b" gives
  // "a":true,"b": with the one comma written by the second key.
  needComma_ = false;
  return *this;
}

JSONWriter& JSONWriter::value(std::string_view text) {
  if (needComma_) out_.push_back(',');
  appendString(text, out_);
  needComma_ = true;
  return *this;
}

JSONWriter& JSONWriter::value(bool b) { return literal(b ? "true" : "false"); }
JSONWriter& JSONWriter::value(std::nullptr_t) { return literal("null"); }

JSONWriter& JSONWriter::value(const std::vector<std::string>& texts) {
  beginArray();
  for (const std::string& text : texts) value(text);
  return endArray();
}

std::expected<nlohmann::json, core::Error> parseJSONObject(std::string_view body) {
  // all_of is true for an empty range, so an empty body is caught here along with a blank one.
  if (std::all_of(body.begin(), body.end(), isJSONSpace))
    return std::unexpected(invalid("empty body"));
  // nlohmann's lexer reads a NUL as the end of input and would ignore whatever follows it. No JSON
  // text holds a raw NUL (not even inside a string), so one anywhere is malformed.
  if (const size_t at = body.find('\0'); at != std::string_view::npos) {
    return std::unexpected(invalid(fmt::format("malformed JSON: NUL byte at byte {}", at)));
  }
  if (const auto at = findTooDeep(body)) {
    return std::unexpected(
        invalid(fmt::format("nesting deeper than {} levels at byte {}", kMaxJSONDepth, *at)));
  }
  // With exceptions off, a failed parse yields a discarded value. It must be tested before
  // is_object(), or malformed text would be reported as a value of the wrong kind.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(describeParseFailure(body));
  if (!value.is_object()) return std::unexpected(detail::notAnObject(value, "body"));
  return value;
}

namespace detail {

BindFailure wrongType(const nlohmann::json& value, std::string_view expected) {
  return {"", fmt::format("has the wrong type: expected {}, got {}", expected, kindOf(value))};
}

void prefixMember(BindFailure& failure, std::string_view name) {
  // An index is joined to the name without a dot. Paths grow from the inside: name, then [2].name,
  // then items[2].name.
  if (failure.path.empty() || failure.path.front() == '[') {
    failure.path.insert(0, name);
  } else {
    failure.path.insert(0, fmt::format("{}.", name));
  }
}

void prefixIndex(BindFailure& failure, size_t index) {
  if (failure.path.empty() || failure.path.front() == '[') {
    failure.path.insert(0, fmt::format("[{}]", index));
  } else {
    failure.path.insert(0, fmt::format("[{}].", index));
  }
}

core::Error bindError(const BindFailure& failure) {
  return invalid(fmt::format("member \"{}\" {}", failure.path, failure.problem));
}

core::Error notAnObject(const nlohmann::json& value, std::string_view what) {
  return invalid(fmt::format("{} is a JSON {}, not an object", what, value.type_name()));
}

BindResult readString(const nlohmann::json& value, std::string& out) {
  // get_ptr() gives null when the value holds another type, so nothing is converted: the number 5
  // is not read as "5".
  const auto* s = value.get_ptr<const nlohmann::json::string_t*>();
  if (s == nullptr) return wrongType(value, "string");
  out = *s;
  return std::nullopt;
}

BindResult readBool(const nlohmann::json& value, bool& out) {
  const auto* b = value.get_ptr<const nlohmann::json::boolean_t*>();
  if (b == nullptr) return wrongType(value, "boolean");
  out = *b;
  return std::nullopt;
}

// get_ptr<number_integer_t> also answers for unsigned values, so the stored type is switched on.
BindResult readSigned(const nlohmann::json& value, int64_t min, int64_t max, int64_t& out) {
  if (value.type() == Value::number_integer) {
    const int64_t n = *value.get_ptr<const nlohmann::json::number_integer_t*>();
    if (n < min || n > max) return outOfRange(std::to_string(n), fmt::format("[{}, {}]", min, max));
    out = n;
    return std::nullopt;
  }
  if (value.type() == Value::number_unsigned) {
    const uint64_t n = *value.get_ptr<const nlohmann::json::number_unsigned_t*>();
    // max is cast to unsigned, rather than n to signed, so 9223372036854775808 is refused instead
    // of turning negative.
    if (n > static_cast<uint64_t>(max)) {
      return outOfRange(std::to_string(n), fmt::format("[{}, {}]", min, max));
    }
    out = static_cast<int64_t>(n);
    return std::nullopt;
  }
  return wrongType(value, "integer");
}

BindResult readUnsigned(const nlohmann::json& value, uint64_t max, uint64_t& out) {
  if (value.type() == Value::number_integer) {
    // Parsed text stores only negative integers as signed; values built in code may hold any.
    const int64_t n = *value.get_ptr<const nlohmann::json::number_integer_t*>();
    // The sign is tested before the cast, since -1 as uint64_t would be 18446744073709551615 and
    // would pass if max were that large.
    if (n < 0 || static_cast<uint64_t>(n) > max) {
      return outOfRange(std::to_string(n), fmt::format("[0, {}]", max));
    }
    out = static_cast<uint64_t>(n);
    return std::nullopt;
  }
  if (value.type() == Value::number_unsigned) {
    const uint64_t n = *value.get_ptr<const nlohmann::json::number_unsigned_t*>();
    if (n > max) return outOfRange(std::to_string(n), fmt::format("[0, {}]", max));
    out = n;
    return std::nullopt;
  }
  return wrongType(value, "integer");
}

BindResult readDouble(const nlohmann::json& value, double maxMagnitude, double& out) {
  double d = 0;
  switch (value.type()) {
    case Value::number_float:
      d = *value.get_ptr<const nlohmann::json::number_float_t*>();
      break;
    case Value::number_integer:
      // Integers are accepted where a double is wanted; beyond 2^53 the cast may round them.
      d = static_cast<double>(*value.get_ptr<const nlohmann::json::number_integer_t*>());
      break;
    case Value::number_unsigned:
      d = static_cast<double>(*value.get_ptr<const nlohmann::json::number_unsigned_t*>());
      break;
    default:
      return wrongType(value, "number");
  }
  if (std::fabs(d) > maxMagnitude) {
    return outOfRange(fmt::format("{}", d), fmt::format("[-{0}, {0}]", maxMagnitude));
  }
  out = d;
  return std::nullopt;
}

BindResult readTime(const nlohmann::json& value, core::Time& out) {
  const auto* s = value.get_ptr<const nlohmann::json::string_t*>();
  if (s == nullptr) return wrongType(value, "RFC 3339 time string");
  auto t = core::parseRFC3339(*s);
  if (!t) return BindFailure{"", "is not an RFC 3339 time"};
  out = *t;
  return std::nullopt;
}

nlohmann::ordered_json timeToJSON(core::Time t) {
  // A zero time is written as null rather than as a date.
  if (t.isZero()) return nullptr;
  return core::formatRFC3339Nano(t);
}

void appendMember(nlohmann::ordered_json& object, std::string_view name,
                  nlohmann::ordered_json value) {
  // ordered_map is a std::vector of pairs underneath; appending to it keeps it consistent.
  using Container = nlohmann::ordered_json::object_t::Container;
  // The value must already hold an object, since get_ptr() gives null for anything else. No search
  // for name is made, so the caller must append each name once; a repeated name would be written
  // twice.
  static_cast<Container&>(*object.get_ptr<nlohmann::ordered_json::object_t*>())
      .emplace_back(std::string(name), std::move(value));
}

}  // namespace detail
}  // namespace havrel::web
