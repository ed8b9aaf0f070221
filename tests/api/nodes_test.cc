/*
 * Covers the list of proxy nodes a signed-in user receives, from raw host text to the finished
 * JSON records. The first tests take the steps one at a time: cleaning host names, naming nodes,
 * reading settings from the environment, merging the host sources and filling the link templates.
 * The later ones send requests to both node routes and check who is refused, what a record holds
 * and how a failure is reported. Hosts come from the environment first, then from registered
 * agents, and from the public URL only when neither names one. As settings live in the process
 * environment, tests that build lists clear the node variables first.
 */
#include "api/nodes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/status.h"
#include "api_fixture.h"
#include "auth/context.h"
#include "support/scoped_env.h"
#include "xrayconfig/xrayconfig.h"

namespace havrel::api {
namespace {

using Json = nlohmann::json;

// Any of these left set on the machine running the tests would change the expected hosts, paths or
// ports, so a newly read node variable belongs in this list too.
constexpr const char* kNodeVariables[] = {"XRAY_PROXY_NODES", "XRAY_XHTTP_PATH", "XRAY_XHTTP_MODE",
                                          "XRAY_XHTTP_PORT", "XRAY_TCP_PORT"};

// Starts every test from an environment without the node variables.
class CleanNodeEnv {
 public:
  CleanNodeEnv() {
    // The member env is built before the constructor body runs, so it is ready to take these
    // changes although it is declared further down.
    for (const char* name : kNodeVariables) env.unset(name);
  }
  testing::ScopedEnv env;
};

// A registry with fixed snapshots, or one that fails.
class FakeReader final : public agent::StatusReader {
 public:
  std::vector<agent::StatusSnapshot> Statuses() override {
    // A non-empty failure text makes the reader throw with that text, standing in for a registry
    // that cannot be reached.
    if (!failure.empty()) throw std::runtime_error(failure);
    return snapshots;
  }
  void add(std::string id, std::string name) {
    snapshots.push_back(
        agent::StatusSnapshot{.Agent = {.ID = std::move(id), .Name = std::move(name)}});
  }
  // Left public so that a test can change the registry between two requests to the same handler.
  std::vector<agent::StatusSnapshot> snapshots;
  std::string failure;
};

TEST(NormalizeHost, Table) {
  const struct {
    const char* raw;
    const char* host;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"hk-1.example.com", "hk-1.example.com"},
      {"  https://a.example.com:8443/path?q=1  ", "a.example.com"},
      {"http://user:pw@b.example.com/x", "b.example.com"},
      {"HTTPS://Upper.Example", "Upper.Example"},
      {"ftp://files.example.net:21", "files.example.net"},
      {"a.example.com:443", "a.example.com"},
      {"a.example.com/sub/path", "a.example.com"},
      {"1.2.3.4:8080", "1.2.3.4"},
      // A URL that does not parse loses its prefix, path and port by hand.
      {"https://a.example.com:abc/x", "a.example.com"},
      {"https://", ""},
      // IPv6 addresses, bare or in brackets, stay whole.
      {"https://[2001:db8::1]:8443/x", "2001:db8::1"},
      {"[2001:db8::2]:443", "2001:db8::2"},
      {"[2001:db8::3]", "2001:db8::3"},
      {"http://[2001:db8::4]/", "2001:db8::4"},
      {"2001:db8::5", "2001:db8::5"},
      {"::1", "::1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    EXPECT_EQ(normalizeHost(tc.raw), tc.host);
  }
  // What follows a NUL byte is no part of an IPv6 address.
  EXPECT_EQ(normalizeHost(std::string_view("2001:db8::5\0/x", 15)), "2001");
}

// The default name is the host's first label in capitals, with underscores turned into hyphens,
// plus -NODE: Sg_2.b.c becomes SG-2-NODE. When the first label is empty, as in .hidden.example,
// the whole host is used, and an IPv6 address has no dot to cut at.
TEST(NodeNames, Table) {
  const struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"hk-1.example.com", "HK-1-NODE"},
      {"edge_a", "EDGE-A-NODE"},
      {"a", "A-NODE"},
      {".hidden.example", ".HIDDEN.EXAMPLE-NODE"},
      {"Sg_2.b.c", "SG-2-NODE"},
      {"2001:db8::1", "2001:DB8::1-NODE"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    EXPECT_EQ(nodeNameForHost(tc.host), tc.name);
  }
  // An empty display name counts as none, so b.example gets the same kind of derived name as a
  // host that is missing from the map.
  const std::map<std::string, std::string> names = {{"a.example", "Tokyo 1"}, {"b.example", ""}};
  EXPECT_EQ(resolveNodeName("a.example", names), "Tokyo 1");
  EXPECT_EQ(resolveNodeName("b.example", names), "B-NODE");
  EXPECT_EQ(resolveNodeName("c.example", names), "C-NODE");
}

TEST(NodeSettings, IntegersAndTextsFromTheEnvironment) {
  testing::ScopedEnv env;
  // Only a whole positive number replaces the default. Zero, a negative value, trailing letters
  // and a number too large for 64 bits all fall back to 443, while outer blanks and a plus sign
  // are accepted.
  const struct {
    const char* value;  // null: unset
    int64_t port;
  } cases[] = {{nullptr, 443},
               {"", 443},
               {"0", 443},
               {"-1", 443},
               {"abc", 443},
               {"8443x", 443},
               {"99999999999999999999", 443},
               {"8443", 8443},
               {" +8443 ", 8443},
               {"1", 1}};
  for (const auto& tc : cases) {
    // The null entry needs a text of its own here, because a null pointer must not be printed as a
    // C string.
    SCOPED_TRACE(tc.value ? tc.value : "(unset)");
    if (tc.value) {
      env.set("HAVREL_TEST_PORT", tc.value);
    } else {
      env.unset("HAVREL_TEST_PORT");
    }
    EXPECT_EQ(envIntOrDefault("HAVREL_TEST_PORT", 443), tc.port);
  }
  env.set("HAVREL_TEST_TEXT", "  /p  ");
  EXPECT_EQ(envOrDefault("HAVREL_TEST_TEXT", "/split"), "/p");
  // A value of blanks alone is treated like an unset variable, so it cannot produce an empty path.
  env.set("HAVREL_TEST_TEXT", " \t");
  EXPECT_EQ(envOrDefault("HAVREL_TEST_TEXT", "/split"), "/split");
}

TEST(ProxyNodeHosts, Table) {
  CleanNodeEnv clean;
  const struct {
    const char* name;
    const char* nodes;  // XRAY_PROXY_NODES, null when unset
    std::vector<std::string> extra;
    const char* publicURL;
    std::vector<std::string> hosts;
  } cases[] = {
      {"a URL, the same host with a port, another host",
       "https://a.example.com:8443/x,a.example.com:443;b.example.com",
       {},
       "",
       {"a.example.com", "b.example.com"}},
      {"every separator, empty items skipped",
       ",, a.example\tb.example\nc.example\r\n;;d.example ,",
       {},
       "",
       {"a.example", "b.example", "c.example", "d.example"}},
      {"environment first, then agents, each once",
       "b.example",
       {"a.example", "b.example", "a.example"},
       "https://api.example",
       {"b.example", "a.example"}},
      {"agents alone", nullptr, {"https://x.example:1", "", "x.example"}, "", {"x.example"}},
      {"the public URL only when nothing else",
       "  ",
       {},
       "https://api.example.com:8443/base",
       {"api.example.com"}},
      {"a list of nothing usable falls back to the public URL",
       ",,;;https://",
       {},
       "api.example",
       {"api.example"}},
      {"nothing at all", nullptr, {}, "", {}},
      {"IPv6 nodes",
       "[2001:db8::1]:443, 2001:db8::2 https://[2001:db8::1]/",
       {},
       "",
       {"2001:db8::1", "2001:db8::2"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Unset and set to blanks are different inputs that must give the same result, so the table
    // can express both.
    if (tc.nodes) {
      clean.env.set("XRAY_PROXY_NODES", tc.nodes);
    } else {
      clean.env.unset("XRAY_PROXY_NODES");
    }
    EXPECT_EQ(parseProxyNodeHosts(tc.publicURL, tc.extra), tc.hosts);
  }
}

// Takes hosts and display names from the registered agents. A blank host is dropped with its name,
// and a blank name leaves the host without an entry in the map. For a host registered twice the
// later name wins, so a.example is called Second.
TEST(RegisteredNodeMetadata, HostsAndNamesFromTheReader) {
  // Having no reader is a normal configuration and gives an empty list, not an error.
  EXPECT_TRUE(registeredNodeMetadata(nullptr).first.empty());
  FakeReader reader;
  reader.add("https://a.example:9000", "First");
  reader.add(" ", "Blank");
  reader.add("b.example", "  ");
  reader.add("a.example", " Second ");
  const auto [hosts, names] = registeredNodeMetadata(&reader);
  // The repeated host is expected here: duplicates are removed only when parseProxyNodeHosts
  // merges the sources.
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.example", "b.example", "a.example"}));
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"a.example", "Second"}}));
}

