/*
 * Takes a user through an OAuth sign-in in three steps: build the authorisation URL, trade the
 * returned code for a token, then fetch the profile with that token. Both network steps go through
 * call, which hands back whatever HTTP status arrived; its callers refuse anything but 2xx and
 * pass the body to a parser that does no I/O. AuthCodeURL and Exchange must work from the same
 * state string, since one sends the hash of the verifier derived from it and the other sends the
 * verifier itself. Failures travel as error values, except in AuthCodeURL, which logs them and
 * returns an empty string.
 */
#include "app/oauth_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/curl_init.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/random.h"
#include "crypto/digest.h"
#include "crypto/jwt.h"
#include "web/json.h"
#include "web/url.h"

namespace havrel::app {
namespace {

// An expires_in past this is taken as "no known expiry" rather than trusted: ten years.
constexpr int64_t kMaxExpiresIn = int64_t{10} * 365 * 24 * 3600;
// Limits the quoted part of a refused reply's body; kDescriptionBytes applies separately to the
// error code and to its description.
constexpr size_t kExcerptBytes = 80;
constexpr size_t kDescriptionBytes = 120;

template <size_t N>
std::string base64URL(const std::array<uint8_t, N>& bytes) {
  return crypto::base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Printable ASCII only, so a reply cannot break a log line, cut to `limit` bytes.
std::string printableExcerpt(std::string_view text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (text.size() > limit) out += "...";
  return out;
}

// The start of an error page for an error text, with every occurrence of the secrets of the call
// removed first (a provider may echo the request it refuses).
std::string excerpt(std::string text, const std::vector<std::string_view>& secrets) {
  // Removal has to come before the cut: a secret lying across byte 80 would no longer match once
  // cut, and its first part would stay in the error text.
  for (const std::string_view secret : secrets) {
    // An empty needle is found at every position, so the loop below would keep inserting markers
    // and never end.
    if (secret.empty()) continue;
    // The 10 is the length of "[redacted]". The search resumes behind the marker, so a secret that
    // happens to be part of the marker's own text cannot match it again and loop forever. Change
    // both together.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return printableExcerpt(text, kExcerptBytes);
}

// A token goes into an Authorization header: no control character, space or non-ASCII byte.
bool isTokenText(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F;
  });
}

// Gives null both for a missing member and for one of another type, because get_ptr yields null on
// a type mismatch instead of throwing. The pointer refers into `object` and is valid only while
// that object lives unchanged.
const std::string* stringMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return nullptr;
  return it->get_ptr<const nlohmann::json::string_t*>();
}

// Accepts a JSON integer or a string of digits; a fraction such as 3600.5 gives nothing. Negative
// integers are passed through, so the caller has to check the range itself.
std::optional<int64_t> wholeSeconds(const nlohmann::json& value) {
  // Unsigned comes first because is_number_integer is also true for unsigned values; the bound is
  // checked before the cast so that a huge number cannot turn negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(kMaxExpiresIn)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (const auto* text = value.get_ptr<const nlohmann::json::string_t*>()) {
    // Twelve digits reach at most 999999999999, which fits in 64 bits, so with the digit check
    // below std::stoll cannot throw. Such a value still exceeds kMaxExpiresIn (315360000) and is
    // dropped by parseTokenReply.
    if (text->empty() || text->size() > 12) return std::nullopt;
    if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoll(*text);
  }
  return std::nullopt;
}

// The user's ID from one member: a non-empty string or an integer.
std::optional<std::string> idMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (const auto* s = it->get_ptr<const nlohmann::json::string_t*>()) {
    if (s->empty()) return std::nullopt;
    return *s;
  }
  // Tested ahead of the signed case, which would also match: read as int64_t, an ID of
  // 18446744073709551615 would come out as "-1".
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return std::nullopt;
}

// State shared by curl's two callbacks during one transfer. `ctx` is borrowed and must be set
// before the transfer starts, since checkDownloadContext dereferences it without a check.
struct Download {
  std::string body;
  bool tooLarge = false;
  const core::Context* ctx = nullptr;
};

