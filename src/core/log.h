// The process-wide structured logger: a lower-case message plus key/value fields, at the levels
// info, warn and error. Lines go to standard error as
//   2026-12-15T12:00:00.123Z warn email sender not configured; suppressing email delivery
//   subject="Hi"
// Safe to call from any thread. Tests read what was logged through log::Capture.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace havrel::core::log {

enum class Level { kInfo, kWarn, kError };

struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const Error& err) : key(k), value(err.message()) {}
  template <std::integral I>
  Field(std::string_view k, I v) : key(k), value(std::to_string(v)) {}

  std::string key;
  std::string value;
};

struct Entry {
  Level level;
  std::string message;
  std::vector<Field> fields;

  // The value of the first field named `key`, or nullptr.
  const std::string* field(std::string_view key) const;
};

void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});
inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::kInfo, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::kWarn, message, fields);
}
inline void error(std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::kError, message, fields);
}

// Lines are written to standard error in batches by a background thread, a few milliseconds after
// they are logged; warnings and errors are written before the call returns. flush() returns once
// everything logged before it has been written; it also runs when the process exits normally.
// The writing thread does not survive fork(): a child must exec before it logs or exits normally.
void flush();

// Entries below `level` are dropped. The default is info.
void setLevel(Level level);

// The text of one line without its time stamp: `warn message key=value key="two words"`. A value
// is quoted when it is empty or holds a blank, '"', '=', '\', a control, a hidden character
// (core::isHiddenChar: NEL, U+2028, bidi controls, zero-width characters) or invalid UTF-8. Within
// the message, the keys and quoted values, controls and bytes that are not UTF-8 are written \xHH
// (\n, \r and \t as such), hidden characters beyond ASCII \uHHHH (\UHHHHHHHH past U+FFFF), and
// a backslash (and, within quotes, a quote) escaped, so a record is always one line of visible
// text that reads back to exactly what was logged.
std::string formatEntry(const Entry& entry);

// While a Capture lives, entries are recorded by it instead of being printed. Captures nest; the
// newest one records.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> entries() const;

 private:
  friend void write(Level, std::string_view, std::initializer_list<Field>);
  Capture* previous_;
  std::vector<Entry> entries_;
};

}  // namespace havrel::core::log
