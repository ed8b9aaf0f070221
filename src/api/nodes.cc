/*
 * Turns the configured or reported node hosts into VLESS links for one user, in two stages.
 * currentNodeList reads the settings and hosts and compiles two link templates per host with
 * ${UUID} left open; buildNodeList and nodeLinksOf then fill that gap with the caller's UUID. The
 * compiled list is shared between requests through nodeList_, guarded by nodeListMu_, and is
 * replaced once the inputs it records differ from the current ones. A request to listAgentNodes
 * first settles who the user is, then whether access is allowed, and builds the list last.
 */
#include "api/nodes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <span>

#include "agent/status.h"
#include "api/handler.h"
#include "auth/context.h"
#include "auth/token_service.h"
#include "core/env.h"
#include "core/text.h"
#include "web/url.h"
#include "xrayconfig/xrayconfig.h"

namespace havrel::api {
namespace {

bool isIPv6Address(std::string_view text) {
  // inet_pton reads up to a NUL, which a reported agent ID may carry.
  if (text.find(':') == std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return false;
  }
  unsigned char buf[16];
  // A string_view need not end in a NUL, so the copy supplies the terminator inet_pton reads up
  // to. It returns 1 only for a valid address; the parsed bytes are not used.
  return inet_pton(AF_INET6, std::string(text).c_str(), buf) == 1;
}

bool allDigits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A letter, then letters, digits, '+', '-' or '.'. The casts are needed because passing a negative
// char to std::isalpha or std::isalnum is undefined behaviour.
bool isSchemeName(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (const char ch : text) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return false;
    }
  }
  return true;
}

// The host name of an absolute URL (port and IPv6 brackets removed); nothing when `text` does not
// read as one.
std::optional<std::string_view> urlHostname(std::string_view text) {
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos || !isSchemeName(text.substr(0, schemeEnd))) {
    return std::nullopt;
  }
  std::string_view authority = text.substr(schemeEnd + 3);
  // Without any of the three characters find_first_of gives npos, and substr then keeps the whole
  // rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A control character, space or DEL means this is not a URL; normalizeHost then falls back to
  // its plain text cuts.
  for (const char ch : authority) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return std::nullopt;
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // For [2001:db8::1]:443 the bracket closes at offset 12, the rest is ":443", and the 11
  // characters between the brackets are returned. What stands between them is not checked here.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !allDigits(rest.substr(1)))) return std::nullopt;
    return authority.substr(1, close - 1);
  }
  // What follows the last colon has to be digits or nothing; otherwise the whole text is rejected
  // rather than cut at a doubtful place.
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(authority.substr(colon + 1))) return std::nullopt;
    authority = authority.substr(0, colon);
  }
  return authority;
}

bool isUnreserved(unsigned char ch) {
  return std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

// Percent-encodes every byte but the unreserved ones, as the user part and the host name of a link
// need.
std::string escapeUnreserved(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto ch = static_cast<unsigned char>(c);
    if (isUnreserved(ch)) {
      out += c;
    } else {
      // The byte 0x2f ('/') becomes %2F: the high four bits pick '2', the low four 'F'. `ch` has
      // to be unsigned, since a negative value would index outside kHex.
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    }
  }
  return out;
}

// The enumerators also index encodedValue::forms_, which has five entries, so adding a part means
// enlarging that array.
enum class LinkPart { kUser, kHost, kPath, kQuery, kFragment };

std::string encodeFor(LinkPart part, std::string_view value) {
  switch (part) {
    case LinkPart::kHost:
      // An IPv6 address goes in brackets unescaped; percent-encoding would turn its colons into
      // %3A.
      if (isIPv6Address(value)) return "[" + std::string(value) + "]";
      return escapeUnreserved(value);
    case LinkPart::kQuery:
    case LinkPart::kFragment:
      return web::queryEscape(value);
    // User and path share the strict escape below, so a '/' inside a value placed in the path
    // becomes %2F and adds no path segment.
    case LinkPart::kUser:
    case LinkPart::kPath:
      break;
  }
  return escapeUnreserved(value);
}