// curl may call this many times for one body. The size is checked before appending, so the body
// never grows past kMaxReplyBytes; `tooLarge` lets call tell this stop from other write errors.
size_t collectBody(char* data, size_t size, size_t count, void* out) {
  auto* transfer = static_cast<Download*>(out);
  const size_t n = size * count;
  if (transfer->body.size() + n > kMaxReplyBytes) {
    transfer->tooLarge = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->body.append(data, n);
  return n;
}

// Ends a transfer whose caller has gone (cancelled) between curl's progress calls.
int checkDownloadContext(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Download*>(p)->ctx->done() ? 1 : 0;
}

// Owns the easy handle and its header list, so every early return in call frees both. curl does
// not copy the list, which therefore has to outlive the transfer.
struct HTTPHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~HTTPHandle() {
    curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

}  // namespace

// A usable access_token decides the result: the "error" member is looked at only when the token is
// missing, empty or not a string.
std::expected<api::OAuthToken, core::Error> parseTokenReply(std::string_view body, core::Time now) {
  auto parsed = web::parseJSONObject(body);
  if (!parsed) return std::unexpected(core::wrap(parsed.error(), "token reply"));
  const nlohmann::json& reply = *parsed;
  const std::string* access = stringMember(reply, "access_token");
  if (access == nullptr || access->empty()) {
    // An OAuth error reply names what the provider refused; its codes and descriptions are
    // meant to be shown and carry no token.
    if (const std::string* code = stringMember(reply, "error")) {
      std::string text =
          fmt::format("token reply is an error: {}", printableExcerpt(*code, kDescriptionBytes));
      if (const std::string* description = stringMember(reply, "error_description")) {
        text += fmt::format(" ({})", printableExcerpt(*description, kDescriptionBytes));
      }
      return std::unexpected(core::Error(text));
    }
    return std::unexpected(core::Error("token reply has no access_token string"));
  }
  if (!isTokenText(*access)) {
    // The text says only that the bytes are unusable and does not quote them, as they may be most
    // of a real token.
    return std::unexpected(core::Error("token reply has an access_token with unusable bytes"));
  }
  api::OAuthToken token{.AccessToken = *access};
  if (const std::string* type = stringMember(reply, "token_type")) token.TokenType = *type;
  if (const std::string* refresh = stringMember(reply, "refresh_token")) {
    token.RefreshToken = *refresh;
  }
  if (const auto it = reply.find("expires_in"); it != reply.end()) {
    // An expires_in of 3600 sets Expiry to one hour after `now`. Zero, a negative, an oversized or
    // a malformed value does not fail the reply; Expiry just keeps its default.
    if (const auto seconds = wholeSeconds(*it);
        seconds && *seconds > 0 && *seconds <= kMaxExpiresIn) {
      token.Expiry = now + std::chrono::seconds(*seconds);
    }
  }
  return token;
}

std::expected<api::OAuthUserProfile, core::Error> parseUserInfo(std::string_view body) {
  auto parsed = web::parseJSONObject(body);
  if (!parsed) return std::unexpected(core::wrap(parsed.error(), "userinfo reply"));
  const nlohmann::json& reply = *parsed;
  api::OAuthUserProfile profile;
  auto id = idMember(reply, "sub");
  // "id" is also tried when "sub" is present but unusable, for instance null or an empty string.
  if (!id) id = idMember(reply, "id");
  if (!id) {
    return std::unexpected(core::Error("userinfo reply has no user ID (sub or id)"));
  }
  profile.ID = std::move(*id);
  if (const std::string* email = stringMember(reply, "email")) profile.Email = *email;
  if (const std::string* name = stringMember(reply, "name")) profile.Name = *name;
  if (const auto it = reply.find("email_verified"); it != reply.end()) {
    if (it->is_boolean()) {
      profile.Verified = it->get<bool>();
    } else if (const auto* text = it->get_ptr<const nlohmann::json::string_t*>()) {
      // The comparison is exact: "True" or "1" as text counts as not verified.
      profile.Verified = *text == "true";
    }
  }
  return profile;
}

// Hashes the verifier's characters as they are, not the bytes they encode, and encodes the raw
// digest rather than its hex form; the provider repeats this computation to compare.
std::expected<std::string, core::Error> pkceChallenge(std::string_view verifier) {
  const auto digest = crypto::sha256(verifier);
  if (!digest) return std::unexpected(digest.error());
  return base64URL(*digest);
}

std::expected<std::shared_ptr<GenericOAuthProvider>, core::Error> GenericOAuthProvider::create(
    OAuthProviderSettings settings) {
  // The key is fixed for the provider's lifetime. A provider built anew derives other verifiers
  // from the same state, so a sign-in begun with one object cannot be completed with another.
  std::array<uint8_t, 32> key;
  if (auto ok = core::randomBytes(key); !ok) {
    return std::unexpected(core::wrap(ok.error(), "cannot make the PKCE key"));
  }
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<GenericOAuthProvider>(new GenericOAuthProvider(std::move(settings), key));
}

std::expected<std::string, core::Error> GenericOAuthProvider::codeVerifier(
    std::string_view state) const {
  // The MAC has 32 bytes, 256 bits at 6 bits a character, hence 43 characters. That is also the
  // shortest verifier PKCE allows, so a truncated MAC would not do.
  const auto mac = crypto::hmacSHA256(
      key_, std::span(reinterpret_cast<const uint8_t*>(state.data()), state.size()));
  if (!mac) return std::unexpected(core::wrap(mac.error(), "cannot compute the PKCE verifier"));
  return base64URL(*mac);
}

std::string GenericOAuthProvider::AuthCodeURL(std::string_view state) {
  std::expected<std::string, core::Error> challenge = codeVerifier(state);
  // `challenge` holds the verifier until this line, which replaces it with the hash; the verifier
  // itself must not appear in the URL. The argument is a view into the old value, which stays
  // intact until the new one has been computed.
  if (challenge) challenge = pkceChallenge(*challenge);
  if (!challenge) {
    core::log::error("oauth sign-in cannot start",
                     {{"provider", settings_.name}, {"err", challenge.error()}});
    return "";
  }
  // OAuth wants a single space-separated value: "openid" and "email" become "openid email",
  // escaped as a whole further down.
  std::string scope;
  for (const std::string& s : settings_.scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  std::string url = settings_.authorizeURL;
  // The configured URL may already carry a query: "/auth" gets a '?', "/auth?tenant=a" gets an
  // '&', and one ending in '?' or '&' gets nothing.
  if (url.find('?') == std::string::npos) {
    url += '?';
  } else if (!url.ends_with('?') && !url.ends_with('&')) {
    url += '&';
  }
  url += "response_type=code";
  url += "&client_id=" + web::queryEscape(settings_.clientID);
  url += "&redirect_uri=" + web::queryEscape(settings_.redirectURL);
  url += "&scope=" + web::queryEscape(scope);
  url += "&state=" + web::queryEscape(state);
  url += "&code_challenge=" + web::queryEscape(*challenge);
  url += "&code_challenge_method=S256";
  return url;
}

core::Error GenericOAuthProvider::failure(std::string_view what) const {
  return core::Error(fmt::format("oauth provider {}: {}", settings_.name, what));
}

// Succeeds whenever an HTTP reply arrived in full, whatever its status; an error means there is no
// usable reply. Errors of the context are wrapped, not turned into plain text as failure does.
std::expected<GenericOAuthProvider::Reply, core::Error> GenericOAuthProvider::call(
    const core::Context& ctx, std::string_view what, const std::string& url,
    const std::vector<std::string>& headers, const std::string* form) const {
  const std::string context = fmt::format("oauth provider {}: {}", settings_.name, what);
  if (const auto err = ctx.err()) return std::unexpected(core::wrap(*err, context));
  auto timeout = settings_.timeout;
  bool limitIsCallers = false;  // the caller's deadline, not the provider's timeout, bounds it
  if (const auto left = ctx.remaining()) {
    // Rounds up so that 0.4 ms left becomes 1 ms, not 0. With 3000 ms left and a timeout of 10000
    // ms, 3000 is used and limitIsCallers is true, so a timeout is later reported as the caller's
    // deadline.
    const auto callers = std::chrono::ceil<std::chrono::milliseconds>(*left);
    limitIsCallers = callers <= timeout;
    timeout = std::min(timeout, callers);
  }
  // Zero means "no timeout" to curl.
  timeout = std::max(timeout, std::chrono::milliseconds(1));
  if (const auto err = initCurl()) return std::unexpected(core::wrap(*err, context));

  HTTPHandle h;
  if (h.curl == nullptr) return std::unexpected(failure(std::string(what) + ": no curl handle"));
  for (const std::string& header : headers) {
    // On failure curl_slist_append returns null and leaves the old list alone. Assigning straight
    // to h.headers would lose that list and leak it.
    curl_slist* next = curl_slist_append(h.headers, header.c_str());
    if (next == nullptr) return std::unexpected(failure(std::string(what) + ": out of memory"));
    h.headers = next;
  }
  Download transfer{.ctx = &ctx};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals are no timer on a threaded server
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its 3xx status, which both callers refuse, so neither the form nor
  // the bearer token is sent on to another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy from the environment may apply to the provider, never to this machine itself.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Lets curl refuse a reply by its declared length; collectBody does the counting for a reply
  // that declares none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default, and checkDownloadContext would then never run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkDownloadContext);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "havrel-account");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  if (form != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the data, so the caller's string has to stay alive
    // and unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  }

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    // The context is asked first: when checkDownloadContext stops a transfer, curl reports only an
    // aborted callback, while the caller needs to see the cancellation or deadline.
    if (const auto err = ctx.err()) return std::unexpected(core::wrap(*err, context));
    // curl's timer may fire a moment before the context's clock says the deadline has passed.
    if (code == CURLE_OPERATION_TIMEDOUT && limitIsCallers) {
      return std::unexpected(core::wrap(core::ErrDeadlineExceeded, context));
    }
    // The two conditions match the two size checks: the first is collectBody's count, the second
    // the declared length.
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(
          failure(fmt::format("{}: reply larger than {} bytes", what, kMaxReplyBytes)));
    }
    std::string detail = curl_easy_strerror(code);
    if (errorText[0] != '\0') detail += fmt::format(" ({})", printableExcerpt(errorText, 200));
    return std::unexpected(failure(fmt::format("{} failed: {}", what, detail)));
  }
  Reply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(transfer.body);
  return reply;
}

