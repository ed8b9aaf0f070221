// JSON for the web layer: the one renderer every reply goes through, the parser every request body
// goes through, and binding between request/reply records and JSON driven by one member list.
// Everything here is stateless and safe to call from any number of threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace havrel::web {

// Appends the compact JSON text of `value` to `out`. Object members of a nlohmann::json come out
// sorted by key (it is map-backed); an ordered_json keeps insertion order. Inside strings `<`, `>`,
// `&`, U+2028 and U+2029 are escaped so a reply can be embedded in HTML or a script. Invalid UTF-8
// is replaced by U+FFFD, one per maximal subpart (Unicode's recommended practice, as browsers do):
// a sequence cut short becomes one U+FFFD, while a stray byte (0xFF, a lone continuation byte) and
// each byte of an overlong form or an encoded surrogate get one each. NaN and infinities, which
// JSON cannot express, are written as null. Never throws.
void renderJSON(const nlohmann::json& value, std::string& out);
void renderJSON(const nlohmann::ordered_json& value, std::string& out);
std::string renderJSON(const nlohmann::json& value);
std::string renderJSON(const nlohmann::ordered_json& value);

// Writes JSON text straight into a string, for replies on hot paths that would otherwise build a
// nlohmann tree only to render it. Strings are escaped exactly as renderJSON escapes them, so the
// text is the same as renderJSON's when the caller writes object members in the order renderJSON
// would: sorted by key for what is a nlohmann::json elsewhere. Commas are the writer's business;
// the caller only pairs every begin with its end and every key with one value.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}

  JSONWriter& beginObject();
  JSONWriter& endObject();
  JSONWriter& beginArray();
  JSONWriter& endArray();
  JSONWriter& key(std::string_view name);
  JSONWriter& value(std::string_view text);
  // Without this a string literal would convert to bool.
  JSONWriter& value(const char* text) { return value(std::string_view(text)); }
  JSONWriter& value(bool b);
  JSONWriter& value(std::nullptr_t);
  JSONWriter& value(const std::vector<std::string>& texts);

 private:
  // A bracket that opens or closes an object or array, and text written as it stands (true,
  // false, null), each with the comma before it when one is due.
  JSONWriter& open(char bracket);
  JSONWriter& close(char bracket);
  JSONWriter& literal(std::string_view text);

  std::string& out_;
  bool needComma_ = false;
};

// Every failure to read a request body wraps this error; its message says what was wrong.
extern const core::Error ErrInvalidJSON;

// Bodies nesting arrays and objects deeper than this are refused before they are parsed; the
// top-level object is level 1.
inline constexpr int kMaxJSONDepth = 512;

// Parses a request body that must be exactly one JSON object (white space around it allowed).
// Refuses, wrapping ErrInvalidJSON: an empty or blank body, nesting deeper than kMaxJSONDepth,
// malformed JSON (including trailing text, a raw NUL byte anywhere, invalid UTF-8 and numbers
// beyond double range), and any value that is not an object.
std::expected<nlohmann::json, core::Error> parseJSONObject(std::string_view body);

// One member of a record: its JSON name and where it lives in the record.
template <class Record, class Value>
struct Member {
  std::string_view name;
  Value Record::*pointer;
  // Left out of toJSON when empty: "" / empty vector or map / absent optional / zero Time / false /
  // 0 / null nlohmann::json. Nested records are always written.
  bool omitEmpty;
};

template <class Record, class Value>
constexpr Member<Record, Value> member(std::string_view name, Value Record::*pointer) {
  return {name, pointer, false};
}

template <class Record, class Value>
constexpr Member<Record, Value> memberOmitEmpty(std::string_view name, Value Record::*pointer) {
  return {name, pointer, true};
}

