// The subscription feed over the router: the link a signed-in user gets, what client apps fetch
// with it, its headers, rotation, the account states, the limits and the QR codes.
#include "api/feed.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/nodes.h"
#include "api_fixture.h"
#include "feed/formats.h"
#include "store/postgres_store.h"
#include "support/base64.h"
#include "support/postgres.h"
#include "support/scoped_env.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixed, so that each router built with it derives the same token for the same user.
// FeedInstancesTest needs this: its two instances must agree on a link without talking to each
// other.
constexpr const char* kFeedKey = "feed key of the tests, 32 bytes";
// Two nodes, one by name and one by IPv6 address with a port. Each gives an XHTTP and a TCP link,
// which is why the tests below expect four links and valid indexes 0 to 3.
constexpr const char* kNodes = "hk-1.example.com, [2001:db8::7]:443";

// A missing header reads as "", so a comparison with "" holds both for a header that was not sent
// and for one sent empty.
std::string headerOf(const web::Response& res, std::string_view name) {
  return std::string(res.headers.get(name).value_or(""));
}

// Splits at newlines, with no extra entry for a newline at the end: "a\nb\n" and "a\nb" both give
// {"a", "b"}, and an empty text gives no entries. A blank line in the middle stays as an empty
// entry, so it would show up in a comparison with the node list.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    // The last line has no newline. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Fixture with a known feed key, fixed root and demo addresses and a node list from the
// environment. The usual path of a test is feedURL for the link, pathOf to cut it down to a
// request target, then fetch in the role of a client app; nodeLinksOf gives the links to compare
// with.
class FeedTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    env.set("XRAY_PROXY_NODES", kNodes);
    // Unset so that values from the shell running the tests cannot change the paths, modes or
    // ports in the links.
    for (const char* name :
         {"XRAY_XHTTP_PATH", "XRAY_XHTTP_MODE", "XRAY_XHTTP_PORT", "XRAY_TCP_PORT"}) {
      env.unset(name);
    }
    buildFeed({});
  }

  // Builds the router again with `more` placed after the defaults, so that an option given twice,
  // such as WithFeedKey, takes the later value. Users and sessions made before a rebuild stay
  // valid; AnotherKeyRetiresEveryLink depends on both.
  void buildFeed(std::vector<Option> more) {
    std::vector<Option> options = {WithFeedKey(kFeedKey), WithRootAccountEmail("root@example.com"),
                                   WithDemoAccountEmail("demo@example.com")};
    for (auto& o : more) options.push_back(std::move(o));
    build(std::move(options));
  }

  Headers bearer(const std::string& session) { return {{"Authorization", "Bearer " + session}}; }

  // The feed URL `session`'s user is given (GET /api/auth/feed).
  std::string feedURL(const std::string& session, Headers extra = {}) {
    Headers headers = bearer(session);
    headers.insert(headers.end(), extra.begin(), extra.end());
    // Without a public URL the link is built from the Host header, and a request that has none is
    // answered with 400. The default is therefore added only when the caller named no Host; the
    // comparison is by exact case.
    if (std::none_of(headers.begin(), headers.end(),
                     [](const auto& h) { return h.first == "Host"; })) {
      headers.emplace_back("Host", "accounts.example.com");
    }
    const auto res = call("GET", "/api/auth/feed", headers);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function returning void.
    EXPECT_EQ(res.status, 200) << res.body;
    return json(res).value("url", "");
  }
  static std::string pathOf(const std::string& url) {
    const size_t at = url.find(kFeedPathPrefix);
    return at == std::string::npos ? url : url.substr(at);
  }
  // Sends no session: the token in the path is all that a client app has. The default client
  // address differs from the guesser's in the rate limit test, so the two are counted apart there.
  web::Response fetch(const std::string& path, Headers headers = {},
                      std::string client = "198.51.100.7:5000") {
    web::Request req{.method = "GET", .target = path, .remoteAddress = std::move(client)};
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return router->serve(req);
  }
  // The node list's links of `session`'s user, in the feed's order.
  std::vector<std::string> nodeLinksOf(const std::string& session) {
    const auto res = call("GET", "/api/agent/nodes", bearer(session));
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> links;
    // XHTTP comes before TCP for each node, and the feed has to keep that order. A node lacking
    // one of the links adds an empty string, which makes the comparison with the feed fail instead
    // of hiding the gap.
    for (const auto& node : json(res)) {
      links.push_back(node.value("uri_scheme_xhttp", ""));
      links.push_back(node.value("uri_scheme_tcp", ""));
    }
    return links;
  }

  ::havrel::testing::ScopedEnv env;
};

