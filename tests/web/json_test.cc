/*
 * Follows JSON through its full circuit: text is parsed into one object, bound to a record's
 * members, turned back into a value by toJSON and rendered as text. The rendering tests fix
 * escaping, member order and number formats, and hold JSONWriter to the same output as renderJSON.
 * One table of refused bodies serves both the parser and the binder, which must fail alike and
 * leave the record unchanged. Profile and sampleProfile supply the record for most binding tests,
 * and a round trip joins the two directions.
 */
#include "web/json.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace havrel::web {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using namespace std::string_view_literals;

// U+FFFD, the Unicode replacement character, as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Used on its own, in a vector and in an optional, so nested binding is tried in each position.
// The optional zip keeps "not given" (null) apart from an empty string.
struct Address {
  std::string city;
  std::optional<std::string> zip;

  static constexpr auto jsonMembers() {
    return std::tuple{member("city", &Address::city), member("zip", &Address::zip)};
  }
  bool operator==(const Address&) const = default;
};

// The order in jsonMembers() is the order of the rendered text, which the toJSON test compares
// literally. A new member has to be added there, in sampleProfile() and in the expected texts. If
// it is left out of jsonMembers() but set in the sample, the round trip fails because the bound
// copy keeps the default.
struct Profile {
  std::string name;
  bool admin = false;
  int32_t age = 0;
  uint8_t level = 0;
  int64_t balance = 0;
  uint64_t quota = 0;
  double score = 0;
  float ratio = 0;
  core::Time createdAt;
  std::optional<int> limit;
  std::optional<core::Time> expiresAt;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counters;
  json extra;
  Address address;
  std::vector<Address> history;
  std::optional<Address> billing;

