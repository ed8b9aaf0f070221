/*
 * Builds a user's feed link and answers the requests made with it. The token is derived from the
 * feed key, the user id and a rotation count; the user row keeps its digest under a second key,
 * and serveFeed finds the account by that digest. Rotating raises the count and replaces the
 * digest, which cuts off the former link. prepareFeed has to run first, since links can be neither
 * issued nor served without the digest key. Rendered bodies go through feedReplyCache, which
 * guards its entries with a mutex.
 */
#include "api/feed.h"

#include <charconv>
#include <exception>

#include "api/handler.h"
#include "auth/context.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/base64.h"
#include "feed/formats.h"
#include "feed/qr.h"
#include "feed/token.h"
#include "web/client_address.h"
#include "web/url.h"

namespace havrel::api {
namespace {

// The reply to every token that finds no feed, whatever the reason: the router's own reply to a
// path it does not know, so a refused token tells nothing about whether it ever worked.
void respondNoFeed(web::Context& c) { c.string(404, "404 page not found"); }

// The subscription-userinfo header: nothing is metered here, so only the expiry says anything.
std::string subscriptionUserInfo(const std::optional<core::Time>& expiresAt) {
  // No expiry is written as 0, and so is a time before 1970, which would otherwise give a negative
  // number.
  int64_t expire = 0;
  if (expiresAt) {
    expire = std::max<int64_t>(expiresAt->unixSeconds(), 0);
  }
  return "upload=0; download=0; total=0; expire=" + std::to_string(expire);
}

// A header value listing what a format left out, each name escaped so that no text an agent
// reports can break the header.
std::string omittedHeader(const std::vector<std::string>& omitted) {
  std::string out;
  for (const auto& name : omitted) {
    if (!out.empty()) out += ", ";
    out += web::queryEscape(name);
  }
  return out;
}

// Sent with the feed URL and with the unknown_format reply, so a client can choose a valid name
// from either.
nlohmann::json formatList() {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string_view name : feed::kFormatNames) list.push_back(name);
  return list;
}

}  // namespace

// The key alone does not make a hit: the entry must also come from the same list object and proxy
// UUID. Lists are compared by pointer, so a new list object turns older entries into misses. That
// is sound because an entry keeps its list alive, and the address cannot be reused meanwhile.
std::shared_ptr<const feedReplyCache::entry> feedReplyCache::find(
    const std::string& key, const std::shared_ptr<const nodeListTemplate>& list,
    std::string_view proxyUUID) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second->list != list || it->second->proxyUUID != proxyUUID) {
    return nullptr;
  }
  // The shared pointer keeps the body valid for the caller even if put clears the map right after
  // the lock is released.
  return it->second;
}

void feedReplyCache::put(std::string key, std::shared_ptr<const entry> value) {
  const size_t size = key.size() + value->body.size() + value->proxyUUID.size();
  // Checked before anything is cleared, so a reply that could not fit anyway does not empty the
  // cache.
  if (size > kMaxBytes) return;
  std::lock_guard lock(mu_);
  // Makes room by dropping everything, not the oldest entry. With a limit of 100 and 90 held, an
  // entry of 20 empties the map and leaves 20.
  if (bytes_ + size > kMaxBytes) {
    entries_.clear();
    bytes_ = 0;
  }
  // `value` is copied here, not moved, because the branch below still needs it when the key
  // exists.
  const auto [it, added] = entries_.try_emplace(std::move(key), value);
  if (!added) {
    // The old entry's size must come off before the pointer is replaced, as it is read through
    // that pointer.
    bytes_ -= it->first.size() + it->second->body.size() + it->second->proxyUUID.size();
    it->second = std::move(value);
  }
  bytes_ += size;
}

// A key that cannot be derived is logged and does not stop the start: feedDigestKey stays empty,
// serveFeed then answers 404 and setFeedDigest returns an error.
void handler::prepareFeed() {
  if (!feedKey.empty()) {
    if (auto digestKey = feed::digestKeyFor(feedKey)) {
      feedDigestKey = std::move(*digestKey);
    } else {
      core::log::error("no key for feed links", {{"err", digestKey.error()}});
    }
  }
  // These headers are the same for every account, so they are built once. Base64 lets the title
  // hold characters a header value cannot carry.
  feedHeaders = {{"profile-update-interval", std::to_string(feedSettings.updateIntervalHours)},
                 {"profile-title", "base64:" + crypto::base64Encode(feedSettings.title)}};
  if (const std::string_view site = core::trimSpace(publicURL); !site.empty()) {
    feedHeaders.emplace_back("profile-web-page-url", std::string(site));
  }
}