TEST_F(FeedTest, LinksAreTheNodeListsByteForByteInBase64AndPlainLines) {
  const auto user = seedUser("alice", "alice@example.com");
  const std::string session = sessionFor(user);
  const std::string url = feedURL(session);
  ASSERT_TRUE(url.starts_with("http://accounts.example.com/sub/")) << url;
  const std::string token = url.substr(url.rfind('/') + 1);
  // The made-up tokens of later tests use this length too, since a token of another length is
  // refused before the store is asked.
  EXPECT_EQ(token.size(), 43u);
  // Shown again, the link is the same one.
  EXPECT_EQ(feedURL(session), url);

  const auto links = nodeLinksOf(session);
  ASSERT_EQ(links.size(), 4u);
  const auto plain = fetch(pathOf(url) + "?format=links");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(lines(plain.body), links);
  const auto base64 = fetch(pathOf(url));
  ASSERT_EQ(base64.status, 200) << base64.body;
  // If the body does not decode, the fallback text turns up in the failure message as a one-line
  // list instead of the links.
  EXPECT_EQ(lines(::havrel::testing::decodeBase64(base64.body).value_or("(not base64)")), links);
  const std::string uuid =
      proxyUUIDOf(st->GetUserByID(core::Context::background(), user.ID).value());
  // Checks the links against the stored account as well: comparing the feed with the node list
  // alone would not notice if both carried the wrong UUID.
  for (const auto& link : links) EXPECT_TRUE(link.starts_with("vless://" + uuid + "@")) << link;
}

// Replies are kept for the next refresh, but never past a change of what they are made of.
TEST_F(FeedTest, ChangesReachTheNextFetch) {
  auto user = seedUser("lena", "lena@example.com");
  const std::string session = sessionFor(user);
  const std::string path = pathOf(feedURL(session)) + "?format=links";
  // Fetches once before anything changes, so that a reply may already be kept. Each step below
  // changes one input and fetches the same path again; a kept reply that missed the change would
  // still show the old links.
  EXPECT_EQ(lines(fetch(path).body), nodeLinksOf(session));
  EXPECT_EQ(lines(fetch(path).body).size(), 4u);

  env.set("XRAY_PROXY_NODES", std::string(kNodes) + ",tk-3.example.com");
  EXPECT_EQ(lines(fetch(path).body), nodeLinksOf(session));
  // Three nodes with two links each.
  EXPECT_EQ(lines(fetch(path).body).size(), 6u);
  env.set("XRAY_XHTTP_PATH", "/other path");
  EXPECT_EQ(lines(fetch(path).body), nodeLinksOf(session));
  // The path is encoded as a query value: the slash turns into %2F and the space into a plus sign.
  EXPECT_NE(fetch(path).body.find("path=%2Fother+path"), std::string::npos);

  const auto ctx = core::Context::background();
  // Showing the link stored a FeedDigest in the account after `user` was seeded. Reading the
  // record again before the update keeps an old copy from being written over what the server
  // stored.
  user = st->GetUserByID(ctx, user.ID).value();
  user.ProxyUUID = "5f0c4f3e-8a4b-4f6e-9d5e-0a1b2c3d4e5f";
  ASSERT_TRUE(st->UpdateUser(ctx, user).has_value());
  const auto links = lines(fetch(path).body);
  EXPECT_EQ(links, nodeLinksOf(session));
  // The loop below would pass without checking anything if the list were empty.
  ASSERT_FALSE(links.empty());
  for (const auto& link : links) {
    EXPECT_TRUE(link.starts_with("vless://5f0c4f3e-8a4b-4f6e-9d5e-0a1b2c3d4e5f@")) << link;
  }
  // Another user on the same nodes gets links of its own.
  const auto other = seedUser("mona", "mona@example.com");
  const std::string otherSession = sessionFor(other);
  EXPECT_EQ(lines(fetch(pathOf(feedURL(otherSession)) + "?format=links").body),
            nodeLinksOf(otherSession));

  user = st->GetUserByID(ctx, user.ID).value();
  // The same path answered with links a moment ago, so this also shows that a kept reply does not
  // outlive the pausing of its account.
  user.Active = false;
  ASSERT_TRUE(st->UpdateUser(ctx, user).has_value());
  EXPECT_EQ(fetch(path).status, 403);
}

