/*
 * Expands printf-style format strings, showing mistakes in a call within the output instead of
 * reporting an error. vsprintf scans the format and fills a Directive, then formatOne turns one
 * argument into text by its verb and leaves the width to pad. Arguments are told apart by their
 * index in the FormatArg::Value variant, so the numbers in the switches must follow the order of
 * its alternatives.
 */
#include "core/format.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace havrel::core {
namespace {

struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  size_t width = 0;
  char verb = 0;
};

using Json = nlohmann::json;

// Width counts bytes, not characters. Text that already fills the width is never cut. '-' wins
// over '0', and '0' works only for numbers; other text gets blanks on the left.
void pad(std::string& out, std::string_view text, const Directive& directive, bool numeric) {
  if (text.size() >= directive.width) {
    out += text;
    return;
  }
  const size_t fill = directive.width - text.size();
  if (directive.minus) {
    out += text;
    out.append(fill, ' ');
  } else if (directive.zero && numeric) {
    // Zeros go after the sign.
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // With "%06d" and -42 the fill is 3: the sign goes out first, then "000", then "42", giving
    // "-00042".
    out += text.substr(0, sign);
    out.append(fill, '0');
    out += text.substr(sign);
  } else {
    out.append(fill, ' ');
    out += text;
  }
}

std::string dumpJSON(const Json& v) {
  // Compact, on one line. The replace handler turns invalid UTF-8 into U+FFFD, where the default
  // one would throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string typeName(const FormatArg::Value& v) {
  switch (v.index()) {
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "uint";
    case 4:
      return "float";
    case 5:
      return "string";
    case 6:
      return "error";
    case 7:
      return std::string("json ") + std::get<Json>(v).type_name();
  }
  return "nil";
}

std::string literal(const Json& v);

std::string plainText(const FormatArg::Value& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return std::get<bool>(v) ? "true" : "false";
    case 2:
      return std::to_string(std::get<int64_t>(v));
    case 3:
      return std::to_string(std::get<uint64_t>(v));
    case 4:
      return fmt::format("{}", std::get<double>(v));
    case 5:
      return std::get<std::string>(v);
    case 6:
      return std::get<Error>(v).message();
    case 7: {
      const Json& j = std::get<Json>(v);
      // formatOne has already converted JSON null and strings; these two checks serve the list of
      // extra arguments, which passes values in unconverted.
      if (j.is_null()) return "<nil>";
      if (j.is_string()) return j.get_ref<const std::string&>();
      return dumpJSON(j);
    }
  }
  return "";
}

// Recursive, so nested values show their kind too. Keys come out sorted, as nlohmann::json keeps
// objects in a sorted map: {"b":[1,"x"],"a":null} prints as object{"a":<nil>, "b":array{1, "x"}}.
std::string literal(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "<nil>";
    case Json::value_t::string:
      return quote(v.get_ref<const std::string&>());
    case Json::value_t::object: {
      std::string out = "object{";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote(key);
        out += ':';
        out += literal(item);
      }
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "array{";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += literal(item);
      }
      return out + "}";
    }
    default:
      return dumpJSON(v);
  }
}

void badVerb(std::string& out, char verb, const FormatArg::Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.index() == 0) {
    out += "<nil>";
  } else {
    out += typeName(v);
    out += '=';
    out += plainText(v);
  }
  out += ')';
}

// A JSON scalar behaves like the value it holds.
FormatArg::Value unwrapJSON(const FormatArg::Value& v) {
  if (v.index() != 7) return v;
  const Json& j = std::get<Json>(v);
  if (j.is_null()) return std::monostate{};
  if (j.is_boolean()) return j.get<bool>();
  // is_number_integer() is also true for unsigned numbers, so this test must come first; otherwise
  // values above the int64_t maximum would turn negative.
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  return v;
}