// Compares complete links, so a change in a template, in the order of its parameters or in the
// escaping shows up. No port is among the values passed in: 443 and 1443 come from the templates
// themselves.
TEST(VLESSLinks, WholeLinksForBothTemplates) {
  const std::string uuid = "0f9a7c1e-1b2c-4d3e-8f40-5a6b7c8d9e0f";
  const auto xhttp = [&](std::string host, std::string path, std::string mode, std::string tag) {
    return renderVLESSURIScheme(xrayconfig::VLESSXHTTPScheme(), {{"UUID", uuid},
                                                                 {"DOMAIN", host},
                                                                 {"SNI", host},
                                                                 {"FP", "chrome"},
                                                                 {"PATH", path},
                                                                 {"MODE", mode},
                                                                 {"TAG", tag},
                                                                 {"NODE", host}});
  };
  const auto tcp = [&](std::string host, std::string tag) {
    return renderVLESSURIScheme(xrayconfig::VLESSTCPScheme(), {{"UUID", uuid},
                                                               {"DOMAIN", host},
                                                               {"SNI", host},
                                                               {"FP", "chrome"},
                                                               {"FLOW", "xtls-rprx-vision"},
                                                               {"TAG", tag},
                                                               {"NODE", host}});
  };
  // The same host is written in two ways: in brackets after the @ when it is IPv6, but
  // percent-encoded as a query value, so 2001:db8::1 appears there as 2001%3Adb8%3A%3A1. Blanks in
  // values become plus signs, and the check mark becomes its three UTF-8 bytes, %E2%9C%93.
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"XHTTP with the defaults", xhttp("hk-1.example.com", "/split", "auto", "HK-1-NODE"),
       "vless://" + uuid +
           "@hk-1.example.com:443?encryption=none&type=xhttp&security=tls&host=hk-1.example.com"
           "&path=%2Fsplit&mode=auto&sni=hk-1.example.com&fp=chrome"
           "&alpn=h2%2Chttp%2F1.1%2Ch3#HK-1-NODE"},
      {"TCP with the defaults", tcp("hk-1.example.com", "HK-1-NODE"),
       "vless://" + uuid +
           "@hk-1.example.com:1443?encryption=none&type=tcp&security=tls&sni=hk-1.example.com"
           "&fp=chrome&flow=xtls-rprx-vision#HK-1-NODE"},
      {"path, mode and name that need encoding",
       xhttp("a.example", "/a b&c=d?#", "stream-one&x", "Tokyo #1 ✓"),
       "vless://" + uuid +
           "@a.example:443?encryption=none&type=xhttp&security=tls&host=a.example"
           "&path=%2Fa+b%26c%3Dd%3F%23&mode=stream-one%26x&sni=a.example&fp=chrome"
           "&alpn=h2%2Chttp%2F1.1%2Ch3#Tokyo+%231+%E2%9C%93"},
      {"an IPv6 host goes in brackets, and is escaped in the query",
       xhttp("2001:db8::1", "/split", "auto", "V6"),
       "vless://" + uuid +
           "@[2001:db8::1]:443?encryption=none&type=xhttp&security=tls&host=2001%3Adb8%3A%3A1"
           "&path=%2Fsplit&mode=auto&sni=2001%3Adb8%3A%3A1&fp=chrome"
           "&alpn=h2%2Chttp%2F1.1%2Ch3#V6"},
      {"TCP with an IPv6 host", tcp("::1", "LOOP"),
       "vless://" + uuid +
           "@[::1]:1443?encryption=none&type=tcp&security=tls&sni=%3A%3A1&fp=chrome"
           "&flow=xtls-rprx-vision#LOOP"},
      {"a host that would break the link is escaped", tcp("evil.example#x?y@z", "N"),
       "vless://" + uuid +
           "@evil.example%23x%3Fy%40z:1443?encryption=none&type=tcp&security=tls"
           "&sni=evil.example%23x%3Fy%40z&fp=chrome&flow=xtls-rprx-vision#N"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, tc.want);
  }
}