// Where in a link offset `at` of the template falls.
struct linkLayout {
  // Offsets into the template, npos for a part it lacks. partAt relies on npos being the largest
  // size_t: without a fragment, offset >= fragment is false for any real offset.
  size_t authority = std::string_view::npos;
  size_t at = std::string_view::npos;
  size_t path = std::string_view::npos;
  size_t query = std::string_view::npos;
  size_t fragment = std::string_view::npos;

  explicit linkLayout(std::string_view t) {
    fragment = t.find('#');
    // A '?' after the '#' belongs to the fragment, so the search stops before it.
    query = t.substr(0, fragment).find('?');
    if (const size_t scheme = t.find("://"); scheme != std::string_view::npos) {
      authority = scheme + 3;
      path = t.find_first_of("/?#", authority);
      at = t.substr(0, path).find('@', authority);
    }
  }

  // The fragment is tested before the query because an offset past the '#' is past the '?' too. In
  // a template without "://", whatever precedes the query counts as path.
  LinkPart partAt(size_t offset) const {
    if (offset >= fragment) return LinkPart::kFragment;
    if (offset >= query) return LinkPart::kQuery;
    if (authority == std::string_view::npos || offset < authority || offset >= path) {
      return LinkPart::kPath;
    }
    return at != std::string_view::npos && offset < at ? LinkPart::kUser : LinkPart::kHost;
  }
};

bool isNodeSeparator(char ch) {
  return ch == ',' || ch == ';' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

}  // namespace

void reportNodeListFailure(web::Context& c, std::string_view what) {
  std::string line = "PANIC in listAgentNodes: ";
  // A line break in `what` would split the record over several lines, so each one becomes a space.
  for (const char ch : what) line += (ch == '\n' || ch == '\r') ? ' ' : ch;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output may be buffered when it is not a terminal; flushing makes the line appear at
  // once.
  std::fflush(stdout);
  respondError(c, 500, "internal_error", what);
}

std::string envOrDefault(std::string_view key, std::string_view fallback) {
  const std::string value = core::getEnv(key);
  const std::string_view trimmed = core::trimSpace(value);
  // The result is a copy, since `trimmed` points into the local `value`. A variable holding only
  // white space counts as unset.
  return std::string(trimmed.empty() ? fallback : trimmed);
}

int64_t envIntOrDefault(std::string_view key, int64_t fallback) {
  const std::string value = core::getEnv(key);
  std::string_view trimmed = core::trimSpace(value);
  // std::from_chars does not accept a leading '+', so it is dropped first and "+8443" reads as
  // 8443.
  if (trimmed.starts_with('+')) trimmed.remove_prefix(1);
  int64_t parsed = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
  // Parsing has to consume the whole text: "443x" stops early and gives the fallback, as do a
  // number too large for int64_t, zero and negative values.
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size() ||
      parsed <= 0) {
    return fallback;
  }
  return parsed;
}

std::string normalizeHost(std::string_view raw) {
  std::string_view value = core::trimSpace(raw);
  if (value.empty()) return {};
  if (value.find("://") != std::string_view::npos) {
    // When the URL does not parse, `value` stays as it is and the cuts below still apply. The view
    // returned points into the same text, so assigning it is fine.
    if (const auto host = urlHostname(value)) value = *host;
  }
  // This has to come before the cut at the first colon, which would reduce 2001:db8::1 to 2001.
  if (isIPv6Address(value)) return std::string(value);
  if (value.starts_with("https://")) value.remove_prefix(8);
  if (value.starts_with("http://")) value.remove_prefix(7);
  if (value.starts_with('[')) {
    // A bracketed IPv6 address, perhaps with a port or a path after it.
    const size_t close = value.find(']');
    if (close != std::string_view::npos && isIPv6Address(value.substr(1, close - 1))) {
      const std::string_view rest = value.substr(close + 1);
      // Brackets followed by anything but a port or a path are not taken as an address; the text
      // goes on to the general cuts.
      if (rest.empty() || rest[0] == ':' || rest[0] == '/') {
        return std::string(value.substr(1, close - 1));
      }
    }
  }
  value = value.substr(0, value.find('/'));
  // Tested again now that the part after '/' is gone: 2001:db8::1/64 becomes an address only at
  // this point.
  if (isIPv6Address(value)) return std::string(value);
  value = value.substr(0, value.find(':'));
  return std::string(core::trimSpace(value));
}