std::optional<std::string> handler::feedBaseURL(const web::Context& c) const {
  std::string_view configured = core::trimSpace(publicURL);
  while (configured.ends_with('/')) configured.remove_suffix(1);
  if (!configured.empty()) return std::string(configured);
  // The Host header is the client's own text, so it must have a host's form before it becomes part
  // of a link.
  const std::string host(core::trimSpace(c.header("Host")));
  if (!web::isHostHeader(host)) return std::nullopt;
  std::string scheme = c.isTLS() ? "https" : "http";
  // Only a proxy of the operator's may say how the client reached it.
  if (const auto peer = web::canonicalIP(c.request().remoteAddress);
      peer && trustedProxies.contains(*peer)) {
    // The first of a chain of proxies names the scheme the client used.
    const std::string forwarded = c.header("X-Forwarded-Proto");
    // Without a comma find gives npos and the whole value is kept; "HTTPS, http" gives "https".
    const std::string proto =
        core::toLower(core::trimSpace(std::string_view(forwarded).substr(0, forwarded.find(','))));
    // Any other value leaves the scheme of the connection itself in place.
    if (proto == "https" || proto == "http") scheme = proto;
  }
  return scheme + "://" + host;
}

// Computed anew on each call, so an unchanged row gives the same link again.
std::expected<std::string, core::Error> handler::feedTokenOf(const store::User& user) const {
  return feed::tokenFor(feedKey, user.ID, user.FeedRotation);
}

store::Result<void> handler::setFeedDigest(store::User& user, bool rotate) const {
  // The count has to rise before the token is derived, or the digest would still be the old
  // link's. After an error `user` may already hold the raised count, so it must not be stored.
  if (rotate) ++user.FeedRotation;
  auto token = feedTokenOf(user);
  if (!token) return std::unexpected(token.error());
  if (feedDigestKey.empty()) return std::unexpected(feed::ErrNoFeedKey);
  auto digest = feed::digestOf(feedDigestKey, *token);
  if (!digest) return std::unexpected(digest.error());
  user.FeedDigest = std::move(*digest);
  return {};
}

std::expected<store::User, handler::userUpdateFailure> handler::issueFeedToken(
    const core::Context& ctx, const store::User& user, bool rotate) {
  if (!rotate) {
    // Nothing to write while the stored digest is the current token's; it differs before the
    // first link and after the feed key changed.
    store::User current = user;
    if (auto ok = setFeedDigest(current, false); !ok) {
      return std::unexpected(userUpdateFailure{ok.error()});
    }
    if (current.FeedDigest == user.FeedDigest) return user;
  }
  // The change is applied to the row updateUser hands over, not to the caller's copy, so an
  // outdated copy is not written back.
  return updateUser(ctx, user.ID, [&](store::User& u) -> store::Result<void> {
    return setFeedDigest(u, rotate);
  });
}

std::optional<std::string> handler::feedURLOf(web::Context& c, const store::User& user,
                                              bool rotate) {
  // Settled before a token is issued: a request without a usable host fails while the old link
  // still works, instead of rotating it and having no URL to return.
  const auto base = feedBaseURL(c);
  if (!base) {
    respondError(c, 400, "public_url_unknown",
                 "the request names no valid host and no public URL is configured");
    return std::nullopt;
  }
  auto issued = issueFeedToken(c.ctx(), user, rotate);
  if (!issued) {
    core::log::error("cannot store a feed token", {{"err", issued.error().error}});
    if (rotate) {
      respondError(c, 500, "feed_rotation_failed", "failed to replace the feed link");
    } else {
      respondError(c, 500, "feed_unavailable", "failed to build the feed link");
    }
    return std::nullopt;
  }
  // Derived from the returned row. After a rotation from 3 to 4, `user` still holds 3 and would
  // give the link just cut off.
  auto token = feedTokenOf(*issued);
  if (!token) {
    core::log::error("cannot derive a feed token", {{"err", token.error()}});
    respondError(c, 500, "feed_unavailable", "failed to build the feed link");
    return std::nullopt;
  }
  return *base + std::string(kFeedPathPrefix) + *token;
}

