/*
 * Checks how a Description of operations, groups and schemas becomes an OpenAPI document, and how
 * such a document is served over HTTP. The build tests take a fresh value from smallDescription
 * and either inspect the JSON that buildOpenAPI returns or spoil one part and expect a refusal.
 * The mounting tests bypass the builder: they give small JSON documents to mountOpenAPI and pass
 * requests directly to the router, without a socket. No test depends on state left by another.
 */
#include "ops/openapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace havrel::ops {
namespace {

using Json = nlohmann::ordered_json;

// One group with a guard for every method and one for state changes only, and two operations.
Description smallDescription() {
  // Shares its status with the first operation's own 401 but carries another code, so the two have
  // to be merged. The header exists only on this side, which shows whether the merge keeps
  // headers.
  Reply refused = errorReply(401, "no session", {"session_token_required"});
  refused.headers.emplace_back("Retry-After", "seconds");
  // The refusal cases address these entries by index: operations[0] must stay the GET with its 200
  // body first, operations[1] the POST, and schemas[0] the referenced "Thing".
  return Description{
      .title = "t",
      .version = "1",
      .description = "d",
      .operations = {{.method = "GET",
                      .path = "/things/:thingId",
                      .group = "guarded",
                      .tag = "things",
                      .summary = "read",
                      .replies = {jsonReply(200, "the thing", ref("Thing")),
                                  errorReply(401, "unknown", {"invalid_session"})}},
                     {.method = "POST",
                      .path = "/things",
                      .group = "guarded",
                      .summary = "make",
                      .requestBody = Json{{"type", "object"}},
                      .replies = {emptyReply(204, "made")},
                      .security = std::vector<std::string>{"", "session"}}},
      .groups = {{.name = "guarded",
                  .replies = {refused},
                  .unsafeReplies = {errorReply(403, "other site", {"cross_site_request"})},
                  .security = {"session"}}},
      .schemas = {{"Thing", Json{{"type", "object"}}}}};
}

TEST(OpenAPIPathTest, WritesParametersInBraces) {
  // Only a colon that opens a segment marks a parameter, so "/a:b/c" comes through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/healthz", "/healthz"},
      {"/api/admin/users/:userId", "/api/admin/users/{userId}"},
      {"/api/admin/users/:userId/feed/rotate", "/api/admin/users/{userId}/feed/rotate"},
      {"/sub/:token", "/sub/{token}"},
      {"/a:b/c", "/a:b/c"},
  };
  for (const auto& [pattern, path] : cases) EXPECT_EQ(openAPIPath(pattern), path) << pattern;
}

TEST(BuildOpenAPITest, JoinsTheGroupsGuardsIntoEachOperation) {
  const auto document = buildOpenAPI(smallDescription());
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_EQ((*document)["openapi"], "3.1.0");

  const Json& read = (*document)["paths"]["/things/{thingId}"]["get"];
  // Equality of ordered_json objects depends on member order, so this pins the order of the
  // members as well as their values.
  EXPECT_EQ(read["parameters"][0], (Json{{"name", "thingId"},
                                         {"in", "path"},
                                         {"required", true},
                                         {"schema", {{"type", "string"}}}}));
  // The operation's 401 and the group's are one reply carrying both codes and the header.
  const Json& unauthorized = read["responses"]["401"];
  EXPECT_EQ(unauthorized["x-error-codes"], (Json{"invalid_session", "session_token_required"}));
  EXPECT_EQ(unauthorized["content"]["application/json"]["schema"]["properties"]["error"]["enum"],
            (Json{"invalid_session", "session_token_required"}));
  EXPECT_TRUE(unauthorized["headers"].contains("Retry-After"));
  // A GET never meets the guard of state changes; a POST does.
  EXPECT_FALSE(read["responses"].contains("403"));
  const Json& make = (*document)["paths"]["/things"]["post"];
  EXPECT_EQ(make["responses"]["403"]["x-error-codes"], Json{"cross_site_request"});
  EXPECT_FALSE(make["responses"]["204"].contains("content"));
  // The GET sets no schemes of its own and so takes the group's. Json::array is spelled out
  // because nested braces alone could be read as an object.
  EXPECT_EQ(read["security"], (Json::array({{{"session", Json::array()}}})));
  // An operation's own schemes win over its group's; "" makes a credential optional.
  EXPECT_EQ(make["security"], (Json::array({Json::object(), {{"session", Json::array()}}})));
  // Neither operation supplies an id, so the builder has to derive distinct ones.
  EXPECT_NE(read["operationId"], make["operationId"]);
  EXPECT_TRUE((*document)["components"]["schemas"].contains("Thing"));
  // The description declares only "Thing"; the builder adds "Error" itself.
  EXPECT_TRUE((*document)["components"]["schemas"].contains("Error"));
}