// A record opts in to binding and rendering with `static constexpr auto jsonMembers()` returning a
// std::tuple of member()/memberOmitEmpty() descriptors. Member types: std::string, bool, integers,
// float/double, core::Time (RFC 3339 text), std::optional, std::vector, std::map<std::string, U>,
// nlohmann::json (any value) and other records.
template <class T>
concept JSONRecord = requires {
  T::jsonMembers();
};

namespace detail {

// Why a value could not be bound, and where: `path` grows outwards as the failure is handed up
// ("city", then "history[1].city").
struct BindFailure {
  std::string path;
  std::string problem;
};
using BindResult = std::optional<BindFailure>;  // empty on success

BindFailure wrongType(const nlohmann::json& value, std::string_view expected);
void prefixMember(BindFailure& failure, std::string_view name);
void prefixIndex(BindFailure& failure, size_t index);
core::Error bindError(const BindFailure& failure);
core::Error notAnObject(const nlohmann::json& value, std::string_view what);

BindResult readString(const nlohmann::json& value, std::string& out);
BindResult readBool(const nlohmann::json& value, bool& out);
BindResult readSigned(const nlohmann::json& value, int64_t min, int64_t max, int64_t& out);
BindResult readUnsigned(const nlohmann::json& value, uint64_t max, uint64_t& out);
BindResult readDouble(const nlohmann::json& value, double maxMagnitude, double& out);
BindResult readTime(const nlohmann::json& value, core::Time& out);

nlohmann::ordered_json timeToJSON(core::Time t);
// Appends without the duplicate-key search of ordered_json::emplace; callers know keys are unique.
void appendMember(nlohmann::ordered_json& object, std::string_view name,
                  nlohmann::ordered_json value);

template <class T>
inline constexpr bool kIsOptional = false;
template <class U>
inline constexpr bool kIsOptional<std::optional<U>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class U, class A>
inline constexpr bool kIsVector<std::vector<U, A>> = true;
template <class T>
inline constexpr bool kIsStringMap = false;
template <class U, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, U, C, A>> = true;
template <class T>
inline constexpr bool kUnsupported = false;

template <JSONRecord T>
BindResult bindMembers(const nlohmann::json& object, T& out);

// JSON null binds to nothing at every level: a member keeps its value, a new vector element or map
// entry stays default-constructed. Arrays and objects replace the previous content of the member.
template <class T>
BindResult bindValue(const nlohmann::json& value, T& out) {
  if (value.is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    return readString(value, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return readBool(value, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t n = 0;
    auto failure =
        readSigned(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n);
    if (!failure) out = static_cast<T>(n);
    return failure;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t n = 0;
    auto failure = readUnsigned(value, std::numeric_limits<T>::max(), n);
    if (!failure) out = static_cast<T>(n);
    return failure;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    auto failure = readDouble(value, static_cast<double>(std::numeric_limits<T>::max()), d);
    if (!failure) out = static_cast<T>(d);
    return failure;
  } else if constexpr (std::is_same_v<T, core::Time>) {
    return readTime(value, out);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = value;
    return std::nullopt;
  } else if constexpr (kIsOptional<T>) {
    if (!out) out.emplace();
    return bindValue(value, *out);
  } else if constexpr (kIsVector<T>) {
    if (!value.is_array()) return wrongType(value, "array");
    T items;
    items.reserve(value.size());
    for (const auto& element : value) {
      typename T::value_type item{};
      if (auto failure = bindValue(element, item)) {
        prefixIndex(*failure, items.size());
        return failure;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return std::nullopt;
  } else if constexpr (kIsStringMap<T>) {
    if (!value.is_object()) return wrongType(value, "object");
    T entries;
    for (const auto& [key, element] : *value.get_ptr<const nlohmann::json::object_t*>()) {
      typename T::mapped_type item{};
      if (auto failure = bindValue(element, item)) {
        prefixMember(*failure, key);
        return failure;
      }
      entries.emplace_hint(entries.end(), key, std::move(item));
    }
    out = std::move(entries);
    return std::nullopt;
  } else if constexpr (JSONRecord<T>) {
    if (!value.is_object()) return wrongType(value, "object");
    return bindMembers(value, out);
  } else {
    static_assert(kUnsupported<T>, "member type has no JSON binding");
  }
}

template <class Record, class Value>
BindResult bindMember(const nlohmann::json& object, const Member<Record, Value>& m, Record& out) {
  const auto it = object.find(m.name);
  if (it == object.end()) return std::nullopt;
  auto failure = bindValue(*it, out.*m.pointer);
  if (failure) prefixMember(*failure, m.name);
  return failure;
}

template <JSONRecord T>
BindResult bindMembers(const nlohmann::json& object, T& out) {
  BindResult failure;
  // The fold over || stops at the first member that fails.
  std::apply([&](const auto&... members) { ((failure = bindMember(object, members, out)) || ...); },
             T::jsonMembers());
  return failure;
}

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, core::Time>) {
    return value.isZero();
  } else if constexpr (kIsOptional<T>) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value.is_null();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

template <JSONRecord T>
nlohmann::ordered_json recordToJSON(const T& record);

template <class T>
nlohmann::ordered_json toJSONValue(const T& value) {
  if constexpr (std::is_same_v<T, core::Time>) {
    return timeToJSON(value);
  } else if constexpr (kIsOptional<T>) {
    if (!value) return nullptr;
    return toJSONValue(*value);
  } else if constexpr (kIsVector<T>) {
    auto array = nlohmann::ordered_json::array();
    array.get_ref<nlohmann::ordered_json::array_t&>().reserve(value.size());
    for (const auto& element : value) {
      array.push_back(toJSONValue<typename T::value_type>(element));
    }
    return array;
  } else if constexpr (kIsStringMap<T>) {
    auto object = nlohmann::ordered_json::object();
    for (const auto& [key, element] : value) appendMember(object, key, toJSONValue(element));
    return object;
  } else if constexpr (JSONRecord<T>) {
    return recordToJSON(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                       std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json(value);
  } else {
    static_assert(kUnsupported<T>, "member type has no JSON rendering");
  }
}

template <JSONRecord T>
nlohmann::ordered_json recordToJSON(const T& record) {
  auto object = nlohmann::ordered_json::object();
  const auto renderMember = [&](const auto& m) {
    const auto& value = record.*m.pointer;
    if (m.omitEmpty && isEmpty(value)) return;
    appendMember(object, m.name, toJSONValue(value));
  };
  std::apply([&](const auto&... members) { (renderMember(members), ...); }, T::jsonMembers());
  return object;
}

}  // namespace detail

// Binds the members `out` describes from an already parsed object. Members the record does not
// name are ignored and a null member leaves its field unchanged. On failure (wrapping
// ErrInvalidJSON, the message naming the member path such as "history[1].city") `out` may already
// hold some of the new values; callers discard it. Constrained to exactly nlohmann::json so that
// text arguments pick the overload below.
template <std::same_as<nlohmann::json> Json, JSONRecord T>
std::expected<void, core::Error> bindJSON(const Json& object, T& out) {
  if (!object.is_object()) return std::unexpected(detail::notAnObject(object, "value"));
  if (auto failure = detail::bindMembers(object, out)) {
    return std::unexpected(detail::bindError(*failure));
  }
  return {};
}

// Parses `body` with parseJSONObject, then binds it as above.
template <JSONRecord T>
std::expected<void, core::Error> bindJSON(std::string_view body, T& out) {
  auto object = parseJSONObject(body);
  if (!object) return std::unexpected(object.error());
  return bindJSON(*object, out);
}

// Renders a record as an object with its members in jsonMembers() order: core::Time as RFC 3339
// text with nanoseconds (zero time as null), absent optionals as null, std::map sorted by key.
template <JSONRecord T>
nlohmann::ordered_json toJSON(const T& record) {
  return detail::recordToJSON(record);
}

}  // namespace havrel::web