  static constexpr auto jsonMembers() {
    return std::tuple{member("name", &Profile::name),
                      member("admin", &Profile::admin),
                      member("age", &Profile::age),
                      member("level", &Profile::level),
                      member("balance", &Profile::balance),
                      member("quota", &Profile::quota),
                      member("score", &Profile::score),
                      member("ratio", &Profile::ratio),
                      member("createdAt", &Profile::createdAt),
                      member("limit", &Profile::limit),
                      member("expiresAt", &Profile::expiresAt),
                      member("tags", &Profile::tags),
                      member("counters", &Profile::counters),
                      member("extra", &Profile::extra),
                      member("address", &Profile::address),
                      member("history", &Profile::history),
                      member("billing", &Profile::billing)};
  }
  bool operator==(const Profile&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so a failed comparison of two profiles
// prints JSON instead of raw bytes. It has to stay in the namespace of Profile.
void PrintTo(const Profile& p, std::ostream* os) { *os << renderJSON(toJSON(p)); }

// Every member holds something other than its default, including text that needs escaping.
Profile sampleProfile() {
  Profile p;
  p.name = "Åsa <admin> & \"co\"\u2028\n";
  p.admin = true;
  p.age = -42;
  p.level = 255;
  // The two ends of the 64-bit ranges. A detour through double would lose digits here: the
  // uint64_t maximum would come back as 18446744073709551616.
  p.balance = std::numeric_limits<int64_t>::min();
  p.quota = std::numeric_limits<uint64_t>::max();
  p.score = 0.1;
  // 0.25 is exact in binary, so widening the float to double still renders as 0.25. A value such
  // as 0.1f would show extra digits.
  p.ratio = 0.25f;
  p.createdAt = core::Time::fromUnix(1700000000, 123);
  // An optional that holds zero, which must be written as 0 and not as null.
  p.limit = 0;
  // A time before 1970 whose nanoseconds still count forward: one day before the epoch plus half a
  // second is 1969-12-31T00:00:00.5Z.
  p.expiresAt = core::Time::fromUnix(-86400, 500000000);
  p.tags = {"b", "", "a"};
  p.counters = {{"zeta", 1}, {"alpha", -2}};
  p.extra = json::parse(R"({"z":[1,"x",{"k":null}],"a":1.5})");
  p.address = {"Oslo", "0150"};
  p.history = {{"Bergen", std::nullopt}, {"Tromsø", "9008"}};
  p.billing = Address{"Bodø", std::nullopt};
  return p;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// --- Rendering ---

TEST(JsonRender, SortsMapMembersAtEveryDepth) {
  // json keeps object members in a sorted map, so the scrambled keys come out in order at each
  // level, including objects inside arrays. Array elements keep their places.
  const json value = json::parse(
      R"({"zeta":[{"b":1,"a":{"y":null,"x":[]}}],"alpha":{"d":{},"c":"s"},"mid":[[{"q":2,"p":1}]]})");
  EXPECT_EQ(
      renderJSON(value),
      R"({"alpha":{"c":"s","d":{}},"mid":[[{"p":1,"q":2}]],"zeta":[{"a":{"x":[],"y":null},"b":1}]})");
}

// Order comes from the type that held the members first. The plain json value under "alpha" is
// already sorted when it is copied into the ordered record, while the ordered_json under "mid"
// keeps y before x.
TEST(JsonRender, RecordKeepsInsertionOrderAndNestedMapIsSorted) {
  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = json{{"b", 2}, {"a", json{{"y", 1}, {"x", 2}}}};
  record["mid"] = ordered_json{{"y", 1}, {"x", 2}};
  EXPECT_EQ(renderJSON(record),
            R"({"zeta":1,"alpha":{"a":{"x":2,"y":1},"b":2},"mid":{"y":1,"x":2}})");
}

// The form with an output string appends and does not clear it, so a caller can put a prefix such
// as "data: " in front or write several values in a row.
TEST(JsonRender, AppendingFormsKeepExistingText) {
  std::string out = "data: ";
  renderJSON(json{{"b", 1}, {"a", 2}}, out);
  out += ' ';
  renderJSON(ordered_json{{"b", 1}, {"a", 2}}, out);
  EXPECT_EQ(out, R"(data: {"a":2,"b":1} {"b":1,"a":2})");
}

TEST(JsonRender, EscapesStringsInValuesAndKeys) {
  struct Case {
    std::string_view input;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"<script>", R"(\u003cscript\u003e)"},
      {"a&b", R"(a\u0026b)"},
      {"say \"hi\" \\ /", R"(say \"hi\" \\ /)"},
      {"\n\r\t", R"(\n\r\t)"},
      {"\b\f", R"(\u0008\u000c)"},
      {"\0\x01\x1f"sv, R"(\u0000\u0001\u001f)"},
      {"\x7f", "\x7f"},
      {"é€😀", "é€😀"},
      {"a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      // The neighbours of U+2028/U+2029 share their first two bytes and need no escape.
      {"\u2027\u202a", "\u2027\u202a"},
      {"plain text with no escapes", "plain text with no escapes"},
  };
  // Keys go through the same escaping as values, so both are checked. Parsing the result must give
  // back the input, which proves that the escapes change the spelling and not the text.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const std::string input(c.input);
    EXPECT_EQ(renderJSON(json(input)), "\"" + std::string(c.escaped) + "\"");
    EXPECT_EQ(renderJSON(json{{input, 1}}), "{\"" + std::string(c.escaped) + "\":1}");
    EXPECT_EQ(json::parse(renderJSON(json(input))).get<std::string>(), input);
  }
}

// Writes `value` (no numbers: the writer has none) through a JSONWriter.
void writeThrough(JSONWriter& w, const ordered_json& value) {
  if (value.is_object()) {
    w.beginObject();
    for (const auto& [key, member] : value.items()) {
      // The writer wants the key directly before its value, and the recursive call may write a
      // whole object or array as that value.
      w.key(key);
      writeThrough(w, member);
    }
    w.endObject();
  } else if (value.is_array()) {
    w.beginArray();
    for (const auto& element : value) writeThrough(w, element);
    w.endArray();
  } else if (value.is_string()) {
    w.value(value.get_ref<const std::string&>());
  } else if (value.is_boolean()) {
    w.value(value.get<bool>());
  } else {
    // Anything not handled above ends here as null. A number in the cases would therefore differ
    // from what renderJSON writes.
    w.value(nullptr);
  }
}

TEST(JsonWriter, WritesWhatTheRendererWrites) {
  // Mixes three situations: 0xC3 lacks its continuation byte and 0xFF can start nothing, so each
  // becomes U+FFFD, while the last three bytes are a valid U+2028 and are escaped.
  const std::string invalid = "a\xC3(b\xFF\xE2\x80\xA8";
  const ordered_json cases[] = {
      ordered_json::object(),
      ordered_json::array(),
      ordered_json{{"a", nullptr}},
      ordered_json{{"a", ordered_json::object()}, {"b", ordered_json::array()}, {"c", true}},
      ordered_json::array({ordered_json::array(), ordered_json::object(), false, nullptr, "x"}),
      ordered_json{{"outer", {{"inner", ordered_json::array({"x", "y"})}, {"after", "z"}}},
                   {"last", ordered_json::array({ordered_json{{"k", "v"}}, ordered_json{}})}},
      ordered_json{{"<key>&", "say \"hi\" \n\u2028"}, {invalid, invalid}},
  };
  for (const ordered_json& value : cases) {
    // dump() throws on invalid UTF-8 by default. The replace handler lets the trace be built for
    // the case with broken bytes.
    SCOPED_TRACE(value.dump(-1, ' ', false, json::error_handler_t::replace));
    // The starting text shows that the writer appends to the string it was given and adds no comma
    // before its first value.
    std::string written = "prefix ";
    JSONWriter w(written);
    writeThrough(w, value);
    EXPECT_EQ(written, "prefix " + renderJSON(value));
  }

  std::string list;
  JSONWriter(list).value(std::vector<std::string>{"a", "<b>"});
  EXPECT_EQ(list, R"(["a","\u003cb\u003e"])");
  std::string literal;
  JSONWriter(literal).value("text");  // a string, not the bool a literal would convert to
  EXPECT_EQ(literal, R"("text")");
}

TEST(JsonRender, ReplacesEachMaximalInvalidUtf8SubpartOnce) {
  const std::string r(kReplacement);
  struct Case {
    const char* name;
    std::string_view input;
    std::string expected;
  };
  // Bytes that begin a valid sequence but do not complete it count as one error: 0xE2 0x82 before
  // "z" gives one replacement, and "z" is still read. Where the second byte is already impossible,
  // each byte is its own error: 0xE0 0x80 0xAF gives three, since 0x80 cannot follow 0xE0. An
  // incomplete lead byte does not swallow a valid sequence after it, so 0xC3 followed by the euro
  // sign keeps the euro sign.
  const Case cases[] = {
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"two lone continuation bytes", "\x80\xBF", r + r},
      {"truncated sequence before ASCII", "\xE2\x82z", r + "z"},
      {"truncated sequence at the end", "ok\xF0\x9F\x98", "ok" + r},
      {"truncated sequence before a valid one", "\xC3\xE2\x82\xAC", r + "€"},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", r + r + r + r},
      {"surrogate code point", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"0xFF", "\xFF", r},
      {"0xFE then valid", "\xFE\xC3\xA9", r + "é"},
      {"invalid between escapes", "<\xFF>", "\\u003c" + r + "\\u003e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rendered = renderJSON(json(std::string(c.input)));
    EXPECT_EQ(rendered, "\"" + c.expected + "\"");
    // With exceptions off, a failed parse returns a discarded value, which is not a string, so bad
    // output fails the next assertion instead of throwing.
    const json reparsed = json::parse(rendered, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(reparsed.is_string());
  }
}

TEST(JsonRender, ArbitraryBytesAlwaysRenderAsValidJson) {
  // The seed is fixed and the sequence of mt19937 is set by the C++ standard, so a failing input
  // appears again on the next run.
  std::mt19937 random(20240229);
  std::vector<std::string> inputs;
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 0 to 23, so the empty string is covered as well as sequences cut off at the
    // end.
    std::string s(random() % 24, '\0');
    // Mostly high bytes, so lead and continuation bytes meet in every combination.
    for (char& c : s)
      c = static_cast<char>(random() % 4 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
    inputs.push_back(std::move(s));
  }
  for (const std::string& input : inputs) {
    // The same bytes serve as key and value, so both paths meet the broken UTF-8.
    const std::string rendered = renderJSON(json{{input, input}});
    const json reparsed = json::parse(rendered, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(reparsed.is_object()) << testing::PrintToString(input);
    // The replaced text is valid UTF-8, so rendering it again changes nothing.
    EXPECT_EQ(renderJSON(reparsed), rendered);
  }
}

TEST(JsonRender, Numbers) {
  struct Case {
    json value;
    std::string_view expected;
  };
  // A double without a fraction keeps ".0", so a reader still sees a floating-point number, and
  // negative zero keeps its sign. JSON has no way to write NaN or infinity, so these become null.
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(renderJSON(c.value), c.expected);
    // The ordered type must format numbers in the same way as the sorted one.
    EXPECT_EQ(renderJSON(ordered_json(c.value)), c.expected);
  }
}

TEST(JsonRender, DoublesReadBackBitForBit) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread over the whole range of exponents, unlike random values from an
    // interval. NaN and infinity turn up as well and are skipped, because they render as null and
    // cannot be read back.
    const double d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    const std::string rendered = renderJSON(json(d));
    const json reparsed = json::parse(rendered, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(reparsed.is_number_float()) << rendered;
    // The bits are compared because == treats 0.0 and -0.0 as equal and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(reparsed.get<double>()), std::bit_cast<uint64_t>(d))
        << rendered;
  }
}

// --- Parsing ---

struct RefusedBody {
  const char* name;
  // A string_view with an explicit length, so that a body can contain NUL bytes and go on after
  // them.
  std::string_view body;
  // Only a part of the error message; the tests look for it with HasSubstr.
  const char* message;
};
// Byte positions count from zero: in {"a":} the brace that stands where a value should be is byte
// 5. In the NUL cases, {"identifier":"x"} fills bytes 0 to 17, so the NUL after it is byte 18. A
// complete object in front does not rescue a body with more text behind it.
constexpr RefusedBody kRefusedBodies[] = {
    {"empty", "", "invalid JSON body: empty body"},
    {"blank", " \t\r\n ", "invalid JSON body: empty body"},
    {"missing value", R"({"a":})", "malformed JSON at byte 5"},
    {"unterminated", R"({"a":1)", "the body ends too early"},
    {"trailing garbage", R"({"a":1} x)", "malformed JSON at byte 8"},
    {"two objects", "{}{}", "malformed JSON at byte 2"},
    // nlohmann stops reading at a NUL, so without a check of our own what follows it is ignored.
    {"NUL at the end", "{\"identifier\":\"x\"}\0"sv, "malformed JSON: NUL byte at byte 18"},
    {"NUL then garbage", "{\"identifier\":\"x\"}\0{\"broken"sv,
     "malformed JSON: NUL byte at byte 18"},
    {"NUL inside a string", "{\"a\":\"x\0y\"}"sv, "malformed JSON: NUL byte at byte 7"},
    {"NUL before the object", "\0{}"sv, "malformed JSON: NUL byte at byte 0"},
    {"NUL between spaces", " \0 {}"sv, "malformed JSON: NUL byte at byte 1"},
    {"single quotes", "{'a':1}", "malformed JSON at byte 1"},
    {"comment", "{/* c */}", "malformed JSON"},
    {"leading zero", R"({"a":01})", "malformed JSON"},
    {"lone surrogate escape", R"({"a":"\ud800"})", "malformed JSON"},
    {"invalid UTF-8 in a string", "{\"a\":\"\xFF\"}", "malformed JSON"},
    {"truncated UTF-8 at the end", "{\"a\":\"\xE2\x82", "malformed JSON"},
    {"number beyond double", R"({"a":1e400})", "number out of range"},
    {"negative number beyond double", R"({"a":[-1e400]})", "number out of range"},
    {"array", "[1,2]", "body is a JSON array, not an object"},
    {"number", "42", "body is a JSON number, not an object"},
    {"string", R"("s")", "body is a JSON string, not an object"},
    {"null", "null", "body is a JSON null, not an object"},
    {"boolean", "true", "body is a JSON boolean, not an object"},
};

TEST(JsonParse, RefusesBodiesThatAreNotOneObject) {
  for (const RefusedBody& c : kRefusedBodies) {
    SCOPED_TRACE(c.name);
    const auto result = parseJSONObject(c.body);
    ASSERT_FALSE(result.has_value());
    // The sentinel lets a caller recognise the kind of error, and the message says what was wrong.
    // Both are checked because neither implies the other.
    EXPECT_TRUE(core::Is(result.error(), ErrInvalidJSON));
    EXPECT_THAT(result.error().message(), HasSubstr(c.message));
  }
}

TEST(JsonParse, AcceptsOneObjectWithSurroundingSpace) {
  const auto result = parseJSONObject(" \r\n{\"a\":[1,{\"b\":null}],\"c\":\"\u00e9\"}\t ");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, json::parse(R"({"a":[1,{"b":null}],"c":"é"})"));
  // If parsing failed, value_or would give a JSON null, which differs from an empty object, so the
  // comparison also covers the error case.
  EXPECT_EQ(parseJSONObject("{}").value_or(nullptr), json::object());
}

// Wraps `inner` in `levels` arrays or objects inside the top-level object, so the body nests
// `levels + 1` deep.
std::string nestedBody(int levels, bool objects) {
  // With levels = 2 this gives {"a":{"a":{"a":1}}}, and the array form gives {"a":[[]]}; both are
  // three deep. The object form needs the 1 as its innermost value, while the innermost array may
  // be empty.
  if (objects) return "{\"a\":" + repeat("{\"a\":", levels) + "1" + repeat("}", levels) + "}";
  return "{\"a\":" + repeat("[", levels) + repeat("]", levels) + "}";
}

TEST(JsonParseDepth, LimitIsExactForArraysAndObjects) {
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    // The outer object adds one level, so kMaxJSONDepth - 1 inner levels reach the limit exactly
    // and one more exceeds it. Testing both sides catches a limit that is off by one.
    const auto atLimit = parseJSONObject(nestedBody(kMaxJSONDepth - 1, objects));
    EXPECT_TRUE(atLimit.has_value()) << atLimit.error().message();
    const auto overLimit = parseJSONObject(nestedBody(kMaxJSONDepth, objects));
    ASSERT_FALSE(overLimit.has_value());
    EXPECT_TRUE(core::Is(overLimit.error(), ErrInvalidJSON));
    EXPECT_THAT(overLimit.error().message(), HasSubstr("nesting deeper than 512 levels"));
  }
}