std::pair<std::vector<std::string>, std::map<std::string, std::string>> registeredNodeMetadata(
    agent::StatusReader* reader) {
  std::vector<std::string> hosts;
  std::map<std::string, std::string> names;
  if (reader == nullptr) return {hosts, names};
  for (const auto& snapshot : reader->Statuses()) {
    std::string host = normalizeHost(snapshot.Agent.ID);
    if (host.empty()) continue;
    // Names are stored under the normalised host, the form resolveNodeName looks up. A blank name
    // is skipped, so it does not erase one reported earlier for the same host. This also has to
    // precede the move of `host` below.
    if (const std::string_view name = core::trimSpace(snapshot.Agent.Name); !name.empty()) {
      names[host] = std::string(name);
    }
    hosts.push_back(std::move(host));
  }
  return {hosts, names};
}

std::vector<std::string> parseProxyNodeHosts(std::string_view publicURL,
                                             const std::vector<std::string>& extraHosts) {
  std::vector<std::string> hosts;
  std::set<std::string, std::less<>> seen;
  const auto add = [&](std::string_view raw) {
    std::string host = normalizeHost(raw);
    if (host.empty() || seen.contains(host)) return;
    seen.insert(host);
    hosts.push_back(std::move(host));
  };
  const std::string configured = envOrDefault("XRAY_PROXY_NODES", "");
  size_t start = 0;
  // The loop runs one step past the end so that the last entry is added too. For "a, b": the comma
  // at 1 adds a, the space at 2 finds an empty entry and skips it, and i = 4 adds b.
  for (size_t i = 0; i <= configured.size(); ++i) {
    if (i == configured.size() || isNodeSeparator(configured[i])) {
      if (i > start) add(std::string_view(configured).substr(start, i - start));
      start = i + 1;
    }
  }
  for (const auto& host : extraHosts) add(host);
  // The fallback applies only when neither source gave a usable host. The result can still be
  // empty, if publicURL normalises to nothing.
  if (hosts.empty()) add(publicURL);
  return hosts;
}

