// The API's OpenAPI document against the server that serves it: every mounted route is described
// and every described operation mounted, each route in the group its description names; every
// error code described is one the handlers can answer and every code they can answer is described;
// and real replies have a status, an error code and a body the document gives their operation.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/error_codes.h"
#include "api/handler.h"
#include "api/route_docs.h"
#include "app/api_routes.h"
#include "auth/token_service.h"
#include "core/clock.h"
#include "ops/openapi.h"
#include "support/scoped_env.h"

namespace havrel::ops {
namespace {

using Json = nlohmann::ordered_json;

// Built on first use and then shared by all tests in the process. It is never changed or destroyed
// before the tests end, so operationFor can hand out pointers into it.
const Json& apiDocument() {
  static const Json document = [] {
    auto built = buildOpenAPI(api::apiDescription());
    // The ASSERT macros return void and cannot be used in a function with a result, so a failed
    // build is recorded here and an empty object takes the document's place.
    if (!built) ADD_FAILURE() << built.error().message();
    return built.value_or(Json::object());
  }();
  return document;
}

// No token signed by this service is used here: the tests only mount routes with it or send
// requests without a token of its own.
std::shared_ptr<auth::TokenService> testTokenService() {
  return std::make_shared<auth::TokenService>(
      "public-token", "refresh-secret-0123456789abcdef012345678",
      "access-secret-0123456789abcdef0123456789", std::chrono::minutes(15), std::chrono::hours(24),
      core::systemClock());
}

// The routes havrel-server mounts besides the portal, with these handler options.
std::unique_ptr<web::Router> serverRouter(std::vector<api::Option> options) {
  // Each call builds a new router, agent registry and handler, so every test starts with its own
  // set.
  auto router = std::make_unique<web::Router>();
  auto agents = std::make_shared<agent::Registry>(core::systemClock(), std::chrono::minutes(2));
  const auto mounted = app::mountAPI(*router, api::newHandler(std::move(options)), agents);
  // A non-fatal check, because the function has to return a router; the caller goes on with
  // whatever was mounted.
  EXPECT_TRUE(mounted) << mounted.error().message();
  return router;
}

// Changes ASCII letters only and ignores the locale: 'g' is 103, and 103 - 32 = 71 is 'G'. OpenAPI
// writes method names in lower case and the router's routes have them in upper case.
std::string upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  return text;
}

struct Configuration {
  const char* name;
  // A function rather than a ready list, so the options, with their token service, are made when
  // the test runs and not while the suite is being registered.
  std::vector<api::Option> (*options)();
};

class MountedRoutesTest : public ::testing::TestWithParam<Configuration> {};

// Collects both sides as "METHOD path" strings and compares them in both directions, so each route
// missing on either side is reported by name. The groups are compared in a second pass.
TEST_P(MountedRoutesTest, AreExactlyTheDocumentedOperationsInTheirDescribedGroups) {
  const auto router = serverRouter(GetParam().options());
  std::set<std::string> mounted;
  for (const auto& route : router->routes()) {
    // Router patterns are brought into the document's path form first, or routes with parameters
    // would not match.
    mounted.insert(route.method + " " + openAPIPath(route.path));
  }
  std::set<std::string> documented;
  // items() only refers to the object it walks, which is fine here because the document is static.
  for (const auto& [path, item] : apiDocument()["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      documented.insert(upper(method) + " " + path);
    }
  }
  for (const auto& route : mounted) {
    EXPECT_TRUE(documented.contains(route)) << "mounted but not documented: " << route;
  }
  for (const auto& operation : documented) {
    EXPECT_TRUE(mounted.contains(operation)) << "documented but not mounted: " << operation;
  }

  // The guards a description adds come from its group, so the group must be the one that mounts.
  std::map<std::string, std::string> describedGroup;
  // Keyed by the path as the description writes it. The lookup below uses the router's own path,
  // so neither side goes through openAPIPath.
  for (const auto& op : api::apiDescription().operations) {
    describedGroup[op.method + " " + op.path] = op.group;
  }
  for (const auto& route : router->routes()) {
    const auto described = describedGroup.find(route.method + " " + route.path);
    if (described == describedGroup.end()) continue;  // reported above
    EXPECT_EQ(route.group, described->second) << route.method << " " << route.path;
  }
}

// There is one document for every configuration, so neither the token service nor the verification
// setting may change which routes are mounted or their groups. The last lambda names each run
// after its configuration.
INSTANTIATE_TEST_SUITE_P(
    Configurations, MountedRoutesTest,
    ::testing::Values(Configuration{"Defaults", [] { return std::vector<api::Option>{}; }},
                      Configuration{"SignedTokens",
                                    [] {
                                      return std::vector<api::Option>{
                                          api::WithTokenService(testTokenService()),
                                          api::WithEmailVerification(false)};
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks every reply of every operation and gathers its codes. Each must be in the list of the API,
// and afterwards each listed code must have turned up at least once, so adding a code to one side
// alone fails.
TEST(APIDocumentTest, DescribesExactlyTheErrorCodesTheServerCanAnswer) {
  std::set<std::string> described;
  for (const auto& [path, item] : apiDocument()["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      for (const auto& [status, reply] : operation["responses"].items()) {
        // The extension is optional; a reply without it adds no codes.
        if (!reply.contains("x-error-codes")) continue;
        for (const auto& code : reply["x-error-codes"]) {
          const std::string text = code.get<std::string>();
          EXPECT_TRUE(api::isErrorCode(text))
              << method << " " << path << " " << status << " names \"" << text
              << "\", which api/error_codes.h does not list";
          described.insert(text);
        }
      }
    }
  }
  for (const std::string_view code : api::kErrorCodes) {
    EXPECT_TRUE(described.contains(std::string(code)))
        << "\"" << code << "\" is listed but no operation describes it";
  }
}

TEST(APIDocumentTest, ErrorCodeKnowsOnlyListedCodes) {
  // Fatal, since the next line dereferences the same lookup.
  ASSERT_TRUE(api::ErrorCode::known("invalid_request"));
  EXPECT_EQ(api::ErrorCode::known("invalid_request")->text(), "invalid_request");
  EXPECT_EQ(api::ErrorCode::known(auth::kInvalidTokenError)->text(), auth::kInvalidTokenError);
  // A listed code with one letter added, which a match by prefix would let through.
  EXPECT_FALSE(api::ErrorCode::known("invalid_requests"));
  EXPECT_FALSE(api::ErrorCode::known(""));
}

// Why `value` does not match `schema` (the subset of JSON Schema the document uses), or "".
std::string schemaMismatch(const Json& value, const Json& schema, const std::string& at) {
  // Each keyword present is checked in turn and the first mismatch is returned. `at` is the path
  // to the value, such as body.items[2].id, and grows with each recursion into a member or
  // element. After a reference has matched, the checks go on, so keywords beside $ref count as
  // well.
  if (schema.contains("$ref")) {
    const std::string target = schema["$ref"].get<std::string>();
    const std::string prefix = "#/components/schemas/";
    const Json& schemas = apiDocument()["components"]["schemas"];
    // Cuts the fixed prefix: "#/components/schemas/User" leaves "User".
    const std::string name = target.substr(prefix.size());
    if (!schemas.contains(name)) return at + ": no schema " + target;
    if (auto why = schemaMismatch(value, schemas[name], at); !why.empty()) return why;
  }
  if (schema.contains("allOf")) {
    for (const auto& part : schema["allOf"]) {
      if (auto why = schemaMismatch(value, part, at); !why.empty()) return why;
    }
  }
  // Exactly one alternative must match, so a value that fits two is as wrong as one that fits
  // none. The reasons of the alternatives are dropped and only the number of matches is reported.
  if (schema.contains("oneOf")) {
    int matches = 0;
    for (const auto& part : schema["oneOf"])
      matches += schemaMismatch(value, part, at).empty() ? 1 : 0;
    if (matches != 1) return at + ": matches " + std::to_string(matches) + " of oneOf";
  }
  if (schema.contains("const") && value != schema["const"]) return at + ": not the constant";
  if (schema.contains("enum")) {
    const auto& allowed = schema["enum"];
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
      return at + ": " + value.dump() + " is not one of " + allowed.dump();
    }
  }
  if (schema.contains("type")) {
    // "type" may be one name or a list of them; both become a list, and the value has to fit one
    // entry.
    const Json types = schema["type"].is_array() ? schema["type"] : Json::array({schema["type"]});
    bool fits = false;
    for (const auto& type : types) {
      const std::string t = type.get<std::string>();
      // An integer also fits "number", but 1.0 does not fit "integer", because the parser stores
      // it as floating point.
      fits = fits || (t == "string" && value.is_string()) ||
             (t == "integer" && value.is_number_integer()) ||
             (t == "number" && value.is_number()) || (t == "boolean" && value.is_boolean()) ||
             (t == "object" && value.is_object()) || (t == "array" && value.is_array()) ||
             (t == "null" && value.is_null());
    }
    if (!fits) return at + ": " + value.dump() + " is not of type " + types.dump();
  }
  // Depends on the value and not on "type", so a schema without a type still has its members
  // checked when the value is an object.
  if (value.is_object()) {
    if (schema.contains("required")) {
      for (const auto& name : schema["required"]) {
        if (!value.contains(name.get<std::string>())) return at + ": no member " + name.dump();
      }
    }
    // A copy, because value() returns by value and supplies an empty object when the schema
    // declares no properties.
    const Json properties = schema.value("properties", Json::object());
    for (const auto& [name, member] : value.items()) {
      if (properties.contains(name)) {
        if (auto why = schemaMismatch(member, properties[name], at + "." + name); !why.empty()) {
          return why;
        }
      } else if (schema.contains("additionalProperties")) {
        const Json& extra = schema["additionalProperties"];
        if (extra.is_boolean() && !extra.get<bool>()) return at + ": unexpected member " + name;
        if (extra.is_object()) {
          if (auto why = schemaMismatch(member, extra, at + "." + name); !why.empty()) return why;
        }
      }
    }
  }
  if (value.is_array() && schema.contains("items")) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto why = schemaMismatch(value[i], schema["items"], at + "[" + std::to_string(i) + "]");
          !why.empty()) {
        return why;
      }
    }
  }
  // The empty string means a match; callers test it with empty().
  return "";
}