TEST(JsonParseDepth, RefusesHostileNestingBeforeParsing) {
  // A long string first, full of brackets and escapes, so the scan has real work to do.
  const std::string pad = repeat("[{\\\"\\\\", 200000);
  // The third body never closes its brackets, yet the error must name the depth and not the
  // syntax, which shows that depth is checked first. In the last one, six characters repeated
  // 200000 times put 1.2 million bytes inside a string before the real nesting starts.
  const std::string bodies[] = {
      nestedBody(10000, false),  // well-formed: only the depth limit can refuse it
      nestedBody(10000, true),
      repeat("[", 10000),
      "{\"pad\":\"" + pad + "\",\"a\":" + repeat("[", 10000) + repeat("]", 10000) + "}",
  };
  for (const std::string& body : bodies) {
    // Only the first 40 characters go into the trace; the longest body would fill the log with
    // more than a megabyte.
    SCOPED_TRACE(body.substr(0, 40));
    // steady_clock is not moved by changes to the system time, so the measured span cannot jump.
    const auto start = std::chrono::steady_clock::now();
    const auto result = parseJSONObject(body);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(core::Is(result.error(), ErrInvalidJSON));
    EXPECT_THAT(result.error().message(), HasSubstr("nesting deeper than 512 levels"));
    // A linear scan takes milliseconds here even under sanitizers.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
  }
}

