/*
 * Turns a table of operations and route groups into one JSON document and serves it from memory.
 * buildOpenAPI takes each operation, folds its group's replies into its own through joinReply so
 * that one reply is left per status, and renders them with replyObject, errorBodySchema and
 * securityOf. It looks for dangling references only once the paths and schemas are complete, so
 * schemas may name each other in any order. The first error ends the build without a partial
 * document. mountOpenAPI renders the result once, and its handler answers from that text and its
 * tag.
 */
#include "ops/openapi.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "core/random.h"
#include "crypto/digest.h"
#include "web/json.h"

namespace havrel::ops {
namespace {

constexpr std::string_view kErrorSchema = "Error";

// Decides how a reply is written: once this holds, replyObject ignores `bodies` and writes the
// shared error object instead.
bool isErrorReply(const Reply& reply) { return !reply.errorCodes.empty() || reply.freeText; }

std::string upperFirst(std::string_view word) {
  std::string out(word);
  // ASCII arithmetic, so the locale plays no part: 'u' (117) becomes 'U' (85), while a digit or a
  // capital stays as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// "post" and "/api/admin/users/:userId/renew-uuid" give "postApiAdminUsersUserIdRenewUuid": unique
// for every method and path, and readable enough for generated clients.
std::string operationID(std::string_view method, std::string_view path) {
  std::string id;
  for (const char ch : method) id += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  bool wordStart = true;
  for (const char ch : path) {
    const bool alnum =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    // Slashes, colons and hyphens are dropped and only mark that the next character starts a word,
    // so "/renew-uuid" adds "RenewUuid".
    if (!alnum) {
      wordStart = true;
      continue;
    }
    id += wordStart ? upperFirst(std::string_view(&ch, 1)) : std::string(1, ch);
    wordStart = false;
  }
  return id;
}

std::vector<std::string> pathParameters(std::string_view pattern) {
  std::vector<std::string> names;
  size_t at = 0;
  // In "/users/:userId/renew" the match is at 6, the name starts at 8 and the next slash is at 14,
  // so 6 characters are taken. The search resumes at the name's start, which still finds a
  // parameter that follows directly, as in "/:a/:b".
  while ((at = pattern.find("/:", at)) != std::string_view::npos) {
    at += 2;
    const size_t end = pattern.find('/', at);
    // Without a later slash `end` is npos, which as a length takes the rest of the pattern.
    names.emplace_back(pattern.substr(at, end == std::string_view::npos ? end : end - at));
  }
  return names;
}

// `reply` joined into `into`, which has the same status; false when the two cannot be joined.
bool joinReply(Reply& into, const Reply& reply) {
  // Tested before anything is changed, so a refused join leaves `into` as it was.
  if (!isErrorReply(into) || !isErrorReply(reply)) return false;
  for (const auto& code : reply.errorCodes) {
    if (std::find(into.errorCodes.begin(), into.errorCodes.end(), code) == into.errorCodes.end()) {
      into.errorCodes.push_back(code);
    }
  }
  // One free text is enough to lift the list of allowed codes for the whole status, see
  // errorBodySchema.
  into.freeText = into.freeText || reply.freeText;
  // When both define a member, the schema already in `into` stays. buildOpenAPI adds the
  // operation's replies first, so they win over the group's.
  for (const auto& [name, schema] : reply.errorMembers.items()) {
    if (!into.errorMembers.contains(name)) into.errorMembers[name] = schema;
  }
  for (const auto& header : reply.headers) {
    if (std::find(into.headers.begin(), into.headers.end(), header) == into.headers.end()) {
      into.headers.push_back(header);
    }
  }
  if (into.description != reply.description) into.description += "; " + reply.description;
  return true;
}

Schema errorBodySchema(const Reply& reply) {
  Schema error{{"type", "string"}};
  // An enum would reject a text passed through from a failure, so the codes are listed only when
  // they are the whole set of values.
  if (!reply.freeText) {
    Schema codes = Schema::array();
    for (const auto& code : reply.errorCodes) codes.push_back(code);
    error["enum"] = std::move(codes);
  }
  Schema properties{{"error", std::move(error)}};
  // Copied after "error" is set, so a member of that name would replace the schema built above.
  for (const auto& [name, schema] : reply.errorMembers.items()) properties[name] = schema;
  // Both parts apply to the same body: the shared object gives the general shape, and the
  // properties beside it narrow it to this reply.
  return {{"allOf", Schema::array({ref(kErrorSchema)})}, {"properties", std::move(properties)}};
}

Schema replyObject(const Reply& reply) {
  Schema out{{"description", reply.description}};
  if (!reply.headers.empty()) {
    Schema headers = Schema::object();
    for (const auto& [name, description] : reply.headers) {
      headers[name] = {{"description", description}, {"schema", {{"type", "string"}}}};
    }
    out["headers"] = std::move(headers);
  }
  if (isErrorReply(reply)) {
    out["content"] = {{"application/json", {{"schema", errorBodySchema(reply)}}}};
    // Written even when free text has removed the enum, so the known codes still show. With free
    // text alone the array is empty.
    Schema codes = Schema::array();
    for (const auto& code : reply.errorCodes) codes.push_back(code);
    out["x-error-codes"] = std::move(codes);
  } else if (!reply.bodies.empty()) {
    Schema content = Schema::object();
    // Media types are the keys, so of two bodies with the same type the later one is kept.
    for (const auto& body : reply.bodies) content[body.mediaType] = {{"schema", body.schema}};
    out["content"] = std::move(content);
  }
  return out;
}

bool isUnsafe(std::string_view method) { return method != "GET" && method != "HEAD"; }

// The entries are alternatives, and a request needs to meet only one. The list "a", "" becomes
// [{"a": []}, {}], and an empty list becomes [].
Schema securityOf(const std::vector<std::string>& schemes) {
  Schema out = Schema::array();
  for (const auto& scheme : schemes) {
    // An empty name is the requirement met by every request: the others are optional.
    out.push_back(scheme.empty() ? Schema::object() : Schema{{scheme, Schema::array()}});
  }
  return out;
}

// Every "$ref" below `value` names one of `known`; the first that does not, when one does not.
std::optional<std::string> unknownReference(const Schema& value,
                                            const std::set<std::string, std::less<>>& known) {
  if (value.is_object()) {
    // The string test matters because a schema may describe a property that is itself called
    // "$ref"; its value is then an object, which the loop below searches like any other.
    if (const auto it = value.find("$ref"); it != value.end() && it->is_string()) {
      const std::string& target = it->get_ref<const std::string&>();
      if (!known.contains(target)) return target;
    }
  }
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (auto found = unknownReference(element, known)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

Reply jsonReply(int status, std::string description, Schema schema) {
  return Reply{.status = status,
               .description = std::move(description),
               .bodies = {Body{.schema = std::move(schema)}}};
}

// With an empty `codes` and no free text set later, isErrorReply is false and the reply is written
// without a body.
Reply errorReply(int status, std::string description, std::vector<std::string> codes) {
  return Reply{
      .status = status, .description = std::move(description), .errorCodes = std::move(codes)};
}

Reply emptyReply(int status, std::string description) {
  return Reply{.status = status, .description = std::move(description)};
}

Schema ref(std::string_view name) {
  return {{"$ref", "#/components/schemas/" + std::string(name)}};
}

std::string openAPIPath(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    // A colon counts only right after a slash, the same rule as in pathParameters, so the names in
    // braces and the listed parameters agree. In "/a:b" it is copied as it stands.
    if (pattern[i] == ':' && i > 0 && pattern[i - 1] == '/') {
      // On the last segment find gives npos, which min turns into the pattern's length; the
      // subtraction below needs a real position.
      const size_t end = std::min(pattern.find('/', i), pattern.size());
      out += '{';
      out += pattern.substr(i + 1, end - i - 1);
      out += '}';
      // Stops on the slash, not past it, so the next round copies it.
      i = end;
      continue;
    }
    out += pattern[i++];
  }
  return out;
}

std::expected<nlohmann::ordered_json, core::Error> buildOpenAPI(const Description& description) {
  // Holds pointers into `description`, which outlives this call. For two groups of one name,
  // emplace keeps the first.
  std::map<std::string, const Group*, std::less<>> groups;
  for (const Group& group : description.groups) groups.emplace(group.name, &group);

  Schema paths = Schema::object();
  std::set<std::string> seen;
  std::vector<std::string> tags;
  for (const Operation& op : description.operations) {
    const std::string where = op.method + " " + op.path;
    if (!seen.insert(where).second) {
      return std::unexpected(core::Error("operation described twice: " + where));
    }
    const auto group = groups.find(op.group);
    if (group == groups.end()) {
      return std::unexpected(core::Error(where + ": no group named \"" + op.group + "\""));
    }

    // The operation's own replies first, then what its group's middleware may answer.
    std::vector<Reply> replies;
    // Keeps `replies` at one entry per status: a reply either joins the entry that has its status
    // or is appended. If the operation answers 403 with code "a" and its group 403 with "b", one
    // 403 listing both remains.
    const auto add = [&](const Reply& reply) -> std::expected<void, core::Error> {
      if (reply.status < 100 || reply.status > 599) {
        return std::unexpected(
            core::Error(where + ": status " + std::to_string(reply.status) + " is no status"));
      }
      for (Reply& present : replies) {
        if (present.status != reply.status) continue;
        if (!joinReply(present, reply)) {
          return std::unexpected(core::Error(where + ": two replies with status " +
                                             std::to_string(reply.status) +
                                             " that are not both error replies"));
        }
        return {};
      }
      replies.push_back(reply);
      return {};
    };
    for (const Reply& reply : op.replies) {
      if (auto ok = add(reply); !ok) return std::unexpected(ok.error());
    }
    for (const Reply& reply : group->second->replies) {
      if (auto ok = add(reply); !ok) return std::unexpected(ok.error());
    }
    if (isUnsafe(op.method)) {
      for (const Reply& reply : group->second->unsafeReplies) {
        if (auto ok = add(reply); !ok) return std::unexpected(ok.error());
      }
    }
    // ordered_json keeps the order of insertion, so sorting here is what puts the responses in
    // ascending order. No two entries share a status, so an unstable sort is enough.
    std::sort(replies.begin(), replies.end(),
              [](const Reply& a, const Reply& b) { return a.status < b.status; });

    Schema operation{{"operationId", operationID(op.method, op.path)}};
    if (!op.tag.empty()) {
      operation["tags"] = Schema::array({op.tag});
      // Tags are collected in order of first use, which becomes their order in the document.
      if (std::find(tags.begin(), tags.end(), op.tag) == tags.end()) tags.push_back(op.tag);
    }
    operation["summary"] = op.summary;
    if (!op.description.empty()) operation["description"] = op.description;
    Schema parameters = Schema::array();
    // Path parameters are derived from the pattern and always required, since the route cannot
    // match without them.
    for (const std::string& name : pathParameters(op.path)) {
      parameters.push_back(
          {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
    }
    for (const Parameter& p : op.parameters) {
      Schema parameter{{"name", p.name}, {"in", p.in}};
      if (!p.description.empty()) parameter["description"] = p.description;
      parameter["required"] = p.required;
      parameter["schema"] = p.schema;
      parameters.push_back(std::move(parameter));
    }
    if (!parameters.empty()) operation["parameters"] = std::move(parameters);
    if (op.requestBody) {
      operation["requestBody"] = {
          {"required", true}, {"content", {{"application/json", {{"schema", *op.requestBody}}}}}};
    }
    Schema responses = Schema::object();
    for (const Reply& reply : replies) responses[std::to_string(reply.status)] = replyObject(reply);
    operation["responses"] = std::move(responses);
    // An operation's own list replaces the group's and is not added to it. A present but empty
    // list counts as its own.
    operation["security"] = securityOf(op.security.value_or(group->second->security));

    std::string lower;
    for (const char ch : op.method)
      lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    // The first method of a path creates its entry, and later methods are added beside it.
    paths[openAPIPath(op.path)][lower] = std::move(operation);
  }

  Schema schemas = Schema::object();
  schemas[std::string(kErrorSchema)] = {
      {"type", "object"},
      {"description",
       "A refusal or failure. \"error\" is a snake_case code (a few guards answer a short text); "
       "\"message\" says it for people; \"detail\" gives the cause where a guard adds one."},
      {"required", Schema::array({"error"})},
      {"properties",
       {{"error", {{"type", "string"}}},
        {"message", {{"type", "string"}}},
        {"detail", {{"type", "string"}}}}}};
  // Comes after the built-in error schema, so a described schema of the same name replaces it.
  for (const auto& [name, schema] : description.schemas) schemas[name] = schema;
  std::set<std::string, std::less<>> known;
  // Stored in the full form that ref writes, so targets can be compared as whole strings.
  for (const auto& [name, schema] : schemas.items()) known.insert("#/components/schemas/" + name);
  // Must run before `paths` and `schemas` are moved into the document below.
  if (auto missing = unknownReference(paths, known)) {
    return std::unexpected(core::Error("reference to an undescribed schema: " + *missing));
  }
  if (auto missing = unknownReference(schemas, known)) {
    return std::unexpected(core::Error("reference to an undescribed schema: " + *missing));
  }

  Schema securitySchemes = Schema::object();
  for (const auto& [name, scheme] : description.securitySchemes) securitySchemes[name] = scheme;
  Schema tagList = Schema::array();
  for (const auto& tag : tags) tagList.push_back({{"name", tag}});

  Schema document{
      {"openapi", "3.1.0"},
      {"info",
       {{"title", description.title},
        {"version", description.version},
        {"description", description.description}}},
      {"tags", std::move(tagList)},
      {"paths", std::move(paths)},
      {"components",
       {{"schemas", std::move(schemas)}, {"securitySchemes", std::move(securitySchemes)}}}};
  return document;
}

std::expected<void, core::Error> mountOpenAPI(web::Router& router,
                                              const nlohmann::ordered_json& document) {
  // Text and tag are made together and not changed after mounting, so requests can read them
  // without a lock.
  struct Served {
    std::string body;
    std::string etag;
  };
  auto served = std::make_shared<Served>();
  served->body = web::renderJSON(document);
  const auto digest = crypto::sha256(served->body);
  // Returns before the route is added, so on failure the router is left without it.
  if (!digest) return std::unexpected(digest.error());
  const std::string hash = core::hexEncode(*digest);
  served->etag.reserve(hash.size() + 2);
  served->etag += '"';
  served->etag += hash;
  served->etag += '"';
  router.get(
      std::string(kOpenAPIPath),
      [served = std::shared_ptr<const Served>(std::move(served))](web::Context& c) {
        // Revalidated on every use: the document changes with the server's version.
        c.setHeader("Cache-Control", "no-cache");
        // Both headers are set before the comparison, so the 304 carries them as well as the 200.
        c.setHeader("ETag", served->etag);
        if (const auto ifNoneMatch = c.request().headers.get("If-None-Match");
            ifNoneMatch && web::matchesETag(*ifNoneMatch, {served->etag})) {
          c.noContent(304);
          return;
        }
        c.renderedJSON(200, served->body);
      },
      web::Blocking::kNever);
  return {};
}

}  // namespace havrel::ops