// The documented operation a request reaches: the route pattern its path matches.
const Json* operationFor(const std::string& method, std::string path) {
  // Drops the query. Without a '?', find returns npos and substr keeps the whole path.
  path = path.substr(0, path.find('?'));
  const auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t at = 0;
    // The bound includes p.size(), so a trailing slash yields a last empty part: "/a/" gives "",
    // "a" and "", and does not match the pattern "/a".
    while (at <= p.size()) {
      const size_t slash = p.find('/', at);
      parts.push_back(p.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    return parts;
  };
  const auto segments = split(path);
  const Json* best = nullptr;
  size_t bestStatic = 0;
  for (const auto& [pattern, item] : apiDocument()["paths"].items()) {
    const auto parts = split(pattern);
    // A parameter stands for exactly one segment, so patterns of another length cannot match.
    if (parts.size() != segments.size()) continue;
    size_t statics = 0;
    bool match = true;
    for (size_t i = 0; i < parts.size() && match; ++i) {
      // The part before the leading slash is empty, so it is tested before front() is called.
      const bool param = !parts[i].empty() && parts[i].front() == '{';
      match = param || parts[i] == segments[i];
      statics += param ? 0 : 1;
    }
    // The document's method keys are in lower case.
    const std::string key = [&] {
      std::string lower;
      for (const char ch : method)
        lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      return lower;
    }();
    // Among matching patterns the one with the most literal parts wins. For /api/auth/session,
    // that same pattern scores 4 with the empty first part, while /api/auth/{name} would score 3.
    // On a tie the earlier one in the document stays.
    if (match && item.contains(key) && (best == nullptr || statics > bestStatic)) {
      best = &item[key];
      bestStatic = statics;
    }
  }
  return best;
}

// Whether `response` is what the document says `request`'s operation answers.
void expectDocumented(const web::Request& request, const web::Response& response) {
  // Names the request and the start of the reply in every failure below; the body is cut at 200
  // characters to keep the message readable.
  SCOPED_TRACE(request.method + " " + request.target + " -> " + std::to_string(response.status) +
               " " + response.body.substr(0, 200));
  const Json* operation = operationFor(request.method, request.target);
  // A fatal failure leaves only this function, so the calling test still sends its remaining
  // requests.
  ASSERT_NE(operation, nullptr) << "no documented operation";
  const std::string status = std::to_string(response.status);
  ASSERT_TRUE((*operation)["responses"].contains(status)) << "status not documented";
  const Json& reply = (*operation)["responses"][status];
  const std::string contentType(response.headers.get("Content-Type").value_or(""));
  // Replies without a body, such as 204 or 304, end here and must be documented without content.
  // An empty reply with status 200 goes on and needs a documented media type.
  if (response.body.empty() && response.status != 200) {
    EXPECT_FALSE(reply.contains("content")) << "documented with a body";
    return;
  }
  ASSERT_TRUE(reply.contains("content")) << "documented without a body";
  // Removes parameters: "application/json; charset=utf-8" becomes "application/json".
  const std::string mediaType = contentType.substr(0, contentType.find(';'));
  ASSERT_TRUE(reply["content"].contains(mediaType)) << mediaType << " not documented";
  // Other media types, such as images, are checked by status and type only.
  if (mediaType != "application/json") return;
  // With exceptions turned off, invalid JSON comes back as a discarded value, which the next line
  // turns into a test failure.
  const auto body = Json::parse(response.body, nullptr, false);
  ASSERT_FALSE(body.is_discarded());
  EXPECT_EQ(schemaMismatch(body, reply["content"][mediaType]["schema"], "body"), "");
  // The code is compared only where the document lists codes for this status; otherwise the schema
  // check above is all there is.
  if (body.is_object() && body.contains("error") && reply.contains("x-error-codes") &&
      !reply["x-error-codes"].empty()) {
    const auto& codes = reply["x-error-codes"];
    EXPECT_NE(std::find(codes.begin(), codes.end(), body["error"]), codes.end())
        << body["error"] << " is not among " << codes;
  }
}

// Routes every request through `send`, which checks the reply against the document, so a test only
// has to name its requests.
class DocumentedRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests send this same value as X-Service-Token. SetUp runs before the test body builds
    // its router, so the variables are already set by then.
    env.set("INTERNAL_SERVICE_TOKEN", "service-token");
    // Also the agentId in the health report that the account test sends.
    env.set("XRAY_PROXY_NODES", "node-1.example.com");
  }

  // Takes the request by value because it completes it: a Host header unless the caller gave one,
  // and a loopback peer address in every case. The reply is returned for tests that need its body
  // or headers.
  web::Response send(const web::Router& router, web::Request request) {
    if (request.headers.get("Host") == std::nullopt) request.headers.add("Host", "havrel.test");
    request.remoteAddress = "127.0.0.1";
    web::Response response = router.serve(request);
    expectDocumented(request, response);
    return response;
  }

  static web::Request post(std::string target, std::string body) {
    return {.method = "POST", .target = std::move(target), .body = std::move(body)};
  }
  static web::Request get(std::string target) {
    return {.method = "GET", .target = std::move(target)};
  }
  // Takes and returns the request by value, so calls can be nested to add several headers.
  static web::Request withHeader(web::Request request, std::string name, std::string value) {
    request.headers.add(std::move(name), std::move(value));
    return request;
  }

  ::havrel::testing::ScopedEnv env;
};