TEST(JsonParseDepth, BracketsInsideStringsAreNotNesting) {
  const std::string brackets = repeat("[{", 10000);
  struct Case {
    const char* name;
    std::string body;
    std::string a;
  };
  // Each body holds 20000 opening brackets, far beyond the limit, but only inside strings. In the
  // second case the quote in front of them is escaped, so the string is still open when they
  // begin. The expected text shows that they also arrive unchanged.
  const Case cases[] = {
      {"plain string", "{\"a\":\"" + brackets + "\"}", brackets},
      {"after an escaped quote", "{\"a\":\"\\\"" + brackets + "\"}", "\"" + brackets},
      {"in a key", "{\"" + brackets + "\":1,\"a\":\"x\"}", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parseJSONObject(c.body);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ((*result)["a"], c.a);
  }
  // An escaped backslash does not escape the closing quote, so these brackets are real nesting.
  const auto result =
      parseJSONObject("{\"a\":\"\\\\\",\"b\":" + repeat("[", 600) + repeat("]", 600) + "}");
  // The body starts with {"a":"\\", where the second backslash is already used up by the first, so
  // the quote closes the string. The 600 arrays that follow are real and exceed 512. A scan that
  // looked only at the character before the quote would believe it was still inside the string.
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), HasSubstr("nesting deeper than 512 levels"));
}