std::string nodeNameForHost(std::string_view host) {
  std::string_view label = host;
  // With the dot at offset 0 there is no first label, so the whole host is used, as it is for a
  // host without dots. Names are not unique: hk.a.example and hk.b.example both become HK-NODE.
  if (const size_t dot = host.find('.'); dot != std::string_view::npos && dot > 0) {
    label = host.substr(0, dot);
  }
  label = core::trimSpace(label);
  if (label.empty()) label = host;
  std::string name;
  name.reserve(label.size() + 5);
  for (const char ch : label) {
    name += ch == '_' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return name + "-NODE";
}

std::string resolveNodeName(std::string_view host,
                            const std::map<std::string, std::string>& names) {
  // The map is ordered by plain std::string comparison, so a lookup needs a std::string made from
  // the view. An empty recorded name counts as none.
  if (const auto it = names.find(std::string(host)); it != names.end() && !it->second.empty()) {
    return it->second;
  }
  return nodeNameForHost(host);
}

namespace {

using linkValues = std::span<const std::pair<std::string_view, std::string_view>>;

// A link with one placeholder left open: the text around each occurrence, and the part of the
// link each stands in, which decides how a value is escaped there.
struct openLink {
  // There is one more piece than there are slots: slot i stands between pieces[i] and pieces[i +
  // 1]. Starting with one empty piece keeps this true for an empty template, which fills to "".
  std::vector<std::string> pieces{std::string()};
  std::vector<LinkPart> slots;

  // Naming the class here also declares it, ahead of its definition below.
  std::string fill(const class encodedValue& value) const;
};

// One value as each part of a link needs it escaped, each form made once for every link it goes
// into.
class encodedValue {
 public:
  // Only the view is kept, so the text must outlive this object.
  explicit encodedValue(std::string_view value) : value_(value) {}
  // Makes the form for `part` on first use and keeps it. The cache changes inside a const method
  // without a lock, so an object must not be shared between threads; buildNodeList and nodeLinksOf
  // each use a local one.
  const std::string& in(LinkPart part) const {
    auto& form = forms_[static_cast<size_t>(part)];
    if (!form) form = encodeFor(part, value_);
    return *form;
  }

 private:
  std::string_view value_;
  mutable std::array<std::optional<std::string>, 5> forms_;
};

std::string openLink::fill(const encodedValue& value) const {
  size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  std::string out;
  // The 48 bytes per slot are an estimate; longer values merely cost a reallocation.
  out.reserve(size + slots.size() * 48);
  out += pieces[0];
  for (size_t i = 0; i < slots.size(); ++i) {
    out += value.in(slots[i]);
    out += pieces[i + 1];
  }
  return out;
}

// Fills the placeholders of `templ` with `values`, leaving ${`openKey`} open (none when empty).
openLink compileLink(std::string_view templ, linkValues values, std::string_view openKey) {
  openLink out;
  const std::string_view t = core::trimSpace(templ);
  if (t.empty()) return out;
  // Parts are worked out on the bare template before any value goes in, so a '?' or '#' inside a
  // value cannot shift them.
  const linkLayout layout(t);
  // Points into the vector, so it has to be taken afresh after emplace_back, which may move the
  // pieces.
  std::string* piece = &out.pieces.back();
  piece->reserve(t.size() + 128);
  size_t i = 0;
  while (i < t.size()) {
    const size_t open = t.find("${", i);
    // With no further placeholder, or one that lacks its closing brace, the loop ends and the
    // remaining text is copied as it stands.
    if (open == std::string_view::npos) break;
    const size_t close = t.find('}', open + 2);
    if (close == std::string_view::npos) break;
    piece->append(t.substr(i, open - i));
    const std::string_view key = t.substr(open + 2, close - open - 2);
    const auto value = std::find_if(values.begin(), values.end(),
                                    [key](const auto& entry) { return entry.first == key; });
    // Tested before the values, so the open key stays open even if `values` has an entry for it.
    // The text that follows goes into a new piece.
    if (!openKey.empty() && key == openKey) {
      out.slots.push_back(layout.partAt(open));
      piece = &out.pieces.emplace_back();
    } else if (value == values.end()) {
      piece->append(t.substr(open, close + 1 - open));
    } else {
      *piece += encodeFor(layout.partAt(open), value->second);
    }
    // Scanning resumes in the template, not in the inserted value, so a "${" inside a value is not
    // expanded.
    i = close + 1;
  }
  piece->append(t.substr(i));
  return out;
}

}  // namespace

// Every user's node list at one moment, with the proxy UUID left open.
struct nodeListTemplate {
  struct node {
    vlessNode record;  // without Users and links
    openLink xhttp;
    openLink tcp;
  };
  std::string inputs;  // what it was built from
  std::vector<node> nodes;
};

std::string renderVLESSURIScheme(std::string_view templ,
                                 const std::map<std::string, std::string>& values) {
  const std::vector<std::pair<std::string_view, std::string_view>> pairs(values.begin(),
                                                                         values.end());
  // With no open key there are no slots, so the first piece is the whole link.
  return compileLink(templ, pairs, {}).pieces[0];
}

// A session the request carries is read even when the token middleware recorded a user, so one
// user's access token never lends its standing to another user's session.
std::optional<store::User> handler::resolveAgentNodeUser(web::Context& c) {
  // A signed access token is not a session token; blanking it lets the search move on from the
  // header to the query and then to the cookie.
  const auto unlessSigned = [](std::string token) {
    return auth::looksLikeSignedToken(token) ? std::string() : token;
  };
  std::string token = unlessSigned(extractToken(c.header("Authorization")));
  if (token.empty()) token = core::trimSpace(c.query("token"));
  if (token.empty()) {
    token = unlessSigned(std::string(core::trimSpace(c.cookie(kSessionCookieName).value_or(""))));
  }
  const std::string recorded(core::trimSpace(auth::GetUserID(c.ctx())));
  std::expected<store::User, core::Error> user = std::unexpected(store::ErrUserNotFound);
  // The recorded user counts only when the request carries no session token, and the system user
  // is not accepted here. Otherwise readSession decides, with an empty token too.
  if (token.empty() && !recorded.empty() && recorded != auth::kSystemUserID) {
    user = store->GetUserByID(c.ctx(), recorded);
  } else {
    auto found = readSession(c, token);
    if (!found) {
      respondSessionMiss(c, found.error());
      return std::nullopt;
    }
    user = std::move(found->user);
  }
  // Only GetUserByID can leave an error here, since a failed session read has already returned. An
  // unknown user gets 401; a store failure is reported as such.
  if (!user) {
    if (core::Is(user.error(), store::ErrUserNotFound)) {
      c.json(401, nlohmann::json{{"error", ErrorCode("user_not_found").text()}});
    } else {
      auth::respondStoreUnavailable(c, user.error());
    }
    // An empty result means the response has been sent, so the caller just returns.
    return std::nullopt;
  }
  return std::move(*user);
}

std::string proxyUUIDOf(const store::User& user) {
  std::string proxyUUID(core::trimSpace(user.ProxyUUID));
  return proxyUUID.empty() ? user.ID : proxyUUID;
}

nodeAccess handler::nodeAccessOf(const store::User& user) const {
  // Checked first, so an account both paused and expired is reported as paused. Without an expiry
  // time access does not lapse, and at the exact expiry time it still holds.
  if (!user.Active) return nodeAccess::kPaused;
  if (user.ProxyUUIDExpiresAt && now() > *user.ProxyUUIDExpiresAt) return nodeAccess::kExpired;
  return nodeAccess::kAllowed;
}

bool handler::respondUnlessNodeAccess(web::Context& c, const store::User& user) const {
  switch (nodeAccessOf(user)) {
    case nodeAccess::kAllowed:
      return true;
    case nodeAccess::kPaused:
      respondError(c, 403, "account_paused", "account is paused");
      return false;
    case nodeAccess::kExpired:
      respondError(c, 403, "proxy_uuid_expired", "proxy access has expired, please renew");
      return false;
  }
  // Reached only for a value outside the enumerators, which is refused.
  return false;
}

std::shared_ptr<const nodeListTemplate> handler::currentNodeList() const {
  auto [registeredHosts, registeredNames] = registeredNodeMetadata(agentStatusReader.get());
  const std::string path = envOrDefault("XRAY_XHTTP_PATH", "/split");
  const std::string mode = envOrDefault("XRAY_XHTTP_MODE", "auto");
  const int64_t xhttpPort = envIntOrDefault("XRAY_XHTTP_PORT", defaultXHTTPPort);
  const int64_t tcpPort = envIntOrDefault("XRAY_TCP_PORT", defaultTCPPort);
  // Everything the list is made of, read afresh: the one built last is used again only while all
  // of it is the same.
  std::string inputs = envOrDefault("XRAY_PROXY_NODES", "");
  for (const std::string_view part :
       {std::string_view(path), std::string_view(mode), std::string_view(publicURL)}) {
    // The NUL keeps neighbouring values apart: path "/a" with mode "b" must not compare equal to
    // path "/ab" with an empty mode.
    inputs += '\0';
    inputs += part;
  }
  inputs += '\0' + std::to_string(xhttpPort) + '\0' + std::to_string(tcpPort);
  // The order of the hosts is part of the comparison, because the nodes are listed in that order.
  for (const auto& host : registeredHosts) inputs += '\0' + host;
  for (const auto& [host, name] : registeredNames) inputs += '\0' + host + '\0' + name;
  {
    // Held for the comparison alone. Building happens unlocked, so two requests may build the same
    // list at once; each returns its own and the later one stays stored.
    std::lock_guard lock(nodeListMu_);
    if (nodeList_ && nodeList_->inputs == inputs) return nodeList_;
  }

  auto list = std::make_shared<nodeListTemplate>();
  list->inputs = std::move(inputs);
  const std::string_view xhttpTemplate = xrayconfig::VLESSXHTTPScheme();
  const std::string_view tcpTemplate = xrayconfig::VLESSTCPScheme();
  for (const auto& host : parseProxyNodeHosts(publicURL, registeredHosts)) {
    const std::string name = resolveNodeName(host, registeredNames);
    // Values are given as plain text, views into locals of this iteration; compileLink escapes and
    // copies them, so nothing in the list points back here.
    const std::pair<std::string_view, std::string_view> xhttpValues[] = {
        {"DOMAIN", host}, {"SNI", host}, {"FP", "chrome"}, {"PATH", path},
        {"MODE", mode},   {"TAG", name}, {"NODE", host}};
    const std::pair<std::string_view, std::string_view> tcpValues[] = {
        {"DOMAIN", host}, {"SNI", host}, {"FP", "chrome"}, {"FLOW", "xtls-rprx-vision"},
        {"TAG", name},    {"NODE", host}};
    list->nodes.push_back({.record = {.Name = name,
                                      .Address = host,
                                      .Port = xhttpPort,
                                      .Transport = "xhttp",
                                      .Path = path,
                                      .Mode = mode,
                                      .Security = "tls",
                                      .Flow = "xtls-rprx-vision",
                                      .ServerName = host,
                                      .XHTTPPort = xhttpPort,
                                      .TCPPort = tcpPort},
                           .xhttp = compileLink(xhttpTemplate, xhttpValues, "UUID"),
                           .tcp = compileLink(tcpTemplate, tcpValues, "UUID")});
  }
  // Replacing the pointer does not disturb requests still using the former list: their shared_ptr
  // keeps it alive, and it is const to them.
  std::lock_guard lock(nodeListMu_);
  nodeList_ = list;
  return list;
}

std::vector<vlessNode> handler::buildNodeList(std::string_view proxyUUID) const {
  const auto list = currentNodeList();
  const encodedValue uuid(proxyUUID);
  std::vector<vlessNode> nodes;
  nodes.reserve(list->nodes.size());
  for (const auto& node : list->nodes) {
    // Copies the shared record, which must stay free of user data, and completes the copy for this
    // caller.
    vlessNode& record = nodes.emplace_back(node.record);
    record.Users = {std::string(proxyUUID)};
    record.URISchemeXHTTP = node.xhttp.fill(uuid);
    record.URISchemeTCP = node.tcp.fill(uuid);
  }
  return nodes;
}

std::vector<feed::feedEntry> nodeLinksOf(const nodeListTemplate& list, std::string_view proxyUUID) {
  const encodedValue uuid(proxyUUID);
  std::vector<feed::feedEntry> links;
  links.reserve(2 * list.nodes.size());
  for (const auto& node : list.nodes) {
    // Each node gives its xhttp link, then its tcp link. A blank template fills to "" and its link
    // is left out, so two nodes give at most four entries.
    for (const openLink* link : {&node.xhttp, &node.tcp}) {
      std::string text = link->fill(uuid);
      if (!text.empty()) links.push_back({.name = node.record.Name, .link = std::move(text)});
    }
  }
  return links;
}

std::vector<feed::feedEntry> handler::buildNodeLinks(std::string_view proxyUUID) const {
  // The temporary shared_ptr lives until the full expression ends, which keeps the list alive
  // during the call.
  return nodeLinksOf(*currentNodeList(), proxyUUID);
}

void handler::listAgentNodes(web::Context& c) {
  const auto user = resolveAgentNodeUser(c);
  if (!user) return;
  if (!respondUnlessNodeAccess(c, *user)) return;
  try {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const auto& node : buildNodeList(proxyUUIDOf(*user))) nodes.push_back(web::toJSON(node));
    c.json(200, nodes);
  } catch (const std::exception& e) {
    reportNodeListFailure(c, e.what());
  }
}

}  // namespace havrel::api