// Filling is a single pass over the template, so text brought in by one value is never expanded by
// another. Here A holds the text of placeholder B and comes out escaped, while the template's own
// B, which has no value, stays as it was.
TEST(VLESSLinks, FillingRules) {
  // Placeholders without a value stay; a value is never read as a placeholder itself.
  EXPECT_EQ(renderVLESSURIScheme("  x://${A}@${B}?q=${C}#${A}\n", {{"A", "${B}"}, {"C", "c"}}),
            "x://%24%7BB%7D@${B}?q=c#%24%7BB%7D");
  // Outer white space is trimmed from the template before filling, so a blank template gives an
  // empty link.
  EXPECT_EQ(renderVLESSURIScheme(" \n", {{"A", "a"}}), "");
  // A slash inside a value is escaped in the path as well as in the query, so a value cannot add a
  // path segment.
  EXPECT_EQ(renderVLESSURIScheme("x://h/${P}?${Q}", {{"P", "a/b"}, {"Q", "a/b"}}),
            "x://h/a%2Fb?a%2Fb");
  // Without a closing brace there is no placeholder, so the rest is copied as it stands even
  // though a value of that name exists.
  EXPECT_EQ(renderVLESSURIScheme("x://h/${unterminated", {{"unterminated", "v"}}),
            "x://h/${unterminated");
  // The shipped templates are one line followed by a line break.
  for (const std::string_view t : {xrayconfig::VLESSXHTTPScheme(), xrayconfig::VLESSTCPScheme()}) {
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n');
    // The only line break is the last character, which trimming removes; one further in would end
    // up inside every link.
    EXPECT_EQ(t.find('\n'), t.size() - 1);
  }
}