// --- Binding ---

TEST(JsonBind, RefusedBodiesLeaveTheRecordAlone) {
  for (const RefusedBody& c : kRefusedBodies) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each body. Its members differ from their defaults, so a binder that
    // cleared or wrote something before failing would be noticed.
    Profile p = sampleProfile();
    const auto result = bindJSON(c.body, p);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(core::Is(result.error(), ErrInvalidJSON));
    EXPECT_THAT(result.error().message(), HasSubstr(c.message));
    EXPECT_EQ(p, sampleProfile());
  }
}

TEST(JsonBind, UnknownMembersAreIgnoredAndNullKeepsEveryMember) {
  Profile p = sampleProfile();
  // Names are matched by exact case, so "Name" counts as unknown. null means "no change" even for
  // extra, which could hold a JSON null of its own: binding null does not store one there. Inside
  // address and billing the same rule applies one level down.
  const auto result = bindJSON(R"({
      "unknown": {"deep": [1, {"x": true}]}, "Name": "case matters",
      "name": null, "admin": null, "age": null, "level": null, "balance": null, "quota": null,
      "score": null, "ratio": null, "createdAt": null, "limit": null, "expiresAt": null,
      "tags": null, "counters": null, "extra": null, "address": {"zip": null}, "history": null,
      "billing": {"city": null}})"sv,
                               p);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(p, sampleProfile());
}