void formatOne(std::string& out, const Directive& directive, const FormatArg::Value& raw) {
  // Converting first lets %d accept a JSON number and %s a JSON string without cases of their own.
  const FormatArg::Value v = unwrapJSON(raw);
  switch (directive.verb) {
    case 'd':
      if (v.index() == 2 || v.index() == 3) {
        pad(out, plainText(v), directive, true);
      } else {
        badVerb(out, 'd', v);
      }
      return;
    case 'x':
      if (v.index() == 2) {
        const int64_t i = std::get<int64_t>(v);
        // The magnitude is taken in unsigned arithmetic, because negating the smallest int64_t
        // would overflow. -255 gives "-ff".
        pad(out, i < 0 ? fmt::format("-{:x}", -static_cast<uint64_t>(i)) : fmt::format("{:x}", i),
            directive, true);
      } else if (v.index() == 3) {
        pad(out, fmt::format("{:x}", std::get<uint64_t>(v)), directive, true);
      } else if (v.index() == 5) {
        std::string hex;
        // Two digits a byte, so "hi" gives "6869".
        for (unsigned char c : std::get<std::string>(v)) hex += fmt::format("{:02x}", c);
        pad(out, hex, directive, false);
      } else {
        badVerb(out, 'x', v);
      }
      return;
    case 's':
      if (v.index() == 5 || v.index() == 6) {
        pad(out, plainText(v), directive, false);
      } else {
        badVerb(out, 's', v);
      }
      return;
    case 'q':
      if (v.index() == 5 || v.index() == 6) {
        pad(out, quote(plainText(v)), directive, false);
      } else {
        badVerb(out, 'q', v);
      }
      return;
    case 'v':
      if (directive.sharp) {
        std::string text;
        if (v.index() == 5) {
          text = quote(std::get<std::string>(v));
        } else if (v.index() == 6) {
          text = "core::Error{" + quote(std::get<Error>(v).message()) + "}";
        } else if (v.index() == 7) {
          text = literal(std::get<Json>(v));
        } else {
          text = plainText(v);
        }
        pad(out, text, directive, false);
        return;
      }
      // Indexes 2 to 4 are the integers and the double, so "%05v" turns 42 into "00042" but fills
      // a string with blanks.
      pad(out, plainText(v), directive, v.index() >= 2 && v.index() <= 4);
      return;
    default:
      out += "%!";
      out += directive.verb;
      out += "(NOVERB)";
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past one character, or past an ill-formed sequence with c negative. start keeps the
    // beginning, so the original bytes can be copied or escaped one by one.
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {
      for (int32_t k = start; k < i; ++k) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[static_cast<size_t>(k)]));
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    // ASCII is settled without a table look-up. u_isprint counts the separators U+2028 and U+2029
    // as printable, so they are excluded by value and get escaped.
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80 || (u_isprint(c) && c != 0x2028 && c != 0x2029)) {
      out.append(s.data() + start, static_cast<size_t>(i - start));
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += fmt::format("\\U{:08x}", c);
    }
  }
  out += '"';
  return out;
}

std::string vsprintf(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto arg = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, percent - i);
    i = percent + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive directive;
    // Flags may come in any order. A leading '0' is taken as a flag here, so the width starts at
    // the next digit: "%-08d" gives minus, zero and width 8.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        directive.minus = true;
      } else if (f == '+') {
        directive.plus = true;
      } else if (f == '#') {
        directive.sharp = true;
      } else if (f == '0') {
        directive.zero = true;
      } else {
        break;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      directive.width = directive.width * 10 + static_cast<size_t>(format[i] - '0');
      ++i;
    }
    // A format that ends inside a directive uses up no argument, so one meant for it is listed as
    // extra below.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    directive.verb = format[i++];
    if (directive.verb == '%') {
      out += '%';
      continue;
    }
    // Checked before the verb is looked at, so an unknown verb without an argument prints MISSING,
    // not NOVERB.
    if (arg == args.end()) {
      out += "%!";
      out += directive.verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, directive, (arg++)->value());
  }
  // "%d" with 1 and true gives "1%!(EXTRA bool=true)".
  if (arg != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; arg != args.end(); ++arg, first = false) {
      if (!first) out += ", ";
      out += typeName(arg->value());
      out += '=';
      out += plainText(arg->value());
    }
    out += ')';
  }
  return out;
}

}  // namespace havrel::core