// Runs the node routes for one user whose proxy UUID is fixed, so that whole links can be written
// out as expected values.
class NodeListTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    alice = seedUser("alice", "alice@example.com");
    alice.ProxyUUID = "0f9a7c1e-1b2c-4d3e-8f40-5a6b7c8d9e0f";
    ASSERT_TRUE(st->UpdateUser(core::Context::background(), alice).has_value());
  }
  web::Response nodes(const std::string& token, const std::string& path = "/api/agent/nodes") {
    return call("GET", path, {{"Authorization", "Bearer " + token}});
  }
  // As a member it clears the variables while the fixture is being constructed, before SetUp runs.
  CleanNodeEnv clean;
  store::User alice;
};

// Both node routes must refuse the same requests in the same way. The cases also vary how the
// token travels: in the Authorization header with or without Bearer, or in the hv_session cookie.
TEST_F(NodeListTest, Refusals) {
  const std::string token = sessionFor(alice);
  // The store accepts a session for a user ID that does not exist, which imitates an account
  // deleted while its session lives on.
  ASSERT_TRUE(st->CreateSession(core::Context::background(), "ghost-token", "no-such-user",
                                clock->now() + std::chrono::hours(1))
                  .has_value());
  store::User paused = seedUser("paused", "paused@example.com");
  paused.Active = false;
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), paused).has_value());
  store::User lapsed = seedUser("lapsed", "lapsed@example.com");
  lapsed.ProxyUUIDExpiresAt = clock->now() - std::chrono::seconds(1);
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), lapsed).has_value());

  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // Names the store operation that fails during this case; null leaves the store working.
    const char* failing;
    int status;
    Json reply;
  } cases[] = {
      {"no token",
       {},
       nullptr,
       401,
       errorReply("session_token_required", "session token is required")},
      {"unknown token",
       {{"Authorization", "Bearer nope"}},
       nullptr,
       401,
       errorReply("invalid_session", "session token is invalid or expired")},
      {"the session's user is gone",
       {{"Cookie", "hv_session=ghost-token"}},
       nullptr,
       401,
       Json{{"error", "user_not_found"}}},
      {"the store fails",
       {{"Authorization", token}},
       "GetUserByID",
       503,
       errorReply("store_unavailable", "account store is unavailable, try again later")},
      {"paused",
       {{"Authorization", "Bearer " + sessionFor(paused)}},
       nullptr,
       403,
       errorReply("account_paused", "account is paused")},
      {"proxy access expired a second ago",
       {{"Authorization", "Bearer " + sessionFor(lapsed)}},
       nullptr,
       403,
       errorReply("proxy_uuid_expired", "proxy access has expired, please renew")},
  };
  for (const char* path : {"/api/agent/nodes", "/api/agent-server/v1/nodes"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(path) + ": " + tc.name);
      // Healing comes first because the fault armed for one case would otherwise last into the
      // next and turn its answer into a 503.
      failing->heal();
      if (tc.failing) failing->fail(tc.failing);
      const auto res = call("GET", path, tc.headers);
      EXPECT_EQ(res.status, tc.status) << res.body;
      EXPECT_EQ(json(res), tc.reply);
    }
  }
  failing->heal();
  // An expiry that has not passed yet admits, as does the query parameter.
  lapsed.ProxyUUIDExpiresAt = clock->now();
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), lapsed).has_value());
  EXPECT_EQ(call("GET", "/api/agent/nodes?token=" + sessionFor(lapsed)).status, 200);
}