TEST(JsonBind, RefusesMembersOfTheWrongType) {
  struct Case {
    std::string_view body;
    const char* path;
    const char* problem;
  };
  // The path leads to the exact place: indexes count from zero, as in tags[1], map keys follow a
  // dot, as in counters.b, and both combine in history[1].zip. An integer member looks at how the
  // number is written, so 1.0 and 1e2 are refused although their values are whole.
  const Case cases[] = {
      {R"({"name":5})", "name", "expected string, got integer"},
      {R"({"name":["a"]})", "name", "expected string, got array"},
      {R"({"admin":"true"})", "admin", "expected boolean, got string"},
      {R"({"admin":1})", "admin", "expected boolean, got integer"},
      {R"({"age":"5"})", "age", "expected integer, got string"},
      {R"({"age":1.5})", "age", "expected integer, got floating-point number"},
      {R"({"age":1e2})", "age", "expected integer, got floating-point number"},
      {R"({"age":1.0})", "age", "expected integer, got floating-point number"},
      {R"({"quota":true})", "quota", "expected integer, got boolean"},
      {R"({"score":"0.5"})", "score", "expected number, got string"},
      {R"({"createdAt":1700000000})", "createdAt", "expected RFC 3339 time string, got integer"},
      {R"({"createdAt":"yesterday"})", "createdAt", "is not an RFC 3339 time"},
      {R"({"expiresAt":"2024-13-01T00:00:00Z"})", "expiresAt", "is not an RFC 3339 time"},
      {R"({"limit":"10"})", "limit", "expected integer, got string"},
      {R"({"tags":"a"})", "tags", "expected array, got string"},
      {R"({"tags":["a",1]})", "tags[1]", "expected string, got integer"},
      {R"({"counters":[1]})", "counters", "expected object, got array"},
      {R"({"counters":{"a":1,"b":"2"}})", "counters.b", "expected integer, got string"},
      {R"({"address":"Oslo"})", "address", "expected object, got string"},
      {R"({"address":{"city":1}})", "address.city", "expected string, got integer"},
      {R"({"history":[{"city":"a"},{"zip":false}]})", "history[1].zip",
       "expected string, got boolean"},
      {R"({"billing":[]})", "billing", "expected object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Profile p;
    const auto result = bindJSON(c.body, p);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(core::Is(result.error(), ErrInvalidJSON));
    // The quotes around the path are part of the search, so an error that names only tags does not
    // pass for tags[1].
    EXPECT_THAT(result.error().message(), HasSubstr(fmt::format("member \"{}\" ", c.path)));
    EXPECT_THAT(result.error().message(), HasSubstr(c.problem));
  }
}

// One member per integer width and sign plus both floating-point types, so that the range check
// can be tried at the limits of each.
struct Numbers {
  uint8_t u8 = 0;
  int8_t i8 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;

  static constexpr auto jsonMembers() {
    return std::tuple{member("u8", &Numbers::u8),   member("i8", &Numbers::i8),
                      member("i32", &Numbers::i32), member("u32", &Numbers::u32),
                      member("i64", &Numbers::i64), member("u64", &Numbers::u64),
                      member("f", &Numbers::f),     member("d", &Numbers::d)};
  }
};

TEST(JsonBind, NumbersAreRangeCheckedIntoTheMemberType) {
  struct Case {
    const char* member;
    const char* value;
    const char* stored;  // as toJSON renders it; nullptr when the value is refused
  };
  // Most integer cases come in pairs, the last value that fits and the first that does not: 255 is
  // stored in u8 and 256 is refused. A value out of range must not wrap around or be clamped.
  // Floating-point members accept integers but round to what they can hold, so
  // 18446744073709551615 in d becomes 18446744073709551616.0.
  const Case cases[] = {
      {"u8", "255", "255"},
      {"u8", "256", nullptr},
      {"u8", "300", nullptr},
      {"u8", "-1", nullptr},
      {"i8", "-128", "-128"},
      {"i8", "127", "127"},
      {"i8", "-129", nullptr},
      {"i8", "128", nullptr},
      {"i32", "2147483647", "2147483647"},
      {"i32", "-2147483648", "-2147483648"},
      {"i32", "2147483648", nullptr},
      {"i32", "-2147483649", nullptr},
      {"i32", "-0", "0"},
      {"u32", "4294967295", "4294967295"},
      {"u32", "4294967296", nullptr},
      {"i64", "-9223372036854775808", "-9223372036854775808"},
      {"i64", "9223372036854775807", "9223372036854775807"},
      {"i64", "9223372036854775808", nullptr},
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"u64", "-1", nullptr},
      {"f", "0.5", "0.5"},
      {"f", "3.4e38", "3.3999999521443642e+38"},  // the nearest float, widened to double
      {"f", "3.5e38", nullptr},
      {"f", "-1e39", nullptr},
      {"d", "1e308", "1e+308"},
      {"d", "5", "5.0"},
      {"d", "-9223372036854775808", "-9223372036854775808.0"},
      {"d", "18446744073709551615", "18446744073709551616.0"},
  };
  for (const Case& c : cases) {
    // Doubled braces are fmt's way to write one brace, so u8 and 255 give {"u8":255}.
    const std::string body = fmt::format(R"({{"{}":{}}})", c.member, c.value);
    SCOPED_TRACE(body);
    Numbers n;
    const auto result = bindJSON(body, n);
    if (c.stored == nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(core::Is(result.error(), ErrInvalidJSON));
      EXPECT_THAT(result.error().message(),
                  HasSubstr(fmt::format("member \"{}\" is out of range", c.member)));
      // A refused value has nothing to render, so the rest of the loop is for accepted ones.
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ordered_json rendered = toJSON(n);
    // operator[] adds a null for a missing name here, so a member that toJSON left out would show
    // up as "null" and fail the comparison.
    EXPECT_EQ(renderJSON(rendered[c.member]), c.stored);
  }
}

TEST(JsonBind, IntegerBeyondUint64IsNotAnInteger) {
  Numbers n;
  // This is 2^64, one more than uint64_t can hold. The parser falls back to double for such a
  // number, so the error concerns the type and not the range.
  const auto result = bindJSON(R"({"u64":18446744073709551616})"sv, n);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(),
              HasSubstr("member \"u64\" has the wrong type: expected integer"));
}