void handler::respondWithFeed(web::Context& c, const store::User& user, bool rotate) {
  const auto url = feedURLOf(c, user, rotate);
  if (!url) return;
  // The URL contains the token, so no cache may keep the reply.
  c.setHeader("Cache-Control", "no-store");
  c.json(200, nlohmann::json{{"url", *url}, {"formats", formatList()}});
}

// Although it only reads from the caller's view, this can write to the store: issueFeedToken saves
// the digest when the stored one differs.
void handler::getFeed(web::Context& c) {
  const auto user = requireAuthenticatedUser(c);
  if (!user) return;
  respondWithFeed(c, *user, false);
}

void handler::rotateFeed(web::Context& c) {
  const auto user = requireAuthenticatedUser(c);
  if (!user) return;
  // The demo account is shared: one visitor must not cut the others' link.
  if (isReadOnlyAccount(&*user)) {
    respondError(c, 403, "read_only_account", "demo account is read-only");
    return;
  }
  respondWithFeed(c, *user, true);
}

void handler::feedQRCode(web::Context& c) {
  const auto user = requireAuthenticatedUser(c);
  if (!user) return;
  const auto url = feedURLOf(c, *user, false);
  if (!url) return;
  respondWithQRCode(c, *url);
}

void handler::nodeQRCode(web::Context& c) {
  const auto user = requireAuthenticatedUser(c);
  if (!user) return;
  const std::string raw = c.query("index");
  size_t index = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
  // The whole text must be one unsigned number. "3x" stops before the x, "-1" does not parse, and
  // a number too large for size_t sets ec.
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
    respondError(c, 400, "invalid_index", "index must be a link's number, counted from 0");
    return;
  }
  if (!respondUnlessNodeAccess(c, *user)) return;
  std::vector<feed::feedEntry> links;
  try {
    links = buildNodeLinks(proxyUUIDOf(*user));
  } catch (const std::exception& e) {
    reportNodeListFailure(c, e.what());
    return;
  }
  // With three links the valid indexes are 0 to 2, so 3 is a 404, as is any index on an empty
  // list.
  if (index >= links.size()) {
    respondError(c, 404, "link_not_found", "no link has that index");
    return;
  }
  respondWithQRCode(c, links[index].link);
}

void handler::respondWithQRCode(web::Context& c, std::string_view text) {
  auto svg = feed::qrCodeSVG(text);
  if (!svg) {
    core::log::warn("cannot draw a QR code", {{"err", svg.error()}});
    respondError(c, 500, "qr_code_failed", "failed to draw the QR code");
    return;
  }
  // The code carries a credential: no cache keeps it.
  c.setHeader("Cache-Control", "no-store");
  c.data(200, "image/svg+xml", *svg);
}