TEST_F(NodeListTest, EmptyWithoutAnyHost) {
  const auto res = nodes(sessionFor(alice));
  EXPECT_EQ(res.status, 200);
  // The raw body is compared because clients must get an empty array, not null or an empty body,
  // when there is nothing to list.
  EXPECT_EQ(res.body, "[]");
}

// Follows one request through all sources and settings. The environment names one host in two
// spellings, an agent names it again and adds a second, and the result is two records. The public
// URL is configured as well but must not appear while other hosts exist.
TEST_F(NodeListTest, RecordsFromEnvironmentAgentsAndPublicURL) {
  auto reader = std::make_shared<FakeReader>();
  reader->add("b.example.net", "Tokyo 2");
  reader->add("hk-1.example.com", "Hong Kong");
  build({WithAgentStatusReader(reader), WithPublicURL("https://api.example.org")});
  clean.env.set("XRAY_PROXY_NODES", "https://hk-1.example.com:8443/x, hk-1.example.com:443");
  // Outer blanks go and the inner one stays: the record shows the path as /my path, while the link
  // carries it as %2Fmy+path.
  clean.env.set("XRAY_XHTTP_PATH", " /my path ");
  clean.env.set("XRAY_XHTTP_MODE", "packet-up");
  // This port fills the record's port and xhttp_port fields; the link keeps the 443 written in its
  // template.
  clean.env.set("XRAY_XHTTP_PORT", "8443");
  // Not a number, so the record falls back to the default TCP port, 1443.
  clean.env.set("XRAY_TCP_PORT", "abc");

  const std::string token = sessionFor(alice);
  const auto res = nodes(token);
  ASSERT_EQ(res.status, 200) << res.body;
  // The renderer escapes & inside strings.
  EXPECT_NE(res.body.find("encryption=none\\u0026type=xhttp"), std::string::npos);
  // With no raw ampersand anywhere in the body, the escaping is shown to reach every string and
  // not just the one searched for above.
  EXPECT_EQ(res.body.find('&'), std::string::npos);
  const std::string uuid = alice.ProxyUUID;
  // Builds the expected record for a host. The tag is passed separately from the name because the
  // link needs it encoded: Hong Kong becomes Hong+Kong.
  const auto record = [&](const std::string& host, const std::string& name,
                          const std::string& tag) {
    return Json{{"name", name},
                {"address", host},
                {"port", 8443},
                {"users", {uuid}},
                {"transport", "xhttp"},
                {"path", "/my path"},
                {"mode", "packet-up"},
                {"security", "tls"},
                {"flow", "xtls-rprx-vision"},
                {"server_name", host},
                {"xhttp_port", 8443},
                {"tcp_port", 1443},
                {"uri_scheme_xhttp", "vless://" + uuid + "@" + host +
                                         ":443?encryption=none&type=xhttp&security=tls&host=" +
                                         host + "&path=%2Fmy+path&mode=packet-up&sni=" + host +
                                         "&fp=chrome&alpn=h2%2Chttp%2F1.1%2Ch3#" + tag},
                {"uri_scheme_tcp", "vless://" + uuid + "@" + host +
                                       ":1443?encryption=none&type=tcp&security=tls&sni=" + host +
                                       "&fp=chrome&flow=xtls-rprx-vision#" + tag}};
  };
  // Environment hosts first; an agent's display name names its host wherever it came from.
  const Json want = {record("hk-1.example.com", "Hong Kong", "Hong+Kong"),
                     record("b.example.net", "Tokyo 2", "Tokyo+2")};
  // Parsed objects compare without regard to the order of their members, which is why the order is
  // checked on the raw text below.
  EXPECT_EQ(json(res), want);
  // Members come in the record's order.
  EXPECT_TRUE(res.body.starts_with(
      R"([{"name":"Hong Kong","address":"hk-1.example.com","port":8443,"users":[)"))
      << res.body;
  EXPECT_EQ(json(nodes(token, "/api/agent-server/v1/nodes")), want);

  // The environment is read per request; the public URL only stands in when nothing else names a
  // host.
  clean.env.unset("XRAY_PROXY_NODES");
  // The handler shares this reader, so emptying it takes effect on the next request without a
  // rebuild.
  reader->snapshots.clear();
  const Json fallback = json(nodes(token));
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["address"], "api.example.org");
  // No agent names this host, so the name is derived from its first label, api.
  EXPECT_EQ(fallback[0]["name"], "API-NODE");
}

