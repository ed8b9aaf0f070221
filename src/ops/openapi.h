// The OpenAPI 3.1 document of the HTTP API: the types a route table is described in (operations,
// their replies with the error codes each can carry, and the route groups whose middleware answers
// before a handler), the document built from such a description, and the route that serves it.
// Knows nothing of accounts: the description comes from the API (api/route_docs.h).
// Building is done once at start; the mounted route only reads what was built.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "web/router.h"

namespace havrel::ops {

// A JSON Schema in the 2020-12 dialect of OpenAPI 3.1.
using Schema = nlohmann::ordered_json;

// One body a reply may have.
struct Body {
  std::string mediaType = "application/json";
  Schema schema = Schema::object();  // {} allows any body of the media type
};

// One status an operation answers with. An error reply is one with error codes or free text: its
// body is the shared error object, whose "error" member holds one of `errorCodes` (or, with
// `freeText`, a text passed through from a failure), and the members of `errorMembers` beside it.
struct Reply {
  int status = 200;
  std::string description;
  std::vector<Body> bodies;  // none: no body
  std::vector<std::string> errorCodes;
  bool freeText = false;
  Schema errorMembers = Schema::object();                    // property name -> schema
  std::vector<std::pair<std::string, std::string>> headers;  // name, description
};

// A query or header parameter; path parameters come from the path.
struct Parameter {
  std::string name;
  std::string in = "query";
  std::string description;
  Schema schema = {{"type", "string"}};
  bool required = false;
};

struct Operation {
  std::string method;  // upper case, as mounted
  std::string path;    // as mounted: ":name" for a parameter
  std::string group;   // the name of the route group that mounts it
  std::string tag;
  std::string summary;
  std::string description;
  std::vector<Parameter> parameters;
  std::optional<Schema> requestBody;  // a JSON body; none when the operation reads no body
  std::vector<Reply> replies;
  // Security schemes, each one way to be admitted ("" for no credential at all); none: the
  // group's.
  std::optional<std::vector<std::string>> security;
};

// A route group: what its middleware may answer before any handler of the group runs, for every
// method (`replies`) or for methods that change state only (`unsafeReplies`: all but GET and HEAD),
// and the security schemes that admit a request to its routes.
struct Group {
  std::string name;
  std::vector<Reply> replies;
  std::vector<Reply> unsafeReplies;
  std::vector<std::string> security;
};

struct Description {
  std::string title;
  std::string version;
  std::string description;
  std::vector<Operation> operations;
  std::vector<Group> groups;
  std::vector<std::pair<std::string, Schema>> schemas;          // named, for "$ref"
  std::vector<std::pair<std::string, Schema>> securitySchemes;  // OpenAPI security scheme objects
};

// Reply builders for tables.
Reply jsonReply(int status, std::string description, Schema schema);
Reply errorReply(int status, std::string description, std::vector<std::string> codes);
Reply emptyReply(int status, std::string description);

// A "$ref" to the named schema.
Schema ref(std::string_view name);

// The path of a route pattern as OpenAPI writes it: "/users/:userId" is "/users/{userId}".
std::string openAPIPath(std::string_view pattern);

// The OpenAPI 3.1 document of `description`. Replies of the same status from an operation and its
// group are joined (error codes and members united). Errors: an operation whose group is not
// described, one described twice, a status answered by two replies that are not both error
// replies, a status outside 100..599, a "$ref" to a schema not described.
std::expected<nlohmann::ordered_json, core::Error> buildOpenAPI(const Description& description);

// Where the document is served.
inline constexpr std::string_view kOpenAPIPath = "/api/openapi.json";

// Mounts GET kOpenAPIPath on the router itself, answering `document` rendered once here, with an
// ETag (its SHA-256) that a matching If-None-Match turns into 304, and Cache-Control "no-cache"
// so a client revalidates after an upgrade. Errors: the digest cannot be computed.
std::expected<void, core::Error> mountOpenAPI(web::Router& router,
                                              const nlohmann::ordered_json& document);

}  // namespace havrel::ops