TEST(JsonBind, FromAValueBuiltInCode) {
  // Values built in code store non-negative integers as signed, unlike parsed text.
  Numbers n;
  ASSERT_TRUE(bindJSON(json{{"u8", 200}, {"u64", 7}, {"i8", -5}}, n).has_value());
  EXPECT_EQ(n.u8, 200);
  EXPECT_EQ(n.u64, 7u);
  EXPECT_EQ(n.i8, -5);

  // 300 does not fit into uint8_t. After the refusal u8 still holds the 200 from the first call.
  const auto tooBig = bindJSON(json{{"u8", 300}}, n);
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_THAT(tooBig.error().message(), HasSubstr("member \"u8\" is out of range"));
  EXPECT_EQ(n.u8, 200);

  const auto notObject = bindJSON(json::array({1}), n);
  ASSERT_FALSE(notObject.has_value());
  EXPECT_TRUE(core::Is(notObject.error(), ErrInvalidJSON));
  // The message says "value" where the text form says "body", since no body was involved here.
  EXPECT_THAT(notObject.error().message(), HasSubstr("value is a JSON array, not an object"));
}

TEST(JsonBind, ArraysAndObjectsReplaceTheMemberAndNullElementsStayDefault) {
  Profile p;
  // Old contents are put in first, so the test can tell replacing from appending or merging.
  p.tags = {"old"};
  p.counters = {{"old", 9}};
  p.history = {{"Old", "1"}};
  const std::string body =
      R"({"tags":["a",null,"b"],"counters":{"y":null,"x":1},"history":[null,{"city":"New"}]})";
  ASSERT_TRUE(bindJSON(body, p).has_value());
  // A null inside a container still counts as an element and gets the default of its type: an
  // empty string here, 0 for the map key "y", and an empty Address in history. That differs from
  // null for a whole member, which changes nothing.
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(p.counters, (std::map<std::string, int64_t>{{"x", 1}, {"y", 0}}));
  EXPECT_EQ(p.history, (std::vector<Address>{{"", std::nullopt}, {"New", std::nullopt}}));
}

TEST(JsonBind, NestedRecordAndOptionalMergeIntoWhatIsThere) {
  Profile p;
  p.address = {"Oslo", "0150"};
  const auto result = bindJSON(R"({"address":{"city":"Bergen"},"billing":{"zip":"5003"}})", p);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Only city was sent, so the old zip stays. billing was unset, so the binder starts from a
  // default Address and fills in zip, leaving city empty.
  EXPECT_EQ(p.address, (Address{"Bergen", "0150"}));
  EXPECT_EQ(p.billing, (Address{"", "5003"}));
}

TEST(JsonBind, RoundTripsEveryMemberTypeThroughToJSON) {
  const Profile original = sampleProfile();
  // Goes through real text and not just the value, so escaping, time formatting and number output
  // all have to be undone exactly.
  const std::string text = renderJSON(toJSON(original));
  Profile bound;
  const auto result = bindJSON(text, bound);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(bound, original);
  // Seconds and nanoseconds in one number: 1700000000 s and 123 ns. The digits below a microsecond
  // must survive the text form.
  EXPECT_EQ(bound.createdAt.unixNanos(), 1700000000'000000123);
}

TEST(JsonBind, TimeWithOffsetIsStoredInUtc) {
  Profile p;
  const auto result = bindJSON(R"({"createdAt":"2024-01-02T03:04:05.5+02:00"})", p);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The offset is subtracted: 03:04:05.5 at +02:00 is 01:04:05.5 UTC, which is 1704157445 seconds
  // plus 500000000 ns.
  EXPECT_EQ(p.createdAt, core::Time::fromUnix(1704157445, 500000000));
}

// --- Rendering records ---

TEST(JsonToJSON, KeepsMemberOrderAndWritesUnsetValuesAsNull) {
  // An unset time, an unset optional and an empty json value become null, but empty containers
  // stay [] and {}. Clients can therefore rely on each member being present.
  EXPECT_EQ(renderJSON(toJSON(Profile{})),
            R"({"name":"","admin":false,"age":0,"level":0,"balance":0,"quota":0,"score":0.0,)"
            R"("ratio":0.0,"createdAt":null,"limit":null,"expiresAt":null,"tags":[],"counters":{},)"
            R"("extra":null,"address":{"city":"","zip":null},"history":[],"billing":null})");
  // Fractions of a second are written only as far as needed: 123 ns takes nine digits, while half
  // a second is just .5. The counters come out by key, although "zeta" was listed first in the
  // sample.
  EXPECT_EQ(
      renderJSON(toJSON(sampleProfile())),
      R"({"name":"Åsa \u003cadmin\u003e \u0026 \"co\"\u2028\n","admin":true,"age":-42,)"
      R"("level":255,"balance":-9223372036854775808,"quota":18446744073709551615,"score":0.1,)"
      R"("ratio":0.25,"createdAt":"2023-11-14T22:13:20.000000123Z","limit":0,)"
      R"("expiresAt":"1969-12-31T00:00:00.5Z","tags":["b","","a"],)"
      R"("counters":{"alpha":-2,"zeta":1},"extra":{"a":1.5,"z":[1,"x",{"k":null}]},)"
      R"("address":{"city":"Oslo","zip":"0150"},)"
      R"("history":[{"city":"Bergen","zip":null},{"city":"Tromsø","zip":"9008"}],)"
      R"("billing":{"city":"Bodø","zip":null}})");
}