// Refusals of each kind: the body, the guards of each group, a missing session, the feed.
TEST_F(DocumentedRepliesTest, RefusalsCarryADocumentedStatusCodeAndBody) {
  const auto router = serverRouter({});
  // Has 64 characters but was never issued by this router, which is new in this test.
  const std::string unknownSession = "Bearer " + std::string(64, 'a');
  // No particular status is expected from any of these; the reply only has to be one that the
  // document gives for the operation.
  const web::Request requests[] = {
      post("/api/auth/login", ""),
      post("/api/auth/login?password=x", "{}"),
      post("/api/auth/login", R"({"identifier":"nobody@example.com","password":"secret-123"})"),
      post("/api/auth/register", R"({"name":"a@b","email":"a@example.com","password":"x"})"),
      post("/api/auth/register/verify", R"({"email":"a@example.com","code":"12"})"),
      post("/api/auth/mfa/totp/qr", "{}"),
      post("/api/auth/mfa/totp/verify", R"({"token":"nope","code":"123456"})"),
      post("/api/auth/password/reset", R"({"email":""})"),
      post("/api/auth/token/refresh", "{}"),
      get("/api/auth/mfa/status"),
      get("/api/auth/oauth/login/nowhere"),
      get("/api/auth/session"),
      withHeader(get("/api/auth/session"), "Authorization", unknownSession),
      withHeader(get("/api/auth/subscriptions"), "Authorization", unknownSession),
      post("/api/auth/subscriptions", "{}"),
      withHeader(withHeader(post("/api/auth/register/send", R"({"email":"a@example.com"})"),
                            "Cookie", "hv_session=abc"),
                 "Origin", "https://elsewhere.example"),
      post("/api/admin/users", "{}"),
      get("/api/admin/agents/status"),
      get("/api/auth/admin/settings"),
      get("/api/agent/nodes"),
      get("/api/internal/public-overview"),
      withHeader(get("/api/internal/public-overview"), "X-Service-Token", "wrong"),
      withHeader(post("/api/internal/agents/report", "{}"), "X-Service-Token", "service-token"),
      withHeader(post("/api/internal/agents/report", std::string(70 * 1024, ' ')),
                 "X-Service-Token", "service-token"),
      get("/sub/not-a-token"),
  };
  for (const auto& request : requests) send(*router, request);
}

