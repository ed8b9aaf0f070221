// The request and response of one HTTP exchange, as the router sees them. The network server and
// the in-process callers (tests, the acceptance program) build a Request and read a Response; the
// router itself never touches a socket.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace havrel::web {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field named `name` with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of `name`, or nothing when no such field exists.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> getAll(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Whether `name` may be written as a header field name (an RFC 9110 token) and `value` as its value
// (no CR, LF or NUL, which would end the field or the header early and let the rest be read as
// fields of the sender's choosing).
bool isFieldName(std::string_view name);
bool isFieldValue(std::string_view value);

// Whether an If-None-Match value names one of `tags` (each written with its quotes), compared
// weakly (W/ ignored), or is "*".
bool matchesETag(std::string_view ifNoneMatch, std::initializer_list<std::string_view> tags);

struct Request {
  std::string method{};
  // The request target: the path, optionally followed by "?" and the query string.
  std::string target{};
  Headers headers{};
  std::string body{};
  // True when the request arrived over TLS (decides the Secure attribute of cookies).
  bool tls = false;
  std::string remoteAddress{};
  core::Context context = core::Context::background();
};

// Also the response recorder of in-process callers: the status starts at 200.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Every "Set-Cookie" value, in the order they were set.
  std::vector<std::string> setCookies() const;
};

}  // namespace havrel::web