// All members are registered with memberOmitEmpty, so whatever still appears in the output of a
// default Sparse is exempt from the rule.
struct Sparse {
  std::string s;
  bool b = false;
  int i = 0;
  uint64_t u = 0;
  double d = 0;
  core::Time t;
  std::optional<std::string> o;
  std::vector<int> v;
  std::map<std::string, int> m;
  json j;
  Address a;

  static constexpr auto jsonMembers() {
    return std::tuple{memberOmitEmpty("s", &Sparse::s), memberOmitEmpty("b", &Sparse::b),
                      memberOmitEmpty("i", &Sparse::i), memberOmitEmpty("u", &Sparse::u),
                      memberOmitEmpty("d", &Sparse::d), memberOmitEmpty("t", &Sparse::t),
                      memberOmitEmpty("o", &Sparse::o), memberOmitEmpty("v", &Sparse::v),
                      memberOmitEmpty("m", &Sparse::m), memberOmitEmpty("j", &Sparse::j),
                      memberOmitEmpty("a", &Sparse::a)};
  }
};

TEST(JsonToJSON, OmitEmptyLeavesOutOnlyEmptyValues) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*set)(Sparse&);
    const char* expected;
  };
  // Empty depends on the type: zero for numbers, false for bool, no elements for containers. An
  // optional is empty only when unset, so one that holds "" is written. A json member is empty
  // only when null, so {} and false stay. A time set to the epoch is not the unset time. The
  // nested record appears in each result because it is written whatever it holds.
  const Case cases[] = {
      {"all empty; a nested record is always written", [](Sparse&) {},
       R"({"a":{"city":"","zip":null}})"},
      {"string", [](Sparse& x) { x.s = "x"; }, R"({"s":"x","a":{"city":"","zip":null}})"},
      {"bool", [](Sparse& x) { x.b = true; }, R"({"b":true,"a":{"city":"","zip":null}})"},
      {"negative int", [](Sparse& x) { x.i = -1; }, R"({"i":-1,"a":{"city":"","zip":null}})"},
      {"unsigned", [](Sparse& x) { x.u = 1; }, R"({"u":1,"a":{"city":"","zip":null}})"},
      {"double", [](Sparse& x) { x.d = 0.5; }, R"({"d":0.5,"a":{"city":"","zip":null}})"},
      {"time", [](Sparse& x) { x.t = core::Time::fromUnix(1); },
       R"({"t":"1970-01-01T00:00:01Z","a":{"city":"","zip":null}})"},
      {"time at the epoch is not zero", [](Sparse& x) { x.t = core::Time::fromUnix(0); },
       R"({"t":"1970-01-01T00:00:00Z","a":{"city":"","zip":null}})"},
      {"optional holding an empty string", [](Sparse& x) { x.o = ""; },
       R"({"o":"","a":{"city":"","zip":null}})"},
      {"vector holding zero", [](Sparse& x) { x.v = {0}; },
       R"({"v":[0],"a":{"city":"","zip":null}})"},
      {"map",
       [](Sparse& x) {
         x.m = {{"k", 0}};
       },
       R"({"m":{"k":0},"a":{"city":"","zip":null}})"},
      {"json empty object", [](Sparse& x) { x.j = json::object(); },
       R"({"j":{},"a":{"city":"","zip":null}})"},
      {"json false", [](Sparse& x) { x.j = false; }, R"({"j":false,"a":{"city":"","zip":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Sparse per case, so only the member changed by set() can add to the output.
    Sparse x;
    c.set(x);
    EXPECT_EQ(renderJSON(toJSON(x)), c.expected);
  }
}

}  // namespace
}  // namespace havrel::web