TEST_F(DocumentedRepliesTest, TheTokenMiddlewaresRefusalsAreDocumented) {
  // With a token service among the options, these requests meet its checks: one has no token, the
  // others have three dot-separated parts that the service did not sign.
  const auto router = serverRouter({api::WithTokenService(testTokenService())});
  send(*router, get("/api/auth/session"));
  send(*router, withHeader(get("/api/admin/blacklist"), "Authorization", "Bearer a.b.c"));
  send(*router, withHeader(get("/api/auth/feed"), "Authorization", "Bearer a.b.c"));
}

// A sign-up, a sign-in and the reads of a signed-in user, each reply against its schema.
TEST_F(DocumentedRepliesTest, AnAccountsRepliesMatchTheirSchemas) {
  // All requests share this router, and their order matters: the account must exist before the
  // sign-in, which yields the token that `as` attaches. With email verification off, the sign-up
  // completes without a mailed code.
  const auto router = serverRouter({api::WithEmailVerification(false)});
  send(*router, get("/healthz"));
  send(*router, get("/readyz"));
  send(*router, get("/api/auth/register/options"));
  const auto registered = send(
      *router, post("/api/auth/register",
                    R"({"name":"alice","email":"alice@example.com","password":"correct-horse"})"));
  // Fatal here and after the sign-in, since the rest depends on the account and its token.
  ASSERT_EQ(registered.status, 201);
  const auto signedIn = send(
      *router, post("/api/auth/login", R"({"identifier":"alice","password":"correct-horse"})"));
  ASSERT_EQ(signedIn.status, 200);
  const auto token = Json::parse(signedIn.body)["token"].get<std::string>();
  const auto as = [&](web::Request request) {
    return withHeader(std::move(request), "Authorization", "Bearer " + token);
  };
  send(*router, as(get("/api/auth/session")));
  send(*router, as(get("/api/auth/mfa/status")));
  send(*router, as(get("/api/auth/subscriptions")));
  send(*router, as(post("/api/auth/subscriptions", R"({"externalId":"sub-1","meta":{"a":1}})")));
  // Cancels the subscription that the request before it created, so both use the id sub-1.
  send(*router, as(post("/api/auth/subscriptions/cancel", R"({"externalId":"sub-1"})")));
  send(*router, as(get("/api/auth/feed")));
  send(*router, as(get("/api/auth/feed/qr")));
  // Two indexes, so that a low and a higher node number are both held against the document.
  send(*router, as(get("/api/auth/nodes/qr?index=0")));
  send(*router, as(get("/api/auth/nodes/qr?index=9")));
  send(*router, as(get("/api/agent/nodes")));
  send(*router, as(post("/api/auth/mfa/totp/provision", "{}")));
  send(*router, as(post("/api/auth/config/sync", "")));
  send(*router, as(get("/api/admin/blacklist")));
  send(*router,
       withHeader(get("/api/internal/public-overview"), "X-Service-Token", "service-token"));
  send(*router, withHeader(post("/api/internal/agents/report",
                                R"({"agentId":"node-1.example.com","healthy":true,"users":1})"),
                           "X-Service-Token", "service-token"));
  // Comes after the last use of the token, since signing out ends the session. The dummy GET only
  // serves to build the Authorization header.
  const web::Request signOut{
      .method = "DELETE", .target = "/api/auth/session", .headers = as(get("/")).headers};
  send(*router, signOut);
  // The ETag of this reply goes back in If-None-Match, so the second request asks for a document
  // the client already has; a 304 without a body would take the empty-body branch of
  // expectDocumented.
  const auto document = send(*router, get("/api/openapi.json"));
  send(*router, withHeader(get("/api/openapi.json"), "If-None-Match",
                           std::string(document.headers.get("ETag").value_or(""))));
}

}  // namespace
}  // namespace havrel::ops
