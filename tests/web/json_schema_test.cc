/*
 * Checks the JSON schema derived from a record's jsonMembers() for its two uses, requests and
 * replies. One record with many member kinds is described both ways, since the same member may be
 * null in a request and not in a reply. A last test renders real records with toJSON and compares
 * their member names with the reply schema, so the two cannot drift apart unnoticed.
 */
#include "web/json_schema.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace havrel::web {
namespace {

using Json = nlohmann::ordered_json;

struct schemaInner {
  int32_t count = 0;
  static constexpr auto jsonMembers() { return std::tuple{member("count", &schemaInner::count)}; }
};

// One member of every kind the binder knows.
struct schemaRecord {
  std::string name;
  bool on = false;
  int64_t big = 0;
  uint64_t size = 0;
  double ratio = 0;
  // Both times have the same type; only the registration differs. "at" uses member and "seen" uses
  // memberOmitEmpty, which decides whether a zero time is null or absent in a reply.
  core::Time at;
  core::Time seen;
  std::optional<std::string> nick;
  std::vector<std::string> tags;
  std::map<std::string, bool> flags;
  nlohmann::json any;
  schemaInner inner;
  std::string note;
  static constexpr auto jsonMembers() {
    return std::tuple{member("name", &schemaRecord::name),
                      member("on", &schemaRecord::on),
                      member("big", &schemaRecord::big),
                      member("size", &schemaRecord::size),
                      member("ratio", &schemaRecord::ratio),
                      member("at", &schemaRecord::at),
                      memberOmitEmpty("seen", &schemaRecord::seen),
                      member("nick", &schemaRecord::nick),
                      member("tags", &schemaRecord::tags),
                      member("flags", &schemaRecord::flags),
                      member("any", &schemaRecord::any),
                      member("inner", &schemaRecord::inner),
                      memberOmitEmpty("note", &schemaRecord::note)};
  }
};

TEST(JSONSchemaTest, ARequestMayLeaveOutOrNullEveryMember) {
  const Json schema = jsonSchemaOf<schemaRecord>(SchemaUse::kRequest);
  EXPECT_EQ(schema["type"], "object");
  EXPECT_FALSE(schema.contains("required"));
  // Unknown members are ignored, so they are allowed.
  EXPECT_FALSE(schema.contains("additionalProperties"));
  // This reference is const, so operator[] does not add a missing key; the key has to exist.
  const Json& p = schema["properties"];
  const std::pair<const char*, Json> cases[] = {
      {"name", {{"type", {"string", "null"}}}},
      {"on", {{"type", {"boolean", "null"}}}},
      {"big", {{"type", {"integer", "null"}}, {"format", "int64"}}},
      {"size", {{"type", {"integer", "null"}}, {"minimum", 0}}},
      {"ratio", {{"type", {"number", "null"}}}},
      {"at", {{"type", {"string", "null"}}, {"format", "date-time"}}},
      {"seen", {{"type", {"string", "null"}}, {"format", "date-time"}}},
      {"nick", {{"type", {"string", "null"}}}},
      {"tags", {{"type", {"array", "null"}}, {"items", {{"type", {"string", "null"}}}}}},
      {"flags",
       {{"type", {"object", "null"}}, {"additionalProperties", {{"type", {"boolean", "null"}}}}}},
      {"any", Json::object()},
      {"inner",
       {{"type", {"object", "null"}},
        {"properties",
         {{"count",
           {{"type", {"integer", "null"}}, {"minimum", INT32_MIN}, {"maximum", INT32_MAX}}}}}}},
  };
  // ordered_json objects compare in insertion order, so the expected "type" has to come before
  // "format" or "minimum", just as the schema writes them.
  for (const auto& [name, expected] : cases) EXPECT_EQ(p[name], expected) << name;
}

TEST(JSONSchemaTest, AReplyHasEveryMemberButTheOmittedAndNullOnlyWhereToJSONWritesIt) {
  const Json schema = jsonSchemaOf<schemaRecord>(SchemaUse::kReply);
  EXPECT_EQ(schema["additionalProperties"], false);
  // "seen" and "note" are absent because they may be left out. "nick" is listed although it may be
  // null: required means that the member is present, not that it has a value. The order follows
  // jsonMembers().
  EXPECT_EQ(schema["required"], (Json{"name", "on", "big", "size", "ratio", "at", "nick", "tags",
                                      "flags", "any", "inner"}));
  const Json& p = schema["properties"];
  const std::pair<const char*, Json> cases[] = {
      {"name", {{"type", "string"}}},
      // A zero time is written as null; an omitEmpty one is left out instead.
      {"at", {{"type", {"string", "null"}}, {"format", "date-time"}}},
      {"seen", {{"type", "string"}, {"format", "date-time"}}},
      {"nick", {{"type", {"string", "null"}}}},
      {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}},
      {"inner",
       {{"type", "object"},
        {"properties",
         {{"count", {{"type", "integer"}, {"minimum", INT32_MIN}, {"maximum", INT32_MAX}}}}},
        {"required", {"count"}},
        {"additionalProperties", false}}},
      {"note", {{"type", "string"}}},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(p[name], expected) << name;
}

// What toJSON writes of a record fits the reply schema, member for member.
TEST(JSONSchemaTest, TheReplySchemaNamesWhatToJSONWrites) {
  schemaRecord empty;
  // A time other than zero and a text that is not empty make toJSON write the two members it
  // leaves out of the empty record.
  schemaRecord full{.name = "n", .seen = core::Time::fromUnix(1), .note = "x"};
  const Json schema = jsonSchemaOf<schemaRecord>(SchemaUse::kReply);
  // The empty record shows that required members are written even when unset, and the full one
  // that the optional names are also known to the schema. Either record alone would leave one half
  // unchecked.
  for (const schemaRecord* record : {&empty, &full}) {
    const Json written = toJSON(*record);
    for (const auto& required : schema["required"]) {
      EXPECT_TRUE(written.contains(required.get<std::string>())) << required;
    }
    for (const auto& [name, value] : written.items()) {
      EXPECT_TRUE(schema["properties"].contains(name)) << name;
    }
  }
  // The same zero time, once per registration: "seen" disappears, "at" stays as null.
  EXPECT_FALSE(toJSON(empty).contains("seen"));
  EXPECT_TRUE(toJSON(empty)["at"].is_null());
}

}  // namespace
}  // namespace havrel::web
