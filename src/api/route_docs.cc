/*
 * Builds the API's description as data: every operation with its request schema, replies and error
 * codes, plus the groups, named schemas and security schemes those operations refer to by name.
 * Small helpers make single replies, and reply lists are layered with operator+ so that the
 * refusals of a shared check are written once and joined to each route that runs it. The lists are
 * assembled by operations(), groups(), schemas() and securitySchemes(), and apiDescription()
 * gathers them into one object on its first call and hands out the same object afterwards. Links
 * between the parts are plain strings, so a group, schema or scheme name has to be spelled the
 * same where it is defined and where it is used.
 */
#include "api/route_docs.h"

#include "agent/registry.h"
#include "api/admin.h"
#include "api/agents.h"
#include "api/feed.h"
#include "api/login.h"
#include "api/nodes.h"
#include "api/password_reset.h"
#include "api/registration.h"
#include "api/subscriptions.h"
#include "api/tokens_oauth.h"
#include "api/totp.h"
#include "auth/context.h"
#include "auth/token_service.h"
#include "feed/formats.h"
#include "service/metrics.h"
#include "web/json_schema.h"

namespace havrel::api {
namespace {

using ops::Reply;
using ops::Schema;
using Replies = std::vector<Reply>;
using Codes = std::vector<std::string>;

// Takes the left list by value, so a chain such as admin() + targetRefused() + Replies{...} grows
// one temporary instead of copying it at every step. Entries keep their order and are not merged:
// two replies with the same status stay separate, each with its own description and codes. The
// right operand has to be spelled Replies{...}, because a bare braced list cannot be an operand of
// +.
Replies operator+(Replies a, const Replies& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A refusal in the usual error shape. The codes list the values a client may find under this
// status; an empty list is used below only for replies that are then marked freeText.
Reply err(int status, std::string description, Codes codes) {
  return ops::errorReply(status, std::move(description), std::move(codes));
}

// Takes and returns the reply by value, so calls can be nested to attach several headers; the
// innermost call's header comes first. Headers are appended, so giving one name twice leaves two
// entries.
Reply withHeader(Reply reply, std::string name, std::string description) {
  reply.headers.emplace_back(std::move(name), std::move(description));
  return reply;
}

// Describes a member the error body carries besides the usual ones, such as mfaToken. Assigning by
// name means a second call with the same name replaces the first schema, while calls with
// different names nest freely.
Reply withMember(Reply reply, std::string name, Schema schema) {
  reply.errorMembers[name] = std::move(schema);
  return reply;
}

// The schema is derived from the C++ type alone, so a request type changes its documentation along
// with its member list. The use passed on is what sets this apart from replyOf; pick the helper by
// the direction the body travels, not by the type's name.
template <class Request>
Schema requestOf() {
  return web::jsonSchemaOf<Request>(web::SchemaUse::kRequest);
}

template <class Record>
Schema replyOf() {
  return web::jsonSchemaOf<Record>(web::SchemaUse::kReply);
}

// An object of exactly these members, all of them present but those named in `optional`.
Schema object(std::vector<std::pair<std::string, Schema>> members,
              std::vector<std::string> optional = {}) {
  // Both containers start out as an explicit object and array, so an empty member list still gives
  // an object under properties.
  Schema properties = Schema::object();
  Schema required = Schema::array();
  // Walks the members by reference so that each schema can be moved out rather than copied. For
  // NewSession, whose optional list is {"mfaToken"}, required becomes message, token, expiresAt,
  // user, while properties holds all five. An optional name that matches no member is ignored
  // without a sign, so a misspelling there leaves the real member required.
  for (auto& [name, schema] : members) {
    if (std::find(optional.begin(), optional.end(), name) == optional.end()) {
      required.push_back(name);
    }
    properties[name] = std::move(schema);
  }
  Schema out{{"type", "object"}, {"properties", std::move(properties)}};
  // When all members are optional the key is left out instead of being written as an empty array.
  if (!required.empty()) out["required"] = std::move(required);
  // Closes the object: a body with a member not listed fails validation against this schema. A
  // handler that starts sending a new member therefore needs that member added here too.
  out["additionalProperties"] = false;
  return out;
}

Schema text() { return {{"type", "string"}}; }
Schema flag() { return {{"type", "boolean"}}; }
Schema timeText() { return {{"type", "string"}, {"format", "date-time"}}; }
Schema texts() { return {{"type", "array"}, {"items", text()}}; }
// Allows exactly one value: constant("ok") gives {"const": "ok"}. It fits members whose value is
// fixed for a given reply, such as token_type.
Schema constant(Schema value) { return {{"const", std::move(value)}}; }

// Built from the feed module's own table, so a format added there shows up in the documentation
// without an edit here. The feed operation reaches into ["items"]["enum"] of this result to
// describe a single format, so changing the shape of the returned schema breaks that lookup.
Schema formatNames() {
  Schema names = Schema::array();
  for (const std::string_view name : feed::kFormatNames) names.push_back(name);
  return {{"type", "array"}, {"items", {{"enum", std::move(names)}}}};
}

// A namespace-scope std::string is constructed during static initialisation. The builders below
// read it, so apiDescription() must not be called from another source file's static initialiser,
// where this string may not exist yet.
const std::string kSessionCookieNote =
    "sets the hv_session cookie to the new session (HttpOnly, SameSite=Lax, Secure over https)";

// 200 with a new session: the token is also set as the session cookie.
Reply newSession(std::string description) {
  // Shared by password sign-in, TOTP verification and the password reset confirmation, so all
  // three document the same body and cookie. The body is a reference by name to the NewSession
  // entry in schemas().
  return withHeader(ops::jsonReply(200, std::move(description), ops::ref("NewSession")),
                    "Set-Cookie", kSessionCookieNote);
}

Reply message(int status, std::string description) {
  return ops::jsonReply(status, std::move(description), ops::ref("Message"));
}

// Starts from an empty reply and adds the body by hand, since the media type is not JSON; SVG is
// markup, hence the plain string schema. The no-store header comes with the helper, so a new QR
// route built on it documents that header without further work.
Reply svg(std::string description) {
  Reply reply = withHeader(ops::emptyReply(200, std::move(description)), "Cache-Control",
                           "no-store: the code carries a credential");
  reply.bodies.push_back({.mediaType = "image/svg+xml", .schema = text()});
  return reply;
}

// This 429 is about request rate and is separate from the 429 of a locked MFA challenge. TOTP
// verification can give either, and the error code tells them apart.
Reply tooManyRequests() {
  return withHeader(
      err(429, "too many requests from this client or for this account", {"too_many_requests"}),
      "Retry-After", "seconds until the limit's window closes");
}

// Comes in through sessionRead() and tokenMiddleware(), so a route using either must not add it
// again; routes that touch the store without those add it themselves, such as the MFA status and
// the feed.
Reply storeUnavailable() {
  return withHeader(err(503, "the account store cannot be read", {"store_unavailable"}),
                    "Retry-After", "seconds to wait before trying again");
}

// Uses the same status and code as hashQueueFull(). A route may list both, as registration and
// sign-in do, and then the two descriptions document different causes that a client cannot tell
// apart by code.
Reply busy() {
  return err(503, "the service cannot take more now (limit counters or a pending table)",
             {"service_busy"});
}

// A route that hashes a password: the transport refuses it when too many wait for a hash.
Reply hashQueueFull() { return err(503, "too many password hashes waiting", {"service_busy"}); }

// The session of the request, read and checked against the access token (handler::readSession).
Replies sessionRead() {
  // The innermost layer of the session refusals. It says nothing about a missing session, so
  // routes that can do without one, or that word that refusal differently, build on this and add
  // their own 401: token exchange, sign-out and the session lookup are examples.
  return {err(401, "the session belongs to another user than the access token",
              {"session_user_mismatch"}),
          storeUnavailable()};
}

// handler::requireAuthenticatedUser and the usual refusal of a missing session.
Replies sessionRequired() {
  // Adds to sessionRead(), so the result has four entries, two of them 401: one for a session that
  // belongs to someone else, one for a session that is absent or dead. Routes for signed-in users
  // start from this list.
  return sessionRead() +
         Replies{err(401, "no session, or no live session under the token",
                     {"session_token_required", "invalid_session"}),
                 err(500, "the session's user cannot be loaded", {"session_user_lookup_failed"})};
}

// handler::requireAdminPermission.
Replies admin() {
  // The outermost layer, five entries in all: two from sessionRead(), two from sessionRequired()
  // and this 403. Refusals that depend on the user in the path are left to targetRefused(),
  // because routes such as the metrics and the blacklist have no such user.
  return sessionRequired() + Replies{err(403, "the caller may not use this endpoint",
                                         {"account_suspended", "read_only_account",
                                          "root_email_enforced", "forbidden"})};
}

// For routes open to ordinary users. admin() already lists read_only_account under its 403, so
// administrative routes do not add this one.
Reply readOnly() { return err(403, "the demo account is read-only", {"read_only_account"}); }

Reply invalidRequest() {
  // Covers a body that does not parse into the request type. Complaints about a member's value are
  // documented by a separate 400 with specific codes, so routes with a body usually carry two
  // entries for 400.
  return err(400, "the body is not a JSON object of the members described", {"invalid_request"});
}

// An administrative change of the user in the path (the level rule).
Replies targetRefused() {
  return {err(403, "the target is the root account, or not below the caller's level",
              {"root_protected", "insufficient_level"})};
}

// Describes both role routes: true for the POST that takes a role from the body, false for the
// DELETE that resets it. The false case gives eleven entries: five from admin(), one from
// targetRefused(), five here. insufficient_level appears under two 403 entries because either the
// target or the role to be given can fail the level rule.
Replies userRoleReplies(bool fromBody) {
  Replies replies =
      admin() + targetRefused() +
      Replies{ops::jsonReply(200, fromBody ? "role updated" : "role reset to user",
                             object({{"message", text()}, {"user", ops::ref("User")}})),
              err(400, "no user in the path", {"userId_required"}),
              err(403, "the role is not below the caller's level", {"insufficient_level"}),
              err(404, "no such user", {"user_not_found"}),
              err(500, "the user cannot be updated", {"update_failed"})};
  // Only a request with a body can be malformed or name a role that may not be given. With these
  // two the list has thirteen entries, three of them for status 400.
  if (fromBody) {
    replies.push_back(invalidRequest());
    replies.push_back(err(400, "the role is not one an administrator may give", {"invalid_role"}));
  }
  return replies;
}

// The signed-token guard a protected group runs when signed tokens are configured.
Replies tokenMiddleware() {
  // Listed once per group in groups() rather than on each operation, since the guard runs before
  // the handler. The codes come from the auth constants, so renaming one there carries over; they
  // are wrapped in std::string because Codes holds owned strings. The 401 carries an extra text
  // member, detail.
  return {
      withMember(err(401,
                     "signed tokens are configured and the request carries no valid access "
                     "token nor live session cookie, or its user is gone",
                     {std::string(auth::kMissingAuthorizationError),
                      std::string(auth::kInvalidTokenError), std::string(auth::kUnknownUserError)}),
                 "detail", text()),
      err(403, "the token's account is suspended", {"account_suspended"}), storeUnavailable()};
}

Replies serviceToken() {
  // A server with no token configured is documented as a 500, apart from the 401 for a caller
  // whose header is absent or wrong. This separates a deployment mistake from a bad caller.
  return {err(401, "the X-Service-Token header is missing or wrong",
              {std::string(auth::kMissingServiceTokenError),
               std::string(auth::kInvalidServiceTokenError)}),
          err(500, "no internal service token is configured",
              {std::string(auth::kServiceTokenNotConfiguredError)})};
}

Replies crossSite() {
  // Used as a group's unsafeReplies, which keeps it apart from the replies that hold for every
  // method in the group. The root group, whose operations here are all GET, and the agent report
  // group go without it.
  return {err(403, "another site's page asked for a state change with this site's session cookie",
              {"cross_site_request"})};
}

// An operation joins one of these by its .group string, so a new group constant needs an entry
// here before operations use it. A group's replies come on top of what its operations list
// themselves; repeating them on an operation would document them twice.
std::vector<ops::Group> groups() {
  const std::vector<std::string> session = {"session", "sessionCookie"};
  // The security lists hold keys of securitySchemes(). The group for agent nodes names the session
  // schemes but has no replies of its own, so its operations spell out their session refusals
  // through sessionRead(). TOTP provisioning sits in a group with session security yet sets its
  // own list, because an MFA token in the body can take the session's place.
  return {
      {.name = std::string(kRootGroup)},
      {.name = std::string(kAuthGroup), .unsafeReplies = crossSite()},
      {.name = std::string(kProvisioningGroup),
       .replies = tokenMiddleware(),
       .unsafeReplies = crossSite(),
       .security = session},
      {.name = std::string(kProtectedGroup),
       .replies = tokenMiddleware(),
       .unsafeReplies = crossSite(),
       .security = session},
      {.name = std::string(kAdminGroup),
       .replies = tokenMiddleware(),
       .unsafeReplies = crossSite(),
       .security = session},
      {.name = std::string(kInternalGroup),
       .replies = serviceToken(),
       .unsafeReplies = crossSite(),
       .security = {"serviceToken"}},
      {.name = std::string(kAgentGroup), .unsafeReplies = crossSite(), .security = session},
      {.name = std::string(kAgentReportGroup),
       .replies = serviceToken(),
       .security = {"serviceToken"}},
  };
}

// The named schemas that ops::ref() points to. References are plain strings the compiler cannot
// check: renaming an entry means changing each ref() that uses it, including those between entries
// here, as NewSession refers to User and User to MFAState.
std::vector<std::pair<std::string, Schema>> schemas() {
  // The three time members may be absent, while both flags are required. An account with no dates
  // to report is described by {"totpEnabled": false, "totpPending": false} alone.
  Schema mfa = object({{"totpConfirmedAt", timeText()},
                       {"totpEnabled", flag()},
                       {"totpLockedUntil", timeText()},
                       {"totpPending", flag()},
                       {"totpSecretIssuedAt", timeText()}},
                      {"totpConfirmedAt", "totpLockedUntil", "totpSecretIssuedAt"});
  // proxyUuidExpiresAt is required but may be null, unlike the MFA times, which are left out when
  // there is nothing to say. A client has to handle both ways of expressing no date.
  Schema user =
      object({{"email", text()},
              {"emailVerified", flag()},
              {"groups", texts()},
              {"id", text()},
              {"mfa", ops::ref("MFAState")},
              {"mfaEnabled", flag()},
              {"name", text()},
              {"permissions", texts()},
              {"proxyUuid", text()},
              {"proxyUuidExpiresAt", {{"type", {"string", "null"}}, {"format", "date-time"}}},
              {"role", text()},
              {"username", text()},
              {"uuid", text()}});
  // meta is a bare object type without additionalProperties, so it accepts any members, in
  // contrast to the closed object around it. cancelledAt is the one member that may be missing.
  Schema subscription = object({{"id", text()},
                                {"userId", text()},
                                {"provider", text()},
                                {"paymentMethod", text()},
                                {"paymentQr", text()},
                                {"kind", text()},
                                {"planId", text()},
                                {"externalId", text()},
                                {"status", text()},
                                {"meta", {{"type", "object"}}},
                                {"createdAt", timeText()},
                                {"updatedAt", timeText()},
                                {"cancelledAt", timeText()}},
                               {"cancelledAt"});
  // One schema serves every reply that opens a session, which is why mfaToken is optional: it has
  // a use only when the account signs in without a second factor. The description is added after
  // object() returns, since object() takes members only.
  Schema newSession = object({{"message", text()},
                              {"token", text()},
                              {"expiresAt", timeText()},
                              {"user", ops::ref("User")},
                              {"mfaToken", text()}},
                             {"mfaToken"});
  newSession["description"] =
      "A new session; at sign-in without a second factor, mfaToken opens TOTP enrolment.";
  // The matrix is a map of maps to booleans, with free keys at both levels, so {"version": 3,
  // "matrix": {"a": {"b": true}}} is valid while a number or string in place of true is not. The
  // version is what a later write must send back.
  Schema settings = object(
      {{"version", {{"type", "integer"}, {"minimum", 0}}},
       {"matrix",
        {{"type", "object"},
         {"additionalProperties", {{"type", "object"}, {"additionalProperties", flag()}}}}}});
  return {{"User", std::move(user)},
          {"MFAState", std::move(mfa)},
          {"Subscription", std::move(subscription)},
          {"NewSession", std::move(newSession)},
          {"Message", object({{"message", text()}})},
          {"AdminSettings", std::move(settings)}};
}

// The keys are the names that groups() and the operations list as security. The cookie and header
// names repeat those written in kSessionCookieNote and serviceToken() as literals, so a renamed
// cookie or header has to be changed in each of those texts.
std::vector<std::pair<std::string, Schema>> securitySchemes() {
  return {{"session",
           {{"type", "http"},
            {"scheme", "bearer"},
            {"description",
             "A session token (64 hexadecimal characters) in Authorization; with signed tokens "
             "configured, the protected groups also take an access token there. Session routes "
             "also read the token from the query parameter \"token\"."}}},
          {"sessionCookie", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "hv_session"}}},
          {"serviceToken", {{"type", "apiKey"}, {"in", "header"}, {"name", "X-Service-Token"}}}};
}

// Leaves .in and .schema at their defaults. Parameters that travel in a header, such as
// X-MFA-Token, are therefore written out in full with .in set instead of going through this
// helper.
ops::Parameter query(std::string name, std::string description, bool required = false) {
  return {.name = std::move(name), .description = std::move(description), .required = required};
}

// The administrative routes /api/auth/admin and /api/admin share (handler methods mounted twice).
void addAdminRoutes(std::vector<ops::Operation>& ops, std::string_view prefix,
                    std::string_view group) {
  // Binds the prefix and group of the current mount, so "/users/metrics" becomes
  // /api/admin/users/metrics in one call and /api/auth/admin/users/metrics in the other. The path
  // view may refer to a temporary, because it is copied into a string before the call ends. The
  // parameter named ops does not hide the namespace in ops::Operation: name lookup before ::
  // ignores variables.
  const auto add = [&](std::string method, std::string_view path, std::string summary,
                       std::optional<Schema> body, Replies replies) {
    ops.push_back({.method = std::move(method),
                   .path = std::string(prefix) + std::string(path),
                   .group = std::string(group),
                   .tag = "admin",
                   .summary = std::move(summary),
                   .requestBody = std::move(body),
                   .replies = std::move(replies)});
  };
  // Both failures share one code, so the status carries the difference: 500 when the computation
  // fails, 503 when there is nothing to compute from.
  add("GET", "/users/metrics", "User counts now and per day and week", std::nullopt,
      admin() + Replies{ops::jsonReply(200, "the metrics", replyOf<service::UserMetrics>()),
                        err(500, "the metrics cannot be computed", {"metrics_unavailable"}),
                        err(503, "no metrics provider, or one of its sources is missing",
                            {"metrics_unavailable"})});
  // Being an administrator is not enough here: root_only is a second 403 on top of those in
  // admin(). The three 409 codes tell which of the unique values collided. The hash queue refusal
  // is listed because creating the account hashes a password.
  add("POST", "/users", "Create an account with a given proxy UUID (root only)",
      requestOf<createCustomUserRequest>(),
      admin() + Replies{ops::jsonReply(201, "created",
                                       object({{"message", text()}, {"user", ops::ref("User")}})),
                        invalidRequest(),
                        err(400, "a member is invalid",
                            {"invalid_email", "invalid_uuid", "invalid_groups", "invalid_name"}),
                        err(403, "the caller is not root, or the address is blocked",
                            {"root_only", "email_blacklisted"}),
                        err(409, "the address, name or proxy UUID is taken",
                            {"email_exists", "name_exists", "uuid_exists"}),
                        err(500, "the account cannot be created",
                            {"blacklist_check_failed", "password_generation_failed",
                             "user_creation_failed"}),
                        hashQueueFull()});
  // The two routes differ only in verb and summary. std::pair{...} deduces const char* for its
  // members, which gives both pairs one type although their texts differ in length; the braced
  // list needs that to be iterated.
  for (const auto& [verb, summary] :
       {std::pair{"pause", "Pause an account"}, std::pair{"resume", "Resume a paused account"}}) {
    add("POST", "/users/:userId/" + std::string(verb), summary, std::nullopt,
        admin() + targetRefused() +
            Replies{message(200, "done"), err(500, "the user cannot be read or updated",
                                              {"user_lookup_failed", "update_failed"})});
  }
  add("DELETE", "/users/:userId", "Delete an account and end its sessions", std::nullopt,
      admin() + targetRefused() +
          Replies{message(200, "deleted"), err(500, "the user cannot be read or deleted",
                                               {"user_lookup_failed", "delete_failed"})});
  // The reply uses proxy_uuid and expires_at, where the User schema has proxyUuid and
  // proxyUuidExpiresAt for the same kind of values. The date formats differ by direction as well:
  // a request gives a day as YYYY-MM-DD, the reply a full date-time or null.
  add("POST", "/users/:userId/renew-uuid",
      "Give an account a new proxy UUID, with an expiry date or a number of days",
      requestOf<renewProxyUUIDRequest>(),
      admin() + targetRefused() +
          Replies{
              ops::jsonReply(200, "renewed",
                             object({{"message", text()},
                                     {"proxy_uuid", text()},
                                     {"expires_at",
                                      {{"type", {"string", "null"}}, {"format", "date-time"}}}})),
              invalidRequest(), err(400, "expires_at is not YYYY-MM-DD", {"invalid_date"}),
              err(500, "the user cannot be read or updated",
                  {"user_lookup_failed", "update_failed"})});
  add("GET", "/blacklist", "The blocked e-mail addresses", std::nullopt,
      admin() + Replies{ops::jsonReply(200, "the list", object({{"blacklist", texts()}})),
                        err(500, "the list cannot be read", {"list_failed"})});
  add("POST", "/blacklist", "Block an e-mail address", requestOf<blacklistRequest>(),
      admin() + Replies{message(200, "added"), invalidRequest(),
                        err(400, "not an address", {"invalid_email"}),
                        err(500, "the address cannot be added", {"add_failed"})});
  // An address that is well formed but not blocked also gets 400 invalid_email, so a client
  // repeating a removal sees a refusal rather than a success or a 404.
  add("DELETE", "/blacklist/:email", "Unblock an e-mail address", std::nullopt,
      admin() + Replies{message(200, "removed"),
                        err(400, "not an address, nor one on the list", {"invalid_email"}),
                        err(500, "the address cannot be removed", {"remove_failed"})});
}

// Gives the operations in the order they are added here. Apart from the auth constants, error
// codes are literals, so a handler that gains or renames a code needs the same change in its
// entry. Path parameters such as :userId appear in .path alone; .parameters is used for query and
// header parameters.
std::vector<ops::Operation> operations() {
  std::vector<ops::Operation> ops;
  const auto add = [&ops](ops::Operation op) { ops.push_back(std::move(op)); };
  // The local auth is a string holding a group name, yet auth::TokenPair further down still names
  // the namespace, since lookup before :: skips variables.
  const std::string root(kRootGroup), auth(kAuthGroup), protectedGroup(kProtectedGroup);
  // For the three operations a caller can use with a session or with some other proof: token
  // exchange, MFA status and TOTP provisioning.
  const std::vector<std::string> sessionOrNone = {"", "session", "sessionCookie"};

  add({.method = "GET",
       .path = "/healthz",
       .group = root,
       .tag = "health",
       .summary = "Whether the process runs",
       .replies = {ops::jsonReply(200, "alive", object({{"status", constant("ok")}}))}});
  // The 503 is built with jsonReply, not err, because its body is a status object like the 200 and
  // not the error shape. Health needs only a running process, whereas readiness also depends on
  // the databases, so a process can be healthy and not ready.
  add({.method = "GET",
       .path = "/readyz",
       .group = root,
       .tag = "health",
       .summary = "Whether requests can be served (the databases answer within 2 s)",
       .replies = {
           ops::jsonReply(200, "ready", object({{"status", constant("ready")}})),
           ops::jsonReply(503, "not ready", object({{"status", constant("unavailable")}}))}});

  // name_required stands for a blank name and invalid_name for one that nameProblem() turns down.
  // verification_required and invalid_code concern the mailed code, which matters when sign-up
  // demands one; the options route below tells a client beforehand.
  add({.method = "POST",
       .path = "/api/auth/register",
       .group = auth,
       .tag = "registration",
       .summary = "Create an account (with the mailed code when sign-up needs one)",
       .requestBody = requestOf<registerRequest>(),
       .replies = {
           ops::jsonReply(201, "registered",
                          object({{"message", text()}, {"user", ops::ref("User")}})),
           invalidRequest(),
           err(400, "a member is missing or invalid",
               {"credentials_in_query", "name_required", "invalid_name", "missing_credentials",
                "invalid_email", "password_too_short", "verification_required", "invalid_code"}),
           err(403, "the address is blocked", {"email_blacklisted"}),
           err(409, "the address or name is taken",
               {"email_already_exists", "name_already_exists"}),
           tooManyRequests(),
           err(500, "the account cannot be created",
               {"blacklist_check_failed", "hash_failure", "user_creation_failed"}),
           busy(), hashQueueFull()}});
  // The two bodies cannot both match, which oneOf requires: both are closed objects, NewSession
  // needs a token and the other needs verified set to true. The cookie goes with the first alone,
  // hence the prefix on its note. An address without an account gets no session, only the mark
  // that a later registration relies on.
  add({.method = "POST",
       .path = "/api/auth/register/verify",
       .group = auth,
       .tag = "registration",
       .summary = "Prove an address with its mailed code",
       .description = "A registered account's code verifies it and signs in; a code mailed before "
                      "sign-up marks the address verified for registration.",
       .requestBody = requestOf<verificationCodeRequest>(),
       .replies = {
           withHeader(
               ops::jsonReply(200, "verified",
                              {{"oneOf",
                                {ops::ref("NewSession"),
                                 object({{"message", text()}, {"verified", constant(true)}})}}}),
               "Set-Cookie", "for a registered account: " + kSessionCookieNote),
           invalidRequest(),
           err(400, "the code is missing, malformed, wrong or expired",
               {"token_in_query", "invalid_email", "invalid_code"}),
           err(500, "the address cannot be verified",
               {"verification_failed", "session_creation_failed"}),
           busy()}});
  // Mailing happens while the client waits, so the mail server's slowness surfaces as a 504 of its
  // own, apart from the 500 for other failures. An address already verified is a 409, since a code
  // would have nothing left to prove.
  add({.method = "POST",
       .path = "/api/auth/register/send",
       .group = auth,
       .tag = "registration",
       .summary = "Mail a verification code",
       .requestBody = requestOf<verificationSendRequest>(),
       .replies = {
           message(200, "mailed"), invalidRequest(),
           err(400, "not an address", {"email_in_query", "invalid_email"}),
           err(403, "the address is blocked", {"email_blacklisted"}),
           err(409, "the address is verified already", {"email_already_exists"}), tooManyRequests(),
           err(500, "the code cannot be mailed", {"blacklist_check_failed", "verification_failed"}),
           busy(), err(504, "the mail server did not answer in time", {"smtp_timeout"})}});
  add({.method = "GET",
       .path = "/api/auth/register/options",
       .group = auth,
       .tag = "registration",
       .summary = "Whether sign-up needs a mailed code",
       .replies = {ops::jsonReply(200, "the options", object({{"emailVerification", flag()}}))}});

  // invalid_mfa_code appears under three statuses: 400 for a missing or malformed value, 401 for a
  // wrong one, 500 when it could not be checked, so a client must read status and code together. A
  // correct password on an account with a second factor can end in a 400 with mfa_code_required,
  // whose mfaToken is then sent with the code to /api/auth/mfa/totp/verify.
  add({.method = "POST",
       .path = "/api/auth/login",
       .group = auth,
       .tag = "sign-in",
       .summary = "Sign in with a password, and a TOTP code when the account has one",
       .requestBody = requestOf<loginRequest>(),
       .replies = {newSession("signed in"), invalidRequest(),
                   withMember(err(400,
                                  "a credential is missing or malformed, or the second "
                                  "factor is due (mfaToken continues the sign-in)",
                                  {"credentials_in_query", "missing_credentials",
                                   "invalid_mfa_code", "mfa_code_required"}),
                              "mfaToken", text()),
                   err(401, "the credentials do not prove the account",
                       {"invalid_credentials", "password_required", "email_not_verified",
                        "invalid_mfa_code"}),
                   err(404, "no such account", {"user_not_found"}), tooManyRequests(),
                   err(500, "the sign-in failed",
                       {"authentication_failed", "invalid_mfa_code", "session_creation_failed"}),
                   busy(), hashQueueFull()}});

  // Two ways in share this route, and the one with an OAuth code has no session, hence
  // sessionOrNone. Two different 503 codes result: store_unavailable from sessionRead(), which may
  // pass with time, and token_service_unavailable, which lasts as long as signed tokens stay
  // unconfigured.
  add({.method = "POST",
       .path = "/api/auth/token/exchange",
       .group = auth,
       .tag = "tokens",
       .summary = "Trade the public token and a session, or an OAuth sign-in's code, for tokens",
       .requestBody = requestOf<tokenExchangeRequest>(),
       .replies =
           sessionRead() +
           Replies{ops::jsonReply(200, "a token pair", replyOf<auth::TokenPair>()),
                   invalidRequest(),
                   err(401, "the token, code, session or claims do not match",
                       {"invalid_credentials", "invalid_public_token", "session_token_required",
                        "invalid_session"}),
                   err(500, "no tokens can be made", {"token_generation_failed"}),
                   err(503, "signed tokens are not configured", {"token_service_unavailable"})},
       .security = sessionOrNone});
  // First leg of the OAuth path: this redirect leads to the provider, the provider returns the
  // browser to the callback below, and the front end then trades the code it receives at
  // token/exchange. The state cookie set here is what the callback's state parameter has to agree
  // with.
  add({.method = "GET",
       .path = "/api/auth/oauth/login/:provider",
       .group = auth,
       .tag = "oauth",
       .summary = "Start an OAuth sign-in at the provider",
       .replies = {withHeader(withHeader(ops::emptyReply(307, "to the provider's sign-in page"),
                                         "Location", "the provider's authorisation URL"),
                              "Set-Cookie", "hv_oauth_state, bound to this sign-in"),
                   err(404, "no such provider", {"provider_not_found"}),
                   err(500, "the sign-in cannot start", {"oauth_login_failed"})}});
  // This one callback serves returning and new users, which is why user_creation_failed is among
  // its errors. The provider must vouch for the address: an unverified one is refused with 401,
  // while a profile lacking an address is a 400.
  add({.method = "GET",
       .path = "/api/auth/oauth/callback/:provider",
       .group = auth,
       .tag = "oauth",
       .summary = "Finish an OAuth sign-in and hand the front end a single-use code",
       .parameters = {query("code", "the provider's authorisation code", true),
                      query("state", "the state the sign-in started with", true)},
       .replies = {
           withHeader(ops::emptyReply(307, "to the front end's /login with the code"), "Location",
                      "the front end URL with public_token, userId, email, "
                      "role"),
           err(400, "the callback or the provider's profile is unusable",
               {"code_missing", "invalid_oauth_state", "email_missing", "invalid_email"}),
           err(401, "the provider's address is not verified", {"email_not_verified"}),
           err(404, "no such provider", {"provider_not_found"}),
           err(500, "the sign-in failed",
               {"oauth_exchange_failed", "fetch_profile_failed", "store_error",
                "user_creation_failed", "token_generation_failed"}),
           err(503, "signed tokens are not configured", {"token_service_unavailable"}), busy()}});
  // The reply holds an access token and no refresh token, so the client keeps using the one it has
  // until that is refused with invalid_refresh_token and a new sign-in is due.
  add({.method = "POST",
       .path = "/api/auth/token/refresh",
       .group = auth,
       .tag = "tokens",
       .summary = "A new access token for a refresh token",
       .requestBody = requestOf<tokenRefreshRequest>(),
       .replies = {ops::jsonReply(200, "a new access token",
                                  object({{"access_token", text()},
                                          {"token_type", constant("Bearer")},
                                          {"expires_in", {{"type", "integer"}}}})),
                   invalidRequest(),
                   err(401, "the refresh token is invalid or expired", {"invalid_refresh_token"}),
                   err(503, "signed tokens are not configured", {"token_service_unavailable"})}});
  // The account can be named in several ways, and the reply depends on which: a caller who merely
  // names an account gets enabled and mfa, while user appears for the holder of the session or
  // challenge. That is why user alone is optional. Lookups by name are the rate-limited ones,
  // hence the 429 and the 404.
  add({.method = "GET",
       .path = "/api/auth/mfa/status",
       .group = auth,
       .tag = "mfa",
       .summary = "The second-factor state of the session's, the MFA token's or a named account",
       .parameters = {query("token", "an MFA token"),
                      {.name = "X-MFA-Token", .in = "header", .description = "an MFA token"},
                      query("identifier", "a name or address (rate-limited)"),
                      query("email", "an address, when identifier is absent")},
       .replies = {ops::jsonReply(200, "the state; the user view only to its session or challenge",
                                  object({{"enabled", flag()},
                                          {"mfa", ops::ref("MFAState")},
                                          {"user", ops::ref("User")}},
                                         {"user"})),
                   err(401, "no session, MFA token or account named", {"mfa_token_required"}),
                   err(404, "no such account", {"user_not_found"}), tooManyRequests(),
                   err(500, "the account cannot be loaded", {"mfa_status_failed"}),
                   storeUnavailable(), busy()},
       .security = sessionOrNone});
  // Two kinds of 429 are possible. The locked challenge adds retryAt and mfaToken to its body
  // through nested withMember calls, while the general limit answers with a Retry-After header. A
  // client that looks only for the header misses the lock's end time.
  add({.method = "POST",
       .path = "/api/auth/mfa/totp/verify",
       .group = auth,
       .tag = "mfa",
       .summary = "Prove a TOTP code on an MFA challenge: finishes enrolment or a sign-in",
       .requestBody = requestOf<totpVerifyRequest>(),
       .replies = {
           newSession("verified, signed in"), invalidRequest(),
           err(400, "the token or code is missing or malformed, or no secret is pending",
               {"mfa_token_required", "mfa_secret_missing", "mfa_code_required",
                "invalid_mfa_code"}),
           err(401, "the token or code is wrong", {"invalid_mfa_token", "invalid_mfa_code"}),
           readOnly(),
           withMember(withMember(err(429, "the challenge is locked after wrong codes",
                                     {"mfa_challenge_locked"}),
                                 "retryAt", timeText()),
                      "mfaToken", text()),
           tooManyRequests(),
           err(500, "the code cannot be checked or the factor enabled",
               {"mfa_user_lookup_failed", "invalid_mfa_code", "mfa_update_failed",
                "session_creation_failed"}),
           busy()}});
  add({.method = "POST",
       .path = "/api/auth/mfa/totp/qr",
       .group = auth,
       .tag = "mfa",
       .summary = "The QR code of a pending enrolment's key URI",
       .requestBody = requestOf<totpQRCodeRequest>(),
       .replies = {svg("the QR code"), invalidRequest(),
                   err(400, "no token, or no secret provisioned",
                       {"mfa_token_required", "mfa_secret_missing"}),
                   err(401, "the MFA token is invalid or expired", {"invalid_mfa_token"}),
                   err(500, "the code cannot be drawn", {"qr_code_failed"})}});
  // The 202 is the same whether or not a mail goes out, so the client learns nothing about the
  // account from it; keep any new reply here from depending on whether the address is known.
  add({.method = "POST",
       .path = "/api/auth/password/reset",
       .group = auth,
       .tag = "password",
       .summary = "Mail a password reset link, when the address has a verified account",
       .requestBody = requestOf<passwordResetRequestBody>(),
       .replies = {message(202, "accepted, whether or not the account exists"), invalidRequest(),
                   err(400, "no address", {"email_in_query", "email_required"}), readOnly(),
                   tooManyRequests(),
                   err(500, "the reset cannot be started", {"password_reset_failed"}), busy()}});
  // Setting the password does not by itself open a session when the account has a second factor:
  // the 400 with mfa_code_required then carries an mfaToken for the TOTP verification route, as at
  // sign-in. Only the hash queue's 503 is listed, because the new password has to be hashed.
  add({.method = "POST",
       .path = "/api/auth/password/reset/confirm",
       .group = auth,
       .tag = "password",
       .summary = "Set a new password with a reset token; signs in",
       .requestBody = requestOf<passwordResetConfirmRequest>(),
       .replies = {newSession("the password is set"), invalidRequest(),
                   withMember(err(400,
                                  "the token or password is unusable, or the second factor "
                                  "is due (mfaToken continues the sign-in)",
                                  {"credentials_in_query", "password_too_short", "invalid_token",
                                   "mfa_code_required"}),
                              "mfaToken", text()),
                   readOnly(),
                   err(500, "the password cannot be set",
                       {"password_reset_failed", "session_creation_failed"}),
                   hashQueueFull()}});

  // Built on sessionRead() rather than sessionRequired(), since a missing session is acceptable
  // when the body holds an MFA token; only the lack of both gives mfa_token_required. The reply
  // always includes an mfaToken, which the client passes on to the QR and verification routes.
  add({.method = "POST",
       .path = "/api/auth/mfa/totp/provision",
       .group = std::string(kProvisioningGroup),
       .tag = "mfa",
       .summary = "Start TOTP enrolment: a new secret on an MFA challenge",
       .description =
           "By the MFA token of a sign-in in progress in the body, or else by a session.",
       .requestBody = requestOf<totpProvisionRequest>(),
       .replies =
           sessionRead() + Replies{ops::jsonReply(200, "the secret to enrol",
                                                  object({{"secret", text()},
                                                          {"otpauth_url", text()},
                                                          {"issuer", text()},
                                                          {"account", text()},
                                                          {"mfaToken", text()},
                                                          {"mfa", ops::ref("MFAState")},
                                                          {"user", ops::ref("User")}})),
                                   invalidRequest(),
                                   err(400, "no MFA token nor session, or the factor is on already",
                                       {"mfa_token_required", "mfa_already_enabled"}),
                                   err(401, "the MFA token or session is invalid",
                                       {"invalid_mfa_token", "invalid_session"}),
                                   readOnly(),
                                   err(500, "the secret cannot be provisioned",
                                       {"mfa_user_lookup_failed", "mfa_challenge_creation_failed",
                                        "mfa_secret_generation_failed", "mfa_setup_failed"}),
                                   busy()},
       .security = sessionOrNone});

  // Shorthand for the common case. It has no room for parameters, a description or its own
  // security, so a protected operation that needs one of those calls add directly, as the node QR
  // route does.
  const auto protectedOp = [&](std::string method, std::string path, std::string tag,
                               std::string summary, std::optional<Schema> body, Replies replies) {
    add({.method = std::move(method),
         .path = std::move(path),
         .group = protectedGroup,
         .tag = std::move(tag),
         .summary = std::move(summary),
         .requestBody = std::move(body),
         .replies = std::move(replies)});
  };
  // The codes of this route are phrases with spaces, unlike the underscored ones elsewhere, and
  // clients compare them literally. Using sessionRequired() here would add session_token_required
  // and invalid_session, which are spelled differently from what this entry documents.
  protectedOp(
      "GET", "/api/auth/session", "sessions", "The session's user", std::nullopt,
      sessionRead() + Replies{ops::jsonReply(200, "the user", object({{"user", ops::ref("User")}})),
                              err(401, "no session, or none live under the token",
                                  {"session token required", "session not found"}),
                              err(500, "the session's user cannot be loaded",
                                  {"failed to load session user"})});
  // No refusal for an absent session is listed, so signing out twice is documented as 204 both
  // times. A session belonging to another user than the access token is still refused through
  // sessionRead().
  protectedOp("DELETE", "/api/auth/session", "sessions",
              "Sign out: end the session and expire its cookie", std::nullopt,
              sessionRead() + Replies{withHeader(ops::emptyReply(204, "signed out"), "Set-Cookie",
                                                 "hv_session expired")});
  protectedOp(
      "POST", "/api/auth/mfa/disable", "mfa", "Turn the second factor off", std::nullopt,
      sessionRead() +
          Replies{
              ops::jsonReply(200, "off", object({{"message", text()}, {"user", ops::ref("User")}})),
              err(400, "the factor is not on", {"mfa_not_enabled"}),
              err(401, "no session, or none live under the token",
                  {"session_token_required", "invalid_session"}),
              readOnly(), err(500, "the factor cannot be turned off", {"mfa_disable_failed"})});

  // The permission matrix answers failures of its service and body with their text.
  Reply settingsFailure = err(500, "the settings cannot be read or written", {});
  // Marks the error as prose instead of a code from a list, which is why these four replies pass
  // an empty code list. Clients can rely on the status but should not compare the text.
  settingsFailure.freeText = true;
  Reply settingsMissing = err(503, "the settings database is not open", {});
  settingsMissing.freeText = true;
  Reply matrixRefused = err(400, "the body or its matrix is invalid (the reason as text)", {});
  matrixRefused.freeText = true;
  Reply conflict = err(409, "the version is not the stored one; the stored settings come back", {});
  conflict.freeText = true;
  // The conflict returns the stored settings so the client can merge and try again without another
  // read. For example, a client that sends version 3 while version 4 is stored gets a 409 with
  // version 4 and its matrix, applies its change to that and sends version 4.
  conflict.errorMembers = {{"version", {{"type", "integer"}}}, {"matrix", {{"type", "object"}}}};
  // The two failure replies are passed by name and so copied into the list, which leaves them
  // intact for the POST entry below.
  protectedOp("GET", "/api/auth/admin/settings", "admin", "The operators' permission matrix",
              std::nullopt,
              admin() + Replies{ops::jsonReply(200, "the settings", ops::ref("AdminSettings")),
                                settingsFailure, settingsMissing});
  protectedOp("POST", "/api/auth/admin/settings", "admin",
              "Replace the permission matrix (version must be the stored one)",
              requestOf<adminSettingsRequest>(),
              admin() + Replies{ops::jsonReply(200, "saved", ops::ref("AdminSettings")),
                                matrixRefused, conflict, settingsFailure, settingsMissing});
  // First of the two mounts. The role routes that follow are added outside the shared function
  // because they exist under this prefix only; the feed rotation for another account exists only
  // under the other.
  addAdminRoutes(ops, "/api/auth/admin", kProtectedGroup);
  protectedOp("POST", "/api/auth/admin/users/:userId/role", "admin",
              "Give an account a role below the caller's", requestOf<roleRequest>(),
              userRoleReplies(true));
  protectedOp("DELETE", "/api/auth/admin/users/:userId/role", "admin",
              "Give an account the user role back", std::nullopt, userRoleReplies(false));
  protectedOp("GET", "/api/auth/users", "admin", "Every account", std::nullopt,
              admin() + Replies{ops::jsonReply(200, "the accounts",
                                               {{"type", "array"}, {"items", ops::ref("User")}}),
                                err(500, "the accounts cannot be read", {"list_users_failed"})});

  protectedOp(
      "GET", "/api/auth/subscriptions", "subscriptions", "The caller's subscriptions", std::nullopt,
      sessionRequired() +
          Replies{
              ops::jsonReply(200, "the subscriptions",
                             object({{"subscriptions",
                                      {{"type", "array"}, {"items", ops::ref("Subscription")}}}})),
              err(500, "the subscriptions cannot be read", {"subscriptions_unavailable"})});
  // Recording is keyed by the external ID and answers 200 in every successful case, so the status
  // does not tell a new subscription from an updated one. The size of meta has its own 413,
  // separate from the 400 for text members that are too long.
  protectedOp(
      "POST", "/api/auth/subscriptions", "subscriptions",
      "Record a subscription of the caller's, by its external ID",
      requestOf<subscriptionUpsertRequest>(),
      sessionRequired() +
          Replies{
              ops::jsonReply(200, "recorded", object({{"subscription", ops::ref("Subscription")}})),
              readOnly(), invalidRequest(),
              err(400, "a member is missing, too long or holds hidden characters",
                  {"external_id_required", "invalid_text", "subscription_field_too_long"}),
              err(409, "the account holds as many subscriptions as it may",
                  {"subscription_limit_reached"}),
              err(413, "meta is too large", {"subscription_meta_too_large"}),
              err(500, "the subscription cannot be stored", {"subscription_upsert_failed"})});
  protectedOp(
      "POST", "/api/auth/subscriptions/cancel", "subscriptions",
      "Cancel a subscription of the caller's", requestOf<subscriptionCancelRequest>(),
      sessionRequired() +
          Replies{ops::jsonReply(200, "cancelled",
                                 object({{"subscription", ops::ref("Subscription")}})),
                  readOnly(), invalidRequest(),
                  err(400, "no external ID", {"external_id_required"}),
                  err(404, "no such subscription of the caller's", {"subscription_not_found"}),
                  err(500, "the subscription cannot be updated", {"subscription_cancel_failed"})});
  // Documented although it has no success reply: a signed-in caller gets 501, or 403 on the demo
  // account.
  protectedOp("POST", "/api/auth/config/sync", "agents", "Desktop configuration sync (not yet)",
              std::nullopt,
              sessionRequired() +
                  Replies{readOnly(), err(501, "not available yet", {"desktop_sync_unavailable"})});

  // Shared by the read and rotate routes, so both document one body. Each use copies it.
  const Reply feedURL =
      withHeader(ops::jsonReply(200, "the feed URL and the formats it serves",
                                object({{"url", text()}, {"formats", formatNames()}})),
                 "Cache-Control", "no-store: the URL is a credential");
  // Shared by the three feed URL routes. The URL is absolute, so without a configured public URL
  // its host has to come from the request, and a request without a usable host cannot be answered.
  const Reply noFeedBase =
      err(400, "the request names no valid host and no public URL is set", {"public_url_unknown"});
  protectedOp(
      "GET", "/api/auth/feed", "feed", "The caller's subscription feed URL", std::nullopt,
      sessionRequired() +
          Replies{feedURL, noFeedBase, err(500, "the URL cannot be made", {"feed_unavailable"})});
  protectedOp("POST", "/api/auth/feed/rotate", "feed",
              "Replace the caller's feed URL; the old one stops working", std::nullopt,
              sessionRequired() + Replies{feedURL, noFeedBase, readOnly(),
                                          err(500, "the URL cannot be replaced",
                                              {"feed_rotation_failed", "feed_unavailable"})});
  protectedOp(
      "GET", "/api/auth/feed/qr", "feed", "The QR code of the caller's feed URL", std::nullopt,
      sessionRequired() +
          Replies{svg("the QR code"), noFeedBase,
                  err(500, "the code cannot be made", {"feed_unavailable", "qr_code_failed"})});
  // Links are numbered node by node. When each node has both links, node n (from 0) has its XHTTP
  // link at 2n and its TCP link at 2n + 1, so index 3 is the second node's TCP link. A value that
  // is no number gets 400, a number past the last link 404.
  add({.method = "GET",
       .path = "/api/auth/nodes/qr",
       .group = protectedGroup,
       .tag = "nodes",
       .summary = "The QR code of one of the caller's node links",
       .parameters = {query("index",
                            "the link's number, counted from 0: each node's XHTTP link, "
                            "then its TCP link",
                            true)},
       .replies = sessionRequired() +
                  Replies{svg("the QR code"), err(400, "index is not a number", {"invalid_index"}),
                          err(403, "the account is paused or its access expired",
                              {"account_paused", "proxy_uuid_expired"}),
                          err(404, "no link has that index", {"link_not_found"}),
                          err(500, "the links or the code cannot be made",
                              {"internal_error", "qr_code_failed"})}});

  // This 500 sits beside the group's own 500 for an unconfigured service token; the code tells a
  // failed read from a server that was not set up.
  add({.method = "GET",
       .path = "/api/internal/public-overview",
       .group = std::string(kInternalGroup),
       .tag = "internal",
       .summary = "The number of registered accounts, for the platform's other services",
       .replies = {ops::jsonReply(200, "the overview", replyOf<internalPublicOverviewResponse>()),
                   err(500, "the accounts cannot be read", {"list_users_failed"})}});
  // The one body limit documented per operation: anything over 64 KiB, that is 65,536 bytes, is
  // refused with report_too_large. The 204 has no body, so an agent learns from the status alone
  // that its report was kept.
  add({.method = "POST",
       .path = "/api/internal/agents/report",
       .group = std::string(kAgentReportGroup),
       .tag = "agents",
       .summary = "A proxy agent's status report",
       .requestBody = requestOf<agent::reportWire>(),
       .replies = {
           ops::emptyReply(204, "kept"), invalidRequest(),
           err(400, "the report is refused", {"agent_id_required", "invalid_report"}),
           err(413, "the body is over 64 KiB", {"report_too_large"}),
           err(503, "the registry is full of agents that still report", {"agent_registry_full"})}});

  add({.method = "GET",
       .path = "/api/admin/agents/status",
       .group = std::string(kAdminGroup),
       .tag = "admin",
       .summary = "Every proxy agent's latest status",
       .replies =
           admin() +
           Replies{ops::jsonReply(200, "the agents",
                                  object({{"agents", web::jsonArraySchemaOf<agentStatusEntry>()}})),
                   err(503, "no agent registry", {"agent_status_unavailable"})}});
  // Second mount of the same routes. They have to behave alike under both prefixes, since one
  // description serves both; what differs is the group.
  addAdminRoutes(ops, "/api/admin", kAdminGroup);
  // Answers with a message and not with the new URL, unlike the rotation a user does for their own
  // feed. The administrator thus cuts off the old URL without receiving the credential that
  // replaces it.
  add({.method = "POST",
       .path = "/api/admin/users/:userId/feed/rotate",
       .group = std::string(kAdminGroup),
       .tag = "admin",
       .summary = "Replace an account's feed URL",
       .replies = admin() + targetRefused() +
                  Replies{message(200, "rotated"), err(404, "no such user", {"user_not_found"}),
                          err(500, "the user cannot be read or updated",
                              {"user_lookup_failed", "feed_rotation_failed"})}});

  // Two paths with the same description, so a change applies to both. A session whose user is gone
  // is a 401 with user_not_found here, whereas sessionRequired() would describe a user that cannot
  // be loaded as a 500, which is why this entry builds on sessionRead().
  for (const std::string_view path : {"/api/agent-server/v1/nodes", "/api/agent/nodes"}) {
    add({.method = "GET",
         .path = std::string(path),
         .group = std::string(kAgentGroup),
         .tag = "nodes",
         .summary = "The caller's proxy nodes with ready-made VLESS links",
         .replies = sessionRead() +
                    Replies{ops::jsonReply(200, "one record per node",
                                           web::jsonArraySchemaOf<vlessNode>()),
                            err(401, "no session, none live, or its user is gone",
                                {"session_token_required", "invalid_session", "user_not_found"}),
                            err(403, "the account is paused or its access expired",
                                {"account_paused", "proxy_uuid_expired"}),
                            err(500, "the list cannot be built", {"internal_error"})}});
  }

  // Starts empty and receives its bodies just below, because one status covers several media
  // types. In subscription-userinfo, expire=0 means no expiry, so a client must not read it as a
  // date in 1970.
  Reply feedBody = withHeader(
      withHeader(withHeader(ops::emptyReply(200,
                                            "the profile in the format asked for, or the one "
                                            "the User-Agent's app imports best"),
                            "subscription-userinfo",
                            "upload=0; download=0; total=0; expire=<unix "
                            "seconds, 0 for none>"),
                 "Content-Disposition", "attachment with the format's file name"),
      "x-feed-omitted", "links the format could not carry, when there are any");
  // The format decides the media type. The JSON entry is an empty schema, which accepts any value,
  // since the layout of the profile belongs to the importing app and not to this API.
  feedBody.bodies = {{.mediaType = "text/plain", .schema = text()},
                     {.mediaType = "application/json", .schema = Schema::object()},
                     {.mediaType = "text/yaml", .schema = text()}};
  // These two refusals are fixed plain text and not the usual error object, so a client that
  // parses every refusal as JSON fails on them. The 404 repeats the text of an unknown path, so
  // the reply does not reveal that the path belongs to the feed.
  Reply paused = ops::emptyReply(403, "the account is paused");
  paused.bodies = {{.mediaType = "text/plain", .schema = constant("account is paused")}};
  Reply noFeed = ops::emptyReply(404, "no feed has this token (the reply to any unknown path)");
  noFeed.bodies = {{.mediaType = "text/plain", .schema = constant("404 page not found")}};
  // The prefix and ":token" are joined without a separator, so any slash between them must be part
  // of kFeedPathPrefix. The operation is in the root group, which has no session security, since
  // the token in the path identifies the account. A paused account gets 403, while an expired one
  // still gets 200, with an empty profile, so the app can show the expiry.
  add({.method = "GET",
       .path = std::string(kFeedPathPrefix) + ":token",
       .group = root,
       .tag = "feed",
       .summary = "The subscription feed proxy client apps import",
       .description = "The token in the path is the credential; an expired account gets an empty "
                      "profile whose header tells the expiry.",
       .parameters = {{.name = "format",
                       .description =
                           "the format; without it, the one the User-Agent's app imports",
                       .schema = {{"enum", formatNames()["items"]["enum"]}}}},
       .replies = {feedBody,
                   withMember(err(400, "no such format (formats lists them)", {"unknown_format"}),
                              "formats", formatNames()),
                   paused, noFeed, tooManyRequests(),
                   err(500, "the feed cannot be made", {"feed_unavailable", "internal_error"}),
                   storeUnavailable(), busy()}});

  // The second half of a conditional request: a client sends the ETag it holds in If-None-Match
  // and gets this bodyless reply while the hash still matches. The no-cache on the 200 allows
  // storing the document but asks for this check before each reuse.
  Reply notModified = withHeader(ops::emptyReply(304, "unchanged since the ETag given"), "ETag",
                                 "the document's SHA-256");
  add({.method = "GET",
       .path = std::string(ops::kOpenAPIPath),
       .group = root,
       .tag = "docs",
       .summary = "This document",
       .parameters = {{.name = "If-None-Match", .in = "header"}},
       .replies = {
           withHeader(withHeader(ops::jsonReply(200, "the OpenAPI document", {{"type", "object"}}),
                                 "ETag", "the document's SHA-256"),
                      "Cache-Control", "no-cache"),
           notModified}});
  return ops;
}

}  // namespace

// The static is built on the first call and its initialisation is thread-safe, so concurrent first
// callers wait for one build. Later calls cost only the return of a reference, which stays valid
// until the program's statics are destroyed. The contents are fixed from then on, so nothing that
// changes at run time, such as configuration, can be reflected here. The four builders do not
// depend on one another's results.
const ops::Description& apiDescription() {
  static const ops::Description description{
      .title = "Havrel account API",
      .version = "1",
      .description =
          "Accounts, sessions, sign-in with a second factor, subscriptions, the subscription "
          "feed and administration. Replies are JSON (application/json; charset=utf-8) unless "
          "said otherwise; a refusal is {\"error\": code, \"message\": text}, and every code an "
          "operation can answer is listed under its status (x-error-codes). Any route may also "
          "answer 503 service_busy when the server is at its limits, and the transport answers "
          "a malformed request, one with a body too large or header fields too long with a "
          "plain 400, 413 or 431. The portal's pages are served at / (and their files under "
          "/assets/) and are not part of the API.",
      .operations = operations(),
      .groups = groups(),
      .schemas = schemas(),
      .securitySchemes = securitySchemes()};
  return description;
}

}  // namespace havrel::api
