// JSON Schemas (the 2020-12 dialect OpenAPI 3.1 uses) of the records web/json.h binds and renders,
// made from the same jsonMembers() lists, so a document that describes a body cannot drift from
// the code that reads or writes it. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/time.h"
#include "web/json.h"

namespace havrel::web {

// A request body is read by bindJSON: every member may be left out, JSON null binds to nothing at
// every level, and unknown members are ignored. A reply is written by toJSON: every member is
// there but an omitEmpty one left out when empty, an absent optional and a zero time are null,
// and nothing else is.
enum class SchemaUse { kRequest, kReply };

namespace detail {

// `schema` with JSON null allowed beside what it allows already.
nlohmann::ordered_json orNull(nlohmann::ordered_json schema);

// 64-bit integers by their OpenAPI format (the bounds would only be noise), narrower ones by
// their bounds.
template <class T>
nlohmann::ordered_json integerSchema() {
  if constexpr (sizeof(T) == 8 && std::is_signed_v<T>) {
    return {{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (sizeof(T) == 8) {
    return {{"type", "integer"}, {"minimum", 0}};
  } else {
    return {{"type", "integer"},
            {"minimum", std::numeric_limits<T>::min()},
            {"maximum", std::numeric_limits<T>::max()}};
  }
}

template <JSONRecord T>
nlohmann::ordered_json recordSchema(SchemaUse use);

// The schema of one value of type T; `omittedWhenEmpty` when it is an omitEmpty member of a reply,
// whose empty value is never written.
template <class T>
nlohmann::ordered_json valueSchema(SchemaUse use, bool omittedWhenEmpty = false) {
  nlohmann::ordered_json schema;
  if constexpr (std::is_same_v<T, std::string>) {
    schema = {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    schema = {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    schema = integerSchema<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    schema = {{"type", "number"}};
  } else if constexpr (std::is_same_v<T, core::Time>) {
    schema = {{"type", "string"}, {"format", "date-time"}};
    // A zero time is written as null, unless the member leaves it out.
    if (use == SchemaUse::kReply && !omittedWhenEmpty) schema = orNull(std::move(schema));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json::object();  // any value, null included
  } else if constexpr (kIsOptional<T>) {
    schema = valueSchema<typename T::value_type>(use);
    if (use == SchemaUse::kReply && !omittedWhenEmpty) schema = orNull(std::move(schema));
  } else if constexpr (kIsVector<T>) {
    schema = {{"type", "array"}, {"items", valueSchema<typename T::value_type>(use)}};
  } else if constexpr (kIsStringMap<T>) {
    schema = {{"type", "object"},
              {"additionalProperties", valueSchema<typename T::mapped_type>(use)}};
  } else if constexpr (JSONRecord<T>) {
    schema = recordSchema<T>(use);
  } else {
    static_assert(kUnsupported<T>, "member type has no JSON schema");
  }
  return use == SchemaUse::kRequest ? orNull(std::move(schema)) : schema;
}

template <JSONRecord T>
nlohmann::ordered_json recordSchema(SchemaUse use) {
  auto properties = nlohmann::ordered_json::object();
  auto required = nlohmann::ordered_json::array();
  const auto describe = [&](const auto& m) {
    using Value = std::remove_cvref_t<decltype(std::declval<T>().*(m.pointer))>;
    const bool omitted = use == SchemaUse::kReply && m.omitEmpty;
    properties[std::string(m.name)] = valueSchema<Value>(use, omitted);
    if (use == SchemaUse::kReply && !m.omitEmpty) required.push_back(std::string(m.name));
  };
  std::apply([&](const auto&... members) { (describe(members), ...); }, T::jsonMembers());
  nlohmann::ordered_json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (use == SchemaUse::kReply) {
    if (!required.empty()) schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
  }
  return schema;
}

}  // namespace detail

// The schema of record T as a request body or as a reply (see SchemaUse).
template <JSONRecord T>
nlohmann::ordered_json jsonSchemaOf(SchemaUse use) {
  return detail::recordSchema<T>(use);
}

// The schema of a reply that is an array of records T.
template <JSONRecord T>
nlohmann::ordered_json jsonArraySchemaOf() {
  return {{"type", "array"}, {"items", detail::recordSchema<T>(SchemaUse::kReply)}};
}

}  // namespace havrel::web