TEST_F(FeedTest, RepliesCarryTheHeadersAppsRead) {
  // The public URL ends in a slash and the feed URL must not double it. It also wins over the
  // request: feedURL still sends accounts.example.com as the Host.
  buildFeed({WithPublicURL("https://vpn.example.com/"),
             WithFeedSettings({.title = "Havrel Übung", .updateIntervalHours = 6})});
  auto user = seedUser("bob", "bob@example.com");
  // The expiry is one day, 86400 seconds, after kStart, and must come back unchanged as Unix
  // seconds in `expire`. It is set before feedURL runs, so the seeded record is still current
  // here.
  user.ProxyUUIDExpiresAt = core::Time::fromUnix(kStart + 86400);
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), user).has_value());
  const std::string url = feedURL(sessionFor(user));
  EXPECT_TRUE(url.starts_with("https://vpn.example.com/sub/")) << url;

  const auto res = fetch(pathOf(url));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(headerOf(res, "subscription-userinfo"),
            "upload=0; download=0; total=0; expire=" + std::to_string(kStart + 86400));
  EXPECT_EQ(headerOf(res, "profile-update-interval"), "6");
  // The title has a letter outside ASCII and so travels as base64 behind a marker; substr(7) skips
  // the seven characters of "base64:".
  const std::string title = headerOf(res, "profile-title");
  ASSERT_TRUE(title.starts_with("base64:")) << title;
  EXPECT_EQ(::havrel::testing::decodeBase64(title.substr(7)), "Havrel Übung");
  EXPECT_EQ(headerOf(res, "profile-web-page-url"), "https://vpn.example.com/");
  EXPECT_EQ(headerOf(res, "Cache-Control"), "no-store");

  const struct {
    const char* format;
    const char* contentType;
    bool json;
  } formats[] = {{"base64", "text/plain; charset=utf-8", false},
                 {"links", "text/plain; charset=utf-8", false},
                 {"xray", "application/json; charset=utf-8", true},
                 {"singbox", "application/json; charset=utf-8", true},
                 {"clash", "text/yaml; charset=utf-8", false}};
  // A set drops duplicates, so its size equals the number of formats only if each format has a
  // file name of its own.
  std::set<std::string> fileNames;
  for (const auto& f : formats) {
    SCOPED_TRACE(f.format);
    const auto got = fetch(pathOf(url) + "?format=" + f.format);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(headerOf(got, "Content-Type"), f.contentType);
    const std::string disposition = headerOf(got, "content-disposition");
    EXPECT_TRUE(disposition.starts_with("attachment; filename=\"")) << disposition;
    fileNames.insert(disposition);
    if (f.json) {
      // With exceptions turned off, nlohmann's parser returns a discarded value for malformed
      // text, which fails the check instead of throwing out of the test.
      EXPECT_FALSE(Json::parse(got.body, nullptr, false).is_discarded());
    }
    // sing-box cannot carry XHTTP: those entries are named as left out.
    const std::string omitted = headerOf(got, "x-feed-omitted");
    if (std::string_view(f.format) == "singbox") {
      EXPECT_NE(omitted.find("HK-1-NODE"), std::string::npos) << omitted;
    } else {
      EXPECT_EQ(omitted, "");
    }
  }
  EXPECT_EQ(fileNames.size(), std::size(formats));

  // Without a public URL there is no page to point at, and no expiry is 0.
  buildFeed({});
  auto other = seedUser("carol", "carol@example.com");
  const auto plain = fetch(pathOf(feedURL(sessionFor(other))));
  EXPECT_EQ(headerOf(plain, "profile-web-page-url"), "");
  EXPECT_EQ(headerOf(plain, "subscription-userinfo"), "upload=0; download=0; total=0; expire=0");
}

