// printf-style formatting for failure texts and messages. Verbs:
//   %d  an integer              %s  plain text (an error's message, a JSON string's contents)
//   %q  a double-quoted string with escapes
//   %v  a value's default text  %+v the same (records are passed as JSON and print alike)
//   %#v a literal form that shows the kind: "text", true, 42, <nil>, object{"k":"v"}, array{1, 2}
//   %x  lower-case hexadecimal of an integer or the bytes of a string
//   %%  a percent sign
// Flags '-' and '0' and a width apply to %d, %s, %q, %v and %x ("%06d"). A verb that does not fit
// its argument prints as %!d(string=hi); a missing argument as %!d(MISSING); extra arguments are
// listed at the end as %!(EXTRA int=1).
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace havrel::core {

class FormatArg {
 public:
  FormatArg(std::nullptr_t) : value_(std::monostate{}) {}
  FormatArg(bool v) : value_(v) {}
  template <std::signed_integral I>
  FormatArg(I v) : value_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) FormatArg(U v) : value_(static_cast<uint64_t>(v)) {}
  FormatArg(double v) : value_(v) {}
  FormatArg(const char* v) : value_(std::string(v ? v : "")) {}
  FormatArg(std::string_view v) : value_(std::string(v)) {}
  FormatArg(const std::string& v) : value_(v) {}
  FormatArg(const Error& v) : value_(v) {}
  FormatArg(const std::optional<Error>& v) {
    if (v) {
      value_ = *v;
    } else {
      value_ = std::monostate{};
    }
  }
  FormatArg(const nlohmann::json& v) : value_(v) {}
  FormatArg(const nlohmann::ordered_json& v) : value_(nlohmann::json(v)) {}

  using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Error,
                             nlohmann::json>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string vsprintf(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  return vsprintf(format, {FormatArg(args)...});
}

// `s` in double quotes: \" \\ \n \r \t \a \b \f \v short escapes, other control characters and
// invalid bytes as \xNN, non-printable characters as \uNNNN; printable Unicode kept as is.
std::string quote(std::string_view s);

}  // namespace havrel::core