// Serves the feed to whoever holds the token; no session is involved. The order matters: client
// limits first, then the token's form, the look-up, the token's own limit, the format, and last
// the account's access.
void handler::serveFeed(web::Context& c) {
  const std::string token = c.param("token");
  const std::string client = clientOf(c);
  if (!countRequest(c, limitKey(kFeedClientLimit, client), rateLimits.feedPerClient)) return;
  // Counted as a miss before the look-up and given back once the token proves good, so that
  // guesses in flight at once cannot pass the limit together.
  const std::string missKey = limitKey(kFeedMissClientLimit, client);
  if (!countRequest(c, missKey, rateLimits.feedMissPerClient)) return;
  // Nothing that is not a token's form reaches the store.
  if (!feed::looksLikeToken(token) || feedDigestKey.empty()) return respondNoFeed(c);
  // Must use the key setFeedDigest used, or no stored digest would match.
  const auto digest = feed::digestOf(feedDigestKey, token);
  if (!digest) {
    core::log::error("cannot digest a feed token", {{"err", digest.error()}});
    respondError(c, 500, "feed_unavailable", "failed to read the feed");
    return;
  }
  auto user = store->GetUserByFeedDigest(c.ctx(), *digest);
  if (!user) {
    // An unknown token keeps its counted miss and gets the same reply as a malformed one. A store
    // failure is reported apart, so an outage does not look like a dead link.
    if (core::Is(user.error(), store::ErrUserNotFound)) return respondNoFeed(c);
    auth::respondStoreUnavailable(c, user.error());
    return;
  }
  // With limits off or a count of zero there is no miss to give back. A failed Undo is only
  // logged: the feed is still served, and the client has one miss fewer to spend.
  if (rateLimits.enabled && rateLimits.feedMissPerClient.count > 0) {
    if (auto undone = counters->Undo(c.ctx(), missKey); !undone) {
      core::log::warn("failed to give back a feed look-up", {{"err", undone.error()}});
    }
  }
  // Keyed by the digest, so the token itself does not enter the counters.
  if (!countRequest(c, limitKey(kFeedTokenLimit, *digest), rateLimits.feedPerToken)) return;

  feed::Format format = feed::formatForUserAgent(c.header("User-Agent"));
  // A named format overrides the one guessed from the User-Agent, and an unknown name is an error,
  // not a reason to fall back on the guess.
  if (c.hasQuery("format")) {
    const auto named = feed::formatNamed(c.query("format"));
    if (!named) {
      c.json(400, nlohmann::json{{"error", ErrorCode("unknown_format").text()},
                                 {"message", "unknown format"},
                                 {"formats", formatList()}});
      return;
    }
    format = *named;
  }

  // Set before the access check, so that paused and expired accounts get the expiry and profile
  // headers too.
  c.setHeader("Cache-Control", "no-store");
  c.setHeader("subscription-userinfo", subscriptionUserInfo(user->ProxyUUIDExpiresAt));
  for (const auto& [name, value] : feedHeaders) c.setHeader(name, value);
  const nodeAccess access = nodeAccessOf(*user);
  if (access == nodeAccess::kPaused) {
    // Apps show the status and keep the profile; the links would not connect anyway.
    c.string(403, "account is paused");
    return;
  }
  std::shared_ptr<const feedReplyCache::entry> reply;
  // An expired account gets an empty profile: the apps then show the expiry from the header.
  if (access == nodeAccess::kAllowed) {
    try {
      reply = renderedFeedOf(*digest, format, proxyUUIDOf(*user));
    } catch (const std::exception& e) {
      reportNodeListFailure(c, e.what());
      return;
    }
  } else {
    // This entry has no list and is not put in the cache. If rendering fails, `reply` stays null
    // and the check below answers 500.
    auto empty = feed::renderFeed(format, {});
    if (empty)
      reply = std::make_shared<feedReplyCache::entry>(
          feedReplyCache::entry{.body = std::move(empty->body)});
  }
  if (!reply) {
    respondError(c, 500, "feed_unavailable", "failed to render the feed");
    return;
  }
  if (!reply->omitted.empty()) {
    c.setHeader("x-feed-omitted", omittedHeader(reply->omitted));
  }
  c.setHeader("content-disposition",
              "attachment; filename=\"" + std::string(feed::formatFileName(format)) + "\"");
  c.data(200, feed::formatContentType(format), reply->body);
}

std::shared_ptr<const feedReplyCache::entry> handler::renderedFeedOf(const std::string& digest,
                                                                     feed::Format format,
                                                                     std::string_view proxyUUID) {
  // One list is held for the look-up, the rendering and the stored entry. If the current list
  // changes meanwhile, the entry stays tied to the list it was made from, and the next look-up
  // misses it.
  const auto list = currentNodeList();
  std::string key = digest;
  // The format adds one character to the digest, so format 2 appends "2" and each format of an
  // account has its own entry.
  key += static_cast<char>('0' + static_cast<int>(format));
  if (auto cached = feedReplies.find(key, list, proxyUUID)) return cached;
  auto rendered = feed::renderFeed(format, nodeLinksOf(*list, proxyUUID));
  if (!rendered) {
    core::log::error("cannot render a feed", {{"err", rendered.error()}});
    // Failures are not cached, so the next request renders again.
    return nullptr;
  }
  auto entry = std::make_shared<const feedReplyCache::entry>(
      feedReplyCache::entry{.list = list,
                            .proxyUUID = std::string(proxyUUID),
                            .body = std::move(rendered->body),
                            .omitted = std::move(rendered->omitted)});
  // put may decline a reply that is too large; the local pointer still serves it.
  feedReplies.put(std::move(key), entry);
  return entry;
}

}  // namespace havrel::api