TEST_F(FeedTest, TheUserAgentPicksTheFormatAndAnExplicitOneWins) {
  const std::string path = pathOf(feedURL(sessionFor(seedUser("dora", "dora@example.com"))));
  // The rows without a query show what the agent alone selects; an unknown or empty agent gets
  // plain text. The last two rows pair an agent with a format it would not get by itself, in both
  // directions: mihomo is given links instead of YAML, v2rayN is given JSON instead of text.
  const struct {
    const char* userAgent;
    const char* query;
    const char* contentType;
  } cases[] = {
      {"v2rayNG/1.8.5", "", "text/plain; charset=utf-8"},
      {"SFA/1.10.1 (sing-box 1.10.1)", "", "application/json; charset=utf-8"},
      {"sing-box 1.9.0", "", "application/json; charset=utf-8"},
      {"clash.meta", "", "text/yaml; charset=utf-8"},
      {"mihomo/1.18.5", "", "text/yaml; charset=utf-8"},
      {"Stash/2.4.6 Clash/1.0", "", "text/yaml; charset=utf-8"},
      {"", "", "text/plain; charset=utf-8"},
      {"mihomo/1.18.5", "?format=links", "text/plain; charset=utf-8"},
      {"v2rayN/6.0", "?format=xray", "application/json; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.userAgent) + tc.query);
    const auto res = fetch(path + tc.query, {{"User-Agent", tc.userAgent}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(headerOf(res, "Content-Type"), tc.contentType);
  }
  const auto unknown = fetch(path + "?format=yaml");
  EXPECT_EQ(unknown.status, 400);
  // The reply names the accepted formats. Their order matters here, since JSON arrays compare
  // element by element; the order of the object's keys does not.
  EXPECT_EQ(json(unknown), (Json{{"error", "unknown_format"},
                                 {"message", "unknown format"},
                                 {"formats", {"base64", "links", "xray", "singbox", "clash"}}}));
}

// What the apps get for each state of the account: never a link once the account cannot use
// them, and for every token that finds no feed the reply of a path that does not exist.
TEST_F(FeedTest, AccountStatesAndUnknownTokens) {
  auto paused = seedUser("paused", "paused@example.com");
  auto expired = seedUser("expired", "expired@example.com");
  auto deleted = seedUser("deleted", "deleted@example.com");
  // The links are taken while all three accounts are still in good standing, as an app would have
  // stored them earlier. Only then are the accounts paused, expired and deleted.
  const std::string pausedPath = pathOf(feedURL(sessionFor(paused)));
  const std::string expiredPath = pathOf(feedURL(sessionFor(expired)));
  const std::string deletedPath = pathOf(feedURL(sessionFor(deleted)));
  const auto ctx = core::Context::background();
  // Read again because feedURL has stored a digest in the account since it was seeded; the same
  // holds for `expired` below.
  paused = st->GetUserByID(ctx, paused.ID).value();
  paused.Active = false;
  ASSERT_TRUE(st->UpdateUser(ctx, paused).has_value());
  expired = st->GetUserByID(ctx, expired.ID).value();
  expired.ProxyUUIDExpiresAt = core::Time::fromUnix(kStart - 1);
  ASSERT_TRUE(st->UpdateUser(ctx, expired).has_value());
  ASSERT_TRUE(st->DeleteUser(ctx, deleted.ID).has_value());
  // The reply of a path without a route, kept as the yardstick for the tokens that find no feed.
  const auto notFound = call("GET", "/no/such/path");

  const auto pausedReply = fetch(pausedPath);
  EXPECT_EQ(pausedReply.status, 403);
  EXPECT_EQ(pausedReply.body, "account is paused");

  // Expiry is handled unlike a pause: the app still gets 200 and the expiry header, so it can tell
  // its user why, but neither a link nor the account's UUID in any format.
  for (const char* format : {"base64", "links", "xray", "singbox", "clash"}) {
    SCOPED_TRACE(format);
    const auto res = fetch(expiredPath + "?format=" + format);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(headerOf(res, "subscription-userinfo"),
              "upload=0; download=0; total=0; expire=" + std::to_string(kStart - 1));
    EXPECT_EQ(res.body.find("vless"), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find(proxyUUIDOf(expired)), std::string::npos) << res.body;
  }
  EXPECT_EQ(fetch(expiredPath + "?format=links").body, "");

  const std::string unknownToken(43, 'A');
  // In turn: the link of a deleted account, a well-formed token nobody has, one character too
  // many, far too short and far too long. Status and body must both match the yardstick, so that
  // the reply does not tell whether an account ever existed.
  for (const std::string& path :
       std::vector<std::string>{deletedPath, "/sub/" + unknownToken, "/sub/" + std::string(44, 'A'),
                                "/sub/short", "/sub/" + std::string(10000, 'x')}) {
    // Cut to 60 characters, since one of the paths has more than ten thousand.
    SCOPED_TRACE(path.substr(0, 60));
    const auto res = fetch(path);
    EXPECT_EQ(res.status, notFound.status);
    EXPECT_EQ(res.body, notFound.body);
  }
}

TEST_F(FeedTest, OnlyTokensOfTheRightFormReachTheStore) {
  std::atomic<int> lookups{0};
  // Counts the look-ups. Returning false lets the call go on to the store, which is why the
  // well-formed token below ends in 404 and not in an error.
  failing->before("GetUserByFeedDigest", [&] {
    ++lookups;
    return false;
  });
  EXPECT_EQ(fetch("/sub/" + std::string(4096, 'A')).status, 404);
  // The right length, but a dot cannot be part of a token, so the form is checked by character as
  // well as by length.
  EXPECT_EQ(fetch("/sub/" + std::string(43, '.')).status, 404);
  EXPECT_EQ(lookups.load(), 0);
  EXPECT_EQ(fetch("/sub/" + std::string(43, 'A')).status, 404);
  EXPECT_EQ(lookups.load(), 1);

  // A store that cannot answer is not a missing feed.
  failing->fail("GetUserByFeedDigest");
  // An app has to be able to tell a passing failure from a link that is gone: 503 invites another
  // try, while 404 would say that the feed does not exist.
  EXPECT_EQ(fetch("/sub/" + std::string(43, 'B')).status, 503);
}

TEST_F(FeedTest, RotationReplacesTheLinkAtOnce) {
  const auto user = seedUser("erin", "erin@example.com");
  const std::string session = sessionFor(user);
  const std::string before = feedURL(session);
  // Host is sent because the reply carries the new link, which is built from the request when no
  // public URL is set.
  const auto rotated =
      call("POST", "/api/auth/feed/rotate",
           {{"Authorization", "Bearer " + session}, {"Host", "accounts.example.com"}});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string after = json(rotated).value("url", "");
  EXPECT_NE(after, before);
  // Rotation must store what it returned: asking for the link afterwards gives the new one and
  // does not derive yet another.
  EXPECT_EQ(feedURL(session), after);
  EXPECT_EQ(fetch(pathOf(before)).status, 404);
  EXPECT_EQ(fetch(pathOf(after)).status, 200);

  // The shared demo account keeps its link.
  const auto demo = seedUser("demo", "demo@example.com");
  const std::string demoSession = sessionFor(demo);
  const std::string demoURL = feedURL(demoSession);
  const auto refused = call("POST", "/api/auth/feed/rotate", bearer(demoSession));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json(refused), errorReply("read_only_account", "demo account is read-only"));
  // The refusal must also leave the stored link alone, not just answer with 403.
  EXPECT_EQ(feedURL(demoSession), demoURL);

  EXPECT_EQ(call("GET", "/api/auth/feed").status, 401);
  EXPECT_EQ(call("POST", "/api/auth/feed/rotate").status, 401);
}

// A link belongs to the key it was derived under: with another key every link changes, the old
// ones are refused, and showing the link stores the new one.
TEST_F(FeedTest, AnotherKeyRetiresEveryLink) {
  const auto user = seedUser("fred", "fred@example.com");
  const std::string session = sessionFor(user);
  const std::string before = feedURL(session);
  buildFeed({WithFeedKey("another feed key of the tests....")});
  // Checked before feedURL is called again. That call stores the new link, so a 404 at this point
  // comes from the change of key alone and not from an overwritten record.
  EXPECT_EQ(fetch(pathOf(before)).status, 404);
  const std::string after = feedURL(session);
  EXPECT_NE(after, before);
  EXPECT_EQ(fetch(pathOf(after)).status, 200);
}

// Without a key (no random bytes could be drawn for one) a token would follow from the user's id
// alone: no link is handed out or stored then.
TEST_F(FeedTest, NoKeyNoLink) {
  const auto user = seedUser("kim", "kim@example.com");
  const std::string session = sessionFor(user);
  // Cleared on the running handlers, after the session was opened, so the requests below must
  // notice the missing keys themselves. The test does not call feedURL first, because that would
  // store a digest and spoil the last check.
  h->feedKey.clear();
  h->feedDigestKey.clear();
  Headers headers = bearer(session);
  headers.emplace_back("Host", "accounts.example.com");
  for (const char* path : {"/api/auth/feed", "/api/auth/feed/qr"}) {
    SCOPED_TRACE(path);
    const auto res = call("GET", path, headers);
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_EQ(res.body.find("/sub/"), std::string::npos) << res.body;
  }
  EXPECT_EQ(call("POST", "/api/auth/feed/rotate", headers).status, 500);
  // None of the three refused requests may leave a digest behind, rotation included.
  EXPECT_EQ(st->GetUserByID(core::Context::background(), user.ID).value().FeedDigest, "");
}

TEST_F(FeedTest, StaffRotateFeedsOfAccountsBelowThem) {
  const auto root = seedUser("root", "root@example.com", "root");
  const auto admin = seedUser("admin", "admin@example.com", "admin");
  const auto admin2 = seedUser("admin2", "admin2@example.com", "admin");
  const auto op = seedUser("op", "op@example.com", "operator");
  const auto user = seedUser("user", "user@example.com");
  const auto other = seedUser("other", "other@example.com");
  // The cases share accounts and run in order: `user` is rotated in the second case and is the
  // target of a refused request in the sixth. That works because each round asks for the current
  // link of its target before acting.
  const struct {
    const char* name;
    const store::User* actor;
    std::string target;
    int status;
    const char* error;
  } cases[] = {
      {"root rotates an administrator", &root, admin.ID, 200, ""},
      {"an administrator rotates a user", &admin, user.ID, 200, ""},
      {"an administrator cannot reach another", &admin, admin2.ID, 403, "insufficient_level"},
      {"nobody reaches root", &admin, root.ID, 403, "root_protected"},
      {"operators are not allowed by default", &op, other.ID, 403, "forbidden"},
      {"users are not staff", &other, user.ID, 403, "forbidden"},
      {"an unknown user", &admin, "no-such-user", 404, "user_not_found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string target = tc.target;
    // The unknown id has no owner, hence no session and no link to compare; for that case only the
    // status and the error are checked.
    const auto owner = st->GetUserByID(core::Context::background(), target);
    const std::string ownerSession = owner ? sessionFor(*owner) : "";
    const std::string before = owner ? feedURL(ownerSession) : "";
    const auto res =
        call("POST", "/api/admin/users/" + target + "/feed/rotate", bearer(sessionFor(*tc.actor)));
    EXPECT_EQ(res.status, tc.status) << res.body;
    if (tc.status != 200) {
      EXPECT_EQ(json(res).value("error", ""), tc.error) << res.body;
      if (owner) {
        // A refused rotation must leave the owner's link working.
        EXPECT_EQ(fetch(pathOf(before)).status, 200);
      }
      continue;
    }
    EXPECT_EQ(json(res), (Json{{"message", "feed rotated"}}));
    // Staff may retire a link but do not get to see the new one; only the owner can ask for it, as
    // the last check of the loop does.
    EXPECT_EQ(res.body.find("/sub/"), std::string::npos);
    EXPECT_EQ(fetch(pathOf(before)).status, 404);
    EXPECT_NE(feedURL(ownerSession), before);
  }
}

TEST_F(FeedTest, TheURLFollowsTheRequestWithoutAPublicURL) {
  buildFeed({WithTrustedProxies(web::TrustedProxies::parse("10.0.0.0/8").value())});
  const std::string session = sessionFor(seedUser("gina", "gina@example.com"));
  // Builds the request by hand to set the peer address and the TLS flag. It gives back the status
  // and the link, which is empty when the request was refused.
  const auto urlFrom = [&](Headers headers, std::string peer, bool tls) {
    web::Request req{
        .method = "GET", .target = "/api/auth/feed", .tls = tls, .remoteAddress = std::move(peer)};
    req.headers.add("Authorization", "Bearer " + session);
    for (auto& [k, v] : headers) req.headers.add(k, v);
    const auto res = router->serve(req);
    return std::make_pair(res.status, json(res).value("url", ""));
  };
  const struct {
    const char* name;
    Headers headers;
    const char* peer;
    bool tls;
    int status;
    const char* prefix;
  } cases[] = {
      {"plain HTTP",
       {{"Host", "a.example:8080"}},
       "203.0.113.1:1",
       false,
       200,
       "http://a.example:8080/sub/"},
      {"TLS", {{"Host", "a.example"}}, "203.0.113.1:1", true, 200, "https://a.example/sub/"},
      {"a trusted proxy names the scheme",
       {{"Host", "a.example"}, {"X-Forwarded-Proto", "https"}},
       "10.1.2.3:1",
       false,
       200,
       "https://a.example/sub/"},
      {"anyone else cannot",
       {{"Host", "a.example"}, {"X-Forwarded-Proto", "https"}},
       "203.0.113.1:1",
       false,
       200,
       "http://a.example/sub/"},
      {"IPv6 host",
       {{"Host", "[2001:db8::1]:8443"}},
       "203.0.113.1:1",
       false,
       200,
       "http://[2001:db8::1]:8443/sub/"},
      {"no host", {}, "203.0.113.1:1", false, 400, ""},
      {"the first of a chain of proxies",
       {{"Host", "a.example"}, {"X-Forwarded-Proto", "https, http"}},
       "10.1.2.3:1",
       false,
       200,
       "https://a.example/sub/"},
      {"a host that is no host", {{"Host", "a.example/evil?x"}}, "203.0.113.1:1", false, 400, ""},
      {"brackets out of place", {{"Host", "a]b[c"}}, "203.0.113.1:1", false, 400, ""},
      {"a port that is no port", {{"Host", "a.example:80x"}}, "203.0.113.1:1", false, 400, ""},
      {"an empty port", {{"Host", "[2001:db8::1]:"}}, "203.0.113.1:1", false, 400, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto [status, url] = urlFrom(tc.headers, tc.peer, tc.tls);
    EXPECT_EQ(status, tc.status);
    // Refused cases have an empty prefix, which any string starts with, so for them the status
    // above is the real check.
    EXPECT_TRUE(url.starts_with(tc.prefix)) << url;
  }
}

TEST_F(FeedTest, AGuessingClientIsLimitedWhileOwnersKeepFetching) {
  // The limits are small enough to reach, apart from the general one per client: 1000 requests an
  // hour keep it out of the way, so that the 429s below come from the token limit or the miss
  // limit.
  buildFeed({WithRateLimits({.feedPerToken = {5, std::chrono::hours(1)},
                             .feedPerClient = {1000, std::chrono::hours(1)},
                             .feedMissPerClient = {3, std::chrono::minutes(15)}})});
  const std::string path = pathOf(feedURL(sessionFor(seedUser("hana", "hana@example.com"))));
  const std::string guesser = "203.0.113.9:4000";
  // Three different tokens, made of the letters a, b and c, use up the three misses allowed. The
  // fourth guess is then limited even though its token was not tried before.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fetch("/sub/" + std::string(43, 'a' + i), {}, guesser).status, 404);
  }
  const auto limited = fetch("/sub/" + std::string(43, 'z'), {}, guesser);
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(headerOf(limited, "Retry-After").empty());

  // A good token gives its look-up back: the owner's client fetches as often as the token allows
  // without ever counting as a guesser.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(path).status, 200) << i;
  // The sixth fetch within the hour passes the limit of five per token.
  EXPECT_EQ(fetch(path).status, 429);
  // Still 404 and not 429: had the five good fetches counted as misses, this client would be past
  // its three by now.
  EXPECT_EQ(fetch("/sub/" + std::string(43, 'q')).status, 404);

  // One minute more than the fifteen-minute window for misses, so the guesser is answered again.
  clock->advance(std::chrono::minutes(16));
  EXPECT_EQ(fetch("/sub/" + std::string(43, 'y'), {}, guesser).status, 404);
}

TEST_F(FeedTest, QRCodesOfTheFeedAndOfEachLink) {
  auto user = seedUser("ivan", "ivan@example.com");
  const std::string session = sessionFor(user);
  Headers headers = bearer(session);
  headers.emplace_back("Host", "accounts.example.com");
  const auto feedCode = call("GET", "/api/auth/feed/qr", headers);
  ASSERT_EQ(feedCode.status, 200) << feedCode.body;
  EXPECT_EQ(headerOf(feedCode, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(headerOf(feedCode, "Cache-Control"), "no-store");
  EXPECT_TRUE(feedCode.body.starts_with("<svg")) << feedCode.body.substr(0, 80);

  // Four links make 0 and 3 the outermost valid indexes. A whole number past the end is a link
  // that does not exist, 404; a negative, non-numeric or missing index is a malformed request,
  // 400.
  const struct {
    const char* query;
    int status;
  } cases[] = {{"?index=0", 200},  {"?index=3", 200}, {"?index=4", 404},
               {"?index=-1", 400}, {"?index=x", 400}, {"", 400}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    EXPECT_EQ(call("GET", std::string("/api/auth/nodes/qr") + tc.query, headers).status, tc.status);
  }
  // Different links, different codes.
  EXPECT_NE(call("GET", "/api/auth/nodes/qr?index=0", headers).body,
            call("GET", "/api/auth/nodes/qr?index=1", headers).body);

  user = st->GetUserByID(core::Context::background(), user.ID).value();
  user.Active = false;
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), user).has_value());
  // The session is still accepted, as the 403 in place of a 401 shows; it is the paused account
  // that gets no more codes of its links.
  EXPECT_EQ(call("GET", "/api/auth/nodes/qr?index=0", headers).status, 403);
  EXPECT_EQ(call("GET", "/api/auth/feed/qr").status, 401);
}

// Two instances on one PostgreSQL database, as two havrel-server processes behind a balancer: a
// link shown by one is served by the other, and a rotation on either is refused by both at once.
TEST(FeedInstancesTest, RotationOnOneInstanceRetiresTheLinkOnBoth) {
  if (const auto why = pgtest::postgresSkipReason()) GTEST_SKIP() << *why;
  // This test does not use the APITest fixture, so it sets the web mode, the environment and the
  // routers up itself.
  web::setMode(web::Mode::kTest);
  // Declared before the stores and routers and therefore destroyed after them, so the schema
  // outlasts the stores opened on it.
  pgtest::TestSchema schema;
  auto created = schema.create();
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ::havrel::testing::ScopedEnv env;
  env.set("XRAY_PROXY_NODES", "a.example.com");
  std::vector<std::shared_ptr<store::Store>> stores;
  std::vector<std::unique_ptr<web::Router>> routers;
  // Each instance opens its own store and has its own router. They have only the database and the
  // feed key in common, so what one learns of the other's rotation must come from there.
  for (int i = 0; i < 2; ++i) {
    auto opened = store::OpenPostgresStore(schema.uri());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    stores.push_back(*opened);
    routers.push_back(std::make_unique<web::Router>());
    RegisterRoutes(*routers.back(), WithStore(stores.back()), WithFeedKey(kFeedKey));
  }
  store::User user{.Name = "pat", .Email = "pat@example.com", .Active = true};
  ASSERT_TRUE(stores[0]->CreateUser(core::Context::background(), user).has_value());
  const std::string session = "session-of-pat";
  // The session is written straight to the store, with an end in the year 2096, because these
  // routers are given no test clock.
  ASSERT_TRUE(stores[0]
                  ->CreateSession(core::Context::background(), session, user.ID,
                                  core::Time::fromUnix(4'000'000'000))
                  .has_value());
  const auto send = [&](int instance, std::string method, std::string target) {
    web::Request req{.method = std::move(method),
                     .target = std::move(target),
                     .remoteAddress = "198.51.100.1:1"};
    req.headers.add("Authorization", "Bearer " + session);
    req.headers.add("Host", "accounts.example.com");
    return routers[instance]->serve(req);
  };
  const auto pathIn = [](const web::Response& res) {
    const std::string url = nlohmann::json::parse(res.body, nullptr, false).value("url", "");
    const size_t at = url.find("/sub/");
    return at == std::string::npos ? url : url.substr(at);
  };
  const std::string first = pathIn(send(0, "GET", "/api/auth/feed"));
  ASSERT_TRUE(first.starts_with("/sub/")) << first;
  // The second instance must show the same link and not replace the one the first has just handed
  // out.
  EXPECT_EQ(pathIn(send(1, "GET", "/api/auth/feed")), first);
  EXPECT_EQ(send(1, "GET", first).status, 200);

  // The rotation runs on the instance that served the link just before, so that instance must drop
  // whatever it may have kept of it.
  const std::string second = pathIn(send(1, "POST", "/api/auth/feed/rotate"));
  ASSERT_NE(second, first);
  // Instance 0 took no part in the rotation, yet it must refuse the old link and serve the new one
  // on the very next request.
  for (int instance : {0, 1}) {
    SCOPED_TRACE(instance);
    EXPECT_EQ(send(instance, "GET", first).status, 404);
    EXPECT_EQ(send(instance, "GET", second).status, 200);
  }
}

}  // namespace
}  // namespace havrel::api