TEST(BuildOpenAPITest, RefusesAnInconsistentDescription) {
  struct Case {
    const char* name;
    void (*spoil)(Description&);
  };
  const Case cases[] = {
      {"unknown group", [](Description& d) { d.operations[0].group = "nobody"; }},
      {"operation twice", [](Description& d) { d.operations.push_back(d.operations[0]); }},
      {"two bodies for one status",
       [](Description& d) { d.operations[0].replies.push_back(emptyReply(200, "again")); }},
      {"a body and an error for one status",
       [](Description& d) {
         // The first operation already has a 200 with a JSON body. Two error replies for one
         // status can be joined, as the 401s are, but not an error and a body.
         d.operations[0].replies.push_back(errorReply(200, "odd", {"invalid_request"}));
       }},
      {"no such status", [](Description& d) { d.operations[1].replies[0].status = 99; }},
      {"reference to nothing",
       [](Description& d) { d.operations[0].replies[0].bodies[0].schema = ref("Nothing"); }},
      {"reference to nothing in a schema",
       [](Description& d) {
         // "Thing" still exists, so the operation's own reference resolves; only the one nested
         // under "items" dangles, and finding it means searching inside the schemas.
         d.schemas[0].second = Json{{"items", ref("Nothing")}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Description description = smallDescription();
    c.spoil(description);
    EXPECT_FALSE(buildOpenAPI(description));
  }
  // The unspoiled description still builds, so each refusal above comes from its one change.
  EXPECT_TRUE(buildOpenAPI(smallDescription()));
}

TEST(MountOpenAPITest, ServesTheDocumentWithAnETagAndRevalidates) {
  web::Router router;
  const Json document{{"openapi", "3.1.0"}, {"info", {{"title", "<t>"}}}};
  ASSERT_TRUE(mountOpenAPI(router, document));
  ASSERT_EQ(router.routes().size(), 1u);
  EXPECT_EQ(router.routes()[0], (web::MountedRoute{"GET", "/api/openapi.json", ""}));

  const auto fetch = [&router](std::optional<std::string> ifNoneMatch) {
    web::Request request{.method = "GET", .target = "/api/openapi.json"};
    if (ifNoneMatch) request.headers.add("If-None-Match", *ifNoneMatch);
    return router.serve(request);
  };
  const web::Response first = fetch(std::nullopt);
  ASSERT_EQ(first.status, 200);
  // Comparing parsed values leaves spacing and escaping in the served text free.
  EXPECT_EQ(Json::parse(first.body), document);
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json; charset=utf-8");
  const std::string etag(first.headers.get("ETag").value_or(""));
  ASSERT_EQ(etag.size(), 66u);  // a quoted SHA-256 in hexadecimal
  EXPECT_EQ(etag.front(), '"');

  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  // A weak tag, a list holding the tag and "*" all count as a match. The last case keeps the
  // opening quote and 19 digits and closes the quote again, so a mere prefix must not match.
  const Case cases[] = {
      {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
      {"*", 304},  {"\"other\"", 200}, {etag.substr(0, 20) + "\"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    const web::Response reply = fetch(c.ifNoneMatch);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("ETag"), etag);
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
    }
  }
}

// A different document gets a different tag, so a client's cached copy is not taken for it.
TEST(MountOpenAPITest, TheTagFollowsTheDocument) {
  // Both documents are mounted at the same path, so each needs its own router.
  web::Router a, b;
  ASSERT_TRUE(mountOpenAPI(a, Json{{"openapi", "3.1.0"}}));
  ASSERT_TRUE(mountOpenAPI(b, Json{{"openapi", "3.1.1"}}));
  const web::Request request{.method = "GET", .target = "/api/openapi.json"};
  EXPECT_NE(a.serve(request).headers.get("ETag"), b.serve(request).headers.get("ETag"));
}

}  // namespace
}  // namespace havrel::ops