// A user without a proxy UUID is still served, with the user ID taking its place both in the users
// list and in the links.
TEST_F(NodeListTest, UserWithoutProxyUUIDGetsItsID) {
  clean.env.set("XRAY_PROXY_NODES", "n.example");
  store::User bare = seedUser("bare", "bare@example.com");
  // Blanks instead of an empty string, to show that the value is trimmed before it is judged
  // missing.
  bare.ProxyUUID = "  ";
  ASSERT_TRUE(st->UpdateUser(core::Context::background(), bare).has_value());
  const Json list = json(nodes(sessionFor(bare)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["users"], Json::array({bare.ID}));
  EXPECT_TRUE(list[0]["uri_scheme_tcp"].get<std::string>().starts_with("vless://" + bare.ID + "@"));
}

TEST_F(NodeListTest, RecordedCallerOfATokenMiddleware) {
  // Puts a user ID into the request context in the way a token middleware would, and adds an
  // Authorization header only when one is given.
  const auto withRecordedUser = [&](const std::string& id, const std::string& header = "") {
    web::Request req{.method = "GET", .target = "/api/agent/nodes"};
    req.context = core::Context::background().withValue(auth::kUserIDKey, id);
    if (!header.empty()) req.headers.add("Authorization", header);
    return router->serve(req);
  };
  // A recorded user needs no session.
  EXPECT_EQ(withRecordedUser(" " + alice.ID + " ").status, 200);
  // A recorded ID is still looked up in the store, so an unknown one is refused and does not get a
  // list without an owner.
  EXPECT_EQ(json(withRecordedUser("no-such-user")), (Json{{"error", "user_not_found"}}));
  // The internal service is nobody: its requests still need a session.
  EXPECT_EQ(withRecordedUser("system").status, 401);
  // With the recorded ID set aside, the session decides, and Alice gets her list as usual.
  EXPECT_EQ(withRecordedUser("system", "Bearer " + sessionFor(alice)).status, 200);
}

TEST_F(NodeListTest, AFailureWhileBuildingIsOneLineAndA500) {
  auto reader = std::make_shared<FakeReader>();
  // The line break lets the test tell the two outputs apart: the JSON reply keeps it, while the
  // log line must turn it into a space.
  reader->failure = "registry\nunreachable";
  build({WithAgentStatusReader(reader)});
  ::testing::internal::CaptureStdout();
  const auto res = nodes(sessionFor(alice));
  // Capturing ends before the first check, so a failed expectation can still print its message to
  // the real output.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json(res), errorReply("internal_error", "registry\nunreachable"));
  // The whole captured text is compared, so the failure must leave exactly one line and nothing
  // else may be printed while serving the request.
  EXPECT_EQ(out, "PANIC in listAgentNodes: registry unreachable\n");
}

}  // namespace
}  // namespace havrel::api