std::expected<api::OAuthToken, core::Error> GenericOAuthProvider::Exchange(const core::Context& ctx,
                                                                           std::string_view code) {
  // Has to be the very string given to AuthCodeURL; any other yields a verifier that does not
  // match the challenge the provider holds.
  const std::string* state = ctx.valueAs<std::string>(api::kOAuthStateKey);
  if (state == nullptr || state->empty()) {
    return std::unexpected(failure("token request without the sign-in's state"));
  }
  const auto verifier = codeVerifier(*state);
  if (!verifier) return std::unexpected(failure(verifier.error().message()));
  const std::string form = "grant_type=authorization_code&code=" + web::queryEscape(code) +
                           "&redirect_uri=" + web::queryEscape(settings_.redirectURL) +
                           "&client_id=" + web::queryEscape(settings_.clientID) +
                           "&client_secret=" + web::queryEscape(settings_.clientSecret) +
                           "&code_verifier=" + web::queryEscape(*verifier);
  auto reply =
      call(ctx, "token request", settings_.tokenURL,
           {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, &form);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(failure(fmt::format(
        "token endpoint answered {}: {}", reply->status,
        excerpt(reply->body, {settings_.clientSecret, web::queryEscape(settings_.clientSecret),
                              *verifier, code}))));
  }
  auto token = parseTokenReply(reply->body, core::systemClock()->now());
  if (!token) return std::unexpected(failure(token.error().message()));
  return token;
}

std::expected<api::OAuthUserProfile, core::Error> GenericOAuthProvider::FetchProfile(
    const core::Context& ctx, const api::OAuthToken& token) {
  // The token comes from the caller and need not have passed parseTokenReply, so it is checked
  // here before it becomes part of a header line.
  if (!isTokenText(token.AccessToken)) {
    return std::unexpected(failure("userinfo request without a usable access token"));
  }
  auto reply =
      call(ctx, "userinfo request", settings_.userinfoURL,
           {"Authorization: Bearer " + token.AccessToken, "Accept: application/json"}, nullptr);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(failure(fmt::format("userinfo endpoint answered {}: {}", reply->status,
                                               excerpt(reply->body, {token.AccessToken}))));
  }
  auto profile = parseUserInfo(reply->body);
  if (!profile) return std::unexpected(failure(profile.error().message()));
  return profile;
}

}  // namespace havrel::app
