/*
 * Checks how feed entries are rendered as a base64 list, a plain link list, Xray JSON, sing-box
 * JSON and Clash YAML, and how a format is picked by name or user agent. Sample nodes go two ways:
 * entriesOf turns them into links for the renderer, while expectedOf turns the same values into
 * the fields a parsed document should hold. The rendered body is then parsed by an independent
 * JSON, YAML or base64 reader and compared field by field, so no test depends on the exact text of
 * a JSON or YAML profile. Position matters throughout: expectations are matched to outputs by
 * index, in the order XHTTP then TCP for each node. The tests share only constants and helpers, so
 * they can run in any order.
 */
#include "feed/formats.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "feed/feed_links.h"
#include "support/base64.h"

namespace havrel::feed {
namespace {

using ::havrel::feed::testing::entriesOf;
using ::havrel::feed::testing::kNodeUUID;
using ::havrel::feed::testing::sampleNodes;
using ::havrel::feed::testing::testNode;
using nlohmann::json;

// Belongs to the TCP links only: tcpLinkOf writes it as the flow, and the XHTTP checks require
// that no flow appears.
constexpr std::string_view kVision = "xtls-rprx-vision";
// The XHTTP link's single alpn value, h2%2Chttp%2F1.1%2Ch3, once unescaped and split at its
// commas. The order counts, because the lists are compared element by element.
const std::vector<std::string> kXHTTPALPN = {"h2", "http/1.1", "h3"};

// What each entry's link says, taken from the values the link was written from (the SNI and
// the XHTTP host header are the node's host, the fingerprint "chrome"), with the tag it gets.
struct expectedNode {
  std::string tag;
  std::string host;
  int port;
  bool xhttp;
  // Path and mode are empty for a TCP entry, and the TCP branches of the checks never read them.
  std::string path;
  std::string mode;
};

// Has to follow the order and the ports of entriesOf: HK-1-NODE becomes "HK-1-NODE xhttp" on 443,
// then "HK-1-NODE tcp" on 1443. It does not add the numbers that repeated names receive, so it
// only suits nodes with distinct names.
std::vector<expectedNode> expectedOf(const std::vector<testNode>& nodes) {
  std::vector<expectedNode> out;
  for (const testNode& node : nodes) {
    out.push_back({node.name + " xhttp", node.host, 443, true, node.path, node.mode});
    out.push_back({node.name + " tcp", node.host, 1443, false, "", ""});
  }
  return out;
}

// With xhttpToo false only the TCP tags remain, which is the set a sing-box profile can hold. The
// order of the nodes is kept, since group members are compared as lists.
std::vector<std::string> tagsOf(const std::vector<expectedNode>& nodes, bool xhttpToo) {
  std::vector<std::string> tags;
  for (const expectedNode& node : nodes) {
    if (xhttpToo || !node.xhttp) tags.push_back(node.tag);
  }
  return tags;
}

// Uses EXPECT because a gtest ASSERT cannot return from a function that has a result. On an error
// the test is marked failed and goes on with an empty feed; error() is evaluated only in that
// case, as the message is streamed only on failure.
renderedFeed render(Format format, const std::vector<feedEntry>& entries) {
  auto rendered = renderFeed(format, entries);
  EXPECT_TRUE(rendered.has_value()) << rendered.error().message();
  return rendered.value_or(renderedFeed{});
}

json parseJSON(const std::string& body) {
  // The null callback and the final false turn exceptions off: bad input yields a discarded value,
  // which the next check reports together with the body.
  json document = json::parse(body, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << body;
  return document;
}

YAML::Node parseYAML(const std::string& body) {
  try {
    return YAML::Load(body);
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << e.what() << "\n" << body;
    // A null node lets the caller continue after the recorded failure, so callers that need a map
    // or a sequence assert that before they index into it.
    return YAML::Node();
  }
}

// as<std::string>() throws on an item that is not a scalar, so a nested list or map in the
// sequence fails the test instead of being skipped.
std::vector<std::string> stringsOf(const YAML::Node& sequence) {
  std::vector<std::string> out;
  for (const auto& item : sequence) out.push_back(item.as<std::string>());
  return out;
}

// Treats the line break as a terminator, not a separator: "a\nb\n" gives a and b, "\n" gives one
// empty line and "" gives none. The lines are copied into strings, so the result may outlive the
// text it was read from.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    EXPECT_NE(end, std::string_view::npos) << "the last line has no line break";
    lines.emplace_back(text.substr(0, end));
    // Without a final line break, find returns npos and npos + 1 would wrap to 0, removing nothing
    // and looping forever. Dropping the whole remainder ends the loop after the failure has been
    // recorded.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::vector<std::string> linksOf(const std::vector<feedEntry>& entries) {
  std::vector<std::string> links;
  for (const feedEntry& entry : entries) links.push_back(entry.link);
  return links;
}

// The names of the Xray configurations of `entries`, and of a Clash profile's proxies.
std::vector<std::string> xrayRemarks(const std::vector<feedEntry>& entries) {
  std::vector<std::string> remarks;
  // The parsed array is a temporary bound directly by the loop, so it lives until the loop ends.
  // If parsing or rendering failed, the failure has already been recorded by the helpers.
  for (const json& config : parseJSON(render(Format::kXray, entries).body)) {
    remarks.push_back(config.at("remarks"));
  }
  return remarks;
}
// The const node matters: looking up a missing key through it does not add that key to the profile
// under test.
std::vector<std::string> clashProxyNames(const YAML::Node& clash) {
  std::vector<std::string> names;
  for (const auto& proxy : clash["proxies"]) names.push_back(proxy["name"].as<std::string>());
  return names;
}

TEST(FeedFormatsTest, FormatsAreNamedExactly) {
  // Pins the number of formats, so adding one fails here until the expectations are looked at
  // again.
  ASSERT_EQ(kFormatNames.size(), 5u);
  for (const std::string_view name : kFormatNames) {
    SCOPED_TRACE(name);
    const auto format = formatNamed(name);
    ASSERT_TRUE(format.has_value());
    // The round trip from name to format and back would catch two names that lead to the same
    // format.
    EXPECT_EQ(formatName(*format), name);
  }
  EXPECT_EQ(formatNamed("singbox"), Format::kSingBox);
  // Matching is exact: another case, a trailing space, an alternative spelling or a name for the
  // syntax rather than the format is refused.
  for (const char* other : {"", "Base64", "CLASH", "sing-box", "json", "base64 ", "yaml"}) {
    EXPECT_FALSE(formatNamed(other).has_value()) << other;
  }
}

// A client saves the body under the file name; its extension must say what the body is.
TEST(FeedFormatsTest, FileNamesMatchTheContentType) {
  for (const std::string_view name : kFormatNames) {
    SCOPED_TRACE(name);
    // Dereferenced without a check, relying on the names in kFormatNames being accepted by
    // formatNamed, which FormatsAreNamedExactly asserts.
    const Format format = *formatNamed(name);
    const std::string_view type = formatContentType(format);
    const std::string_view file = formatFileName(format);
    EXPECT_TRUE(type.ends_with("; charset=utf-8")) << type;
    // Anything that is neither JSON nor YAML falls through to .txt here, so the check after it is
    // needed to limit that last case to text/plain.
    const std::string_view extension = type.starts_with("application/json") ? ".json"
                                       : type.starts_with("text/yaml")      ? ".yaml"
                                                                            : ".txt";
    EXPECT_TRUE(type.starts_with("application/json") || type.starts_with("text/yaml") ||
                type.starts_with("text/plain"))
        << type;
    EXPECT_TRUE(file.ends_with(extension)) << file;
  }
  EXPECT_EQ(formatContentType(Format::kClash), "text/yaml; charset=utf-8");
  // Distinct names keep a saved base64 list and a saved link list from replacing one another.
  EXPECT_NE(formatFileName(Format::kBase64), formatFileName(Format::kLinks));
}

TEST(FeedFormatsTest, UserAgentPicksTheFormat) {
  // The cases fix these rules: the app's own name at the start decides, its case and leading
  // spaces do not matter, and base64 is the fallback. "sfa/1.8.0" is therefore sing-box, while
  // HiddifyNext stays base64 although its text goes on to mention both ClashMeta and sing-box. A
  // new client belongs here with the full string it sends.
  const std::pair<const char*, Format> cases[] = {
      {"sing-box 1.10.1", Format::kSingBox},
      {"SFA/1.10.1 (Android 14; sing-box 1.10.1)", Format::kSingBox},
      {"SFI/1.10.1 (Build 377; sing-box 1.10.1; language en_US)", Format::kSingBox},
      {"SFM/1.9.0 (macOS 14.4.1; sing-box 1.9.0)", Format::kSingBox},
      {"SFT/1.10.0 (tvOS 17.4; sing-box 1.10.0)", Format::kSingBox},
      {"sfa/1.8.0", Format::kSingBox},
      {"  SFI/1.9.3", Format::kSingBox},
      {"clash.meta", Format::kClash},
      {"clash-verge/v1.7.7", Format::kClash},
      {"Clash Verge/2.0.2", Format::kClash},
      {"ClashMetaForAndroid/2.10.1.Meta", Format::kClash},
      {"ClashMeta/1.18", Format::kClash},
      {"ClashX/1.118.0 (com.west2online.ClashX; build:1.118.0; macOS 14.4.1) Alamofire/5.8.0",
       Format::kClash},
      {"ClashforWindows/0.20.39", Format::kClash},
      {"clash-nyanpasu/v1.6.1", Format::kClash},
      {"mihomo/1.18.5", Format::kClash},
      {"mihomo.party/v1.5.0 (clash.meta)", Format::kClash},
      {"Stash/2.4.6 Clash/1.9.0", Format::kClash},
      {"FlClash/v0.8.66 clash-verge Platform/android", Format::kClash},
      {"v2rayN/7.2.0", Format::kBase64},
      {"v2rayNG/1.9.16", Format::kBase64},
      {"Shadowrocket/2070 CFNetwork/1494.0.7 Darwin/23.4.0", Format::kBase64},
      // Apps that list the cores they are compatible with after their own name.
      {"HiddifyNext/2.5.7 (android) like ClashMeta v2ray sing-box", Format::kBase64},
      {"NekoBox/Android 1.3.0 (Prefer ClashMeta Format)", Format::kBase64},
      {"Happ/1.5.2/Android", Format::kBase64},
      {"Streisand/1.6.13 CFNetwork/1494.0.7 Darwin/23.4.0", Format::kBase64},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0.0.0 Safari/537.36",
       Format::kBase64},
      {"curl/8.5.0", Format::kBase64},
      // The sing-box apps' names only as whole words.
      {"SFAgent/2.0", Format::kBase64},
      {"sing-boxer/1.0", Format::kBase64},
      {"MySFA/1.0", Format::kBase64},
      {"", Format::kBase64},
      {"   ", Format::kBase64},
  };
  for (const auto& [userAgent, format] : cases) {
    // Comparing the names of the formats instead of the enum values makes a failure readable.
    EXPECT_EQ(formatName(formatForUserAgent(userAgent)), formatName(format)) << userAgent;
  }
}

TEST(FeedFormatsTest, Base64AndLinksCarryEveryLinkByteForByte) {
  const auto entries = entriesOf(sampleNodes());
  const renderedFeed base64 = render(Format::kBase64, entries);
  const renderedFeed links = render(Format::kLinks, entries);
  EXPECT_TRUE(base64.omitted.empty());
  EXPECT_TRUE(links.omitted.empty());
  // The fallback text equals no link and has no line break, so a body that does not decode fails
  // the comparison and also the check inside linesOf.
  EXPECT_EQ(linesOf(::havrel::testing::decodeBase64(base64.body).value_or("(not base64)")),
            linksOf(entries));
  EXPECT_EQ(linesOf(links.body), linksOf(entries));
  // linesOf drops the line breaks, so this compares the two bodies as whole byte strings. An empty
  // optional equals no string, so a failed decode cannot pass.
  EXPECT_EQ(::havrel::testing::decodeBase64(base64.body), links.body);
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and the
// calling loop goes on to the next configuration; the caller's SCOPED_TRACE tells which one
// failed.
void expectXrayOutbound(const json& outbound, const expectedNode& want) {
  EXPECT_EQ(outbound.at("tag"), "proxy");
  EXPECT_EQ(outbound.at("protocol"), "vless");
  const json& vnext = outbound.at("settings").at("vnext");
  ASSERT_EQ(vnext.size(), 1u);
  // For the IPv6 node the link says [2001:db8::7], since a URL needs the brackets, but the address
  // field must hold the bare 2001:db8::7.
  EXPECT_EQ(vnext[0].at("address"), want.host);
  EXPECT_EQ(vnext[0].at("port"), want.port);
  const json& users = vnext[0].at("users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].at("id"), kNodeUUID);
  EXPECT_EQ(users[0].at("encryption"), "none");
  const json& stream = outbound.at("streamSettings");
  EXPECT_EQ(stream.at("network"), want.xhttp ? "xhttp" : "tcp");
  EXPECT_EQ(stream.at("security"), "tls");
  const json& tls = stream.at("tlsSettings");
  EXPECT_EQ(tls.at("serverName"), want.host);
  EXPECT_EQ(tls.at("fingerprint"), "chrome");
  // The two transports exclude each other's fields: the flow is for TCP, while alpn and
  // xhttpSettings are for XHTTP. Absence is checked as well as presence, so a field carried over
  // to the wrong transport is caught.
  if (want.xhttp) {
    EXPECT_FALSE(users[0].contains("flow"));
    EXPECT_EQ(tls.at("alpn"), kXHTTPALPN);
    const json& xhttp = stream.at("xhttpSettings");
    EXPECT_EQ(xhttp.at("host"), want.host);
    EXPECT_EQ(xhttp.at("path"), want.path);
    // The mode is written out here even when it is "auto", unlike in the Clash profile, where
    // "auto" is expressed by leaving the key out.
    EXPECT_EQ(xhttp.at("mode"), want.mode);
  } else {
    EXPECT_EQ(users[0].at("flow"), kVision);
    EXPECT_FALSE(tls.contains("alpn"));
    EXPECT_FALSE(stream.contains("xhttpSettings"));
  }
}

TEST(FeedFormatsTest, XrayGivesOneCompleteConfigurationPerLink) {
  const auto nodes = sampleNodes();
  const auto want = expectedOf(nodes);
  const renderedFeed rendered = render(Format::kXray, entriesOf(nodes));
  EXPECT_TRUE(rendered.omitted.empty());
  const json configs = parseJSON(rendered.body);
  ASSERT_TRUE(configs.is_array());
  // Four nodes give eight entries and so eight configurations. The size has to be asserted before
  // the loop, because operator[] on a const JSON array does not check its bounds.
  ASSERT_EQ(configs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].tag);
    const json& config = configs[i];
    EXPECT_EQ(config.at("remarks"), want[i].tag);
    const json& inbounds = config.at("inbounds");
    ASSERT_EQ(inbounds.size(), 2u);
    EXPECT_EQ(inbounds[0].at("protocol"), "socks");
    EXPECT_EQ(inbounds[0].at("listen"), "127.0.0.1");
    EXPECT_EQ(inbounds[0].at("port"), 10808);
    EXPECT_EQ(inbounds[0].at("settings").at("udp"), true);
    EXPECT_EQ(inbounds[1].at("protocol"), "http");
    EXPECT_EQ(inbounds[1].at("listen"), "127.0.0.1");
    EXPECT_EQ(inbounds[1].at("port"), 10809);
    const json& outbounds = config.at("outbounds");
    // The order is part of the check: Xray sends traffic that no rule matches to the first
    // outbound, so the proxy has to come before direct and block.
    ASSERT_EQ(outbounds.size(), 3u);
    expectXrayOutbound(outbounds[0], want[i]);
    // Comparing whole objects also rejects extra keys. The outer parentheses keep the macro from
    // splitting its arguments at the commas inside the braces.
    EXPECT_EQ(outbounds[1], (json{{"tag", "direct"}, {"protocol", "freedom"}}));
    EXPECT_EQ(outbounds[2], (json{{"tag", "block"}, {"protocol", "blackhole"}}));
    const json& rules = config.at("routing").at("rules");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].at("outboundTag"), "proxy");
    // This single rule covers both networks, so nothing is routed to the direct outbound.
    EXPECT_EQ(rules[0].at("network"), "tcp,udp");
  }
}

TEST(FeedFormatsTest, SingBoxDescribesTheTCPLinksAndNamesTheXHTTPOnes) {
  const auto nodes = sampleNodes();
  const auto want = expectedOf(nodes);
  const renderedFeed rendered = render(Format::kSingBox, entriesOf(nodes));
  std::vector<std::string> xhttpTags;
  for (const expectedNode& node : want) {
    if (node.xhttp) xhttpTags.push_back(node.tag);
  }
  // The omitted tags come in entry order, so for the sample nodes the list starts with "HK-1-NODE
  // xhttp" and has four items.
  EXPECT_EQ(rendered.omitted, xhttpTags);

  const json profile = parseJSON(rendered.body);
  ASSERT_TRUE(profile.is_object());
  EXPECT_TRUE(profile.contains("log"));
  const json& inbounds = profile.at("inbounds");
  ASSERT_EQ(inbounds.size(), 1u);
  EXPECT_EQ(inbounds[0].at("type"), "mixed");
  EXPECT_EQ(inbounds[0].at("listen"), "127.0.0.1");
  EXPECT_EQ(inbounds[0].at("listen_port"), 2080);
  // Must equal the selector's tag below, since a route refers to an outbound by its tag.
  EXPECT_EQ(profile.at("route").at("final"), "proxy");

  const std::vector<std::string> tcpTags = tagsOf(want, false);
  const json& outbounds = profile.at("outbounds");
  // The three extra outbounds are the selector, the urltest and direct, so four TCP links make
  // seven in total. Their positions are fixed: selector at 0, urltest at 1, links from 2 on and
  // direct last.
  ASSERT_EQ(outbounds.size(), tcpTags.size() + 3);
  const json& selector = outbounds[0];
  EXPECT_EQ(selector.at("type"), "selector");
  EXPECT_EQ(selector.at("tag"), "proxy");
  std::vector<std::string> choices = {"auto"};
  choices.insert(choices.end(), tcpTags.begin(), tcpTags.end());
  EXPECT_EQ(selector.at("outbounds"), choices);
  // The default is the first node rather than "auto", although "auto" heads the list of choices.
  EXPECT_EQ(selector.at("default"), tcpTags.front());
  const json& urltest = outbounds[1];
  EXPECT_EQ(urltest.at("type"), "urltest");
  EXPECT_EQ(urltest.at("tag"), "auto");
  // Holds the nodes alone; listing the selector here would make the two groups refer to each
  // other.
  EXPECT_EQ(urltest.at("outbounds"), tcpTags);
  EXPECT_EQ(urltest.at("url"), "https://www.gstatic.com/generate_204");
  EXPECT_EQ(urltest.at("interval"), "10m");
  EXPECT_EQ(outbounds.back(), (json{{"type", "direct"}, {"tag", "direct"}}));

  // Counts outbounds separately from the expected nodes, because skipped XHTTP nodes take no place
  // in the profile. The TCP entry at index 1 of want is outbound 2, and the one at index 3 is
  // outbound 3.
  size_t at = 2;
  for (const expectedNode& node : want) {
    if (node.xhttp) continue;
    SCOPED_TRACE(node.tag);
    const json& outbound = outbounds[at++];
    EXPECT_EQ(outbound.at("type"), "vless");
    EXPECT_EQ(outbound.at("tag"), node.tag);
    EXPECT_EQ(outbound.at("server"), node.host);
    EXPECT_EQ(outbound.at("server_port"), node.port);
    EXPECT_EQ(outbound.at("uuid"), kNodeUUID);
    EXPECT_EQ(outbound.at("flow"), kVision);
    EXPECT_FALSE(outbound.contains("transport"));
    const json& tls = outbound.at("tls");
    EXPECT_EQ(tls.at("enabled"), true);
    EXPECT_EQ(tls.at("server_name"), node.host);
    EXPECT_EQ(tls.at("utls"), (json{{"enabled", true}, {"fingerprint", "chrome"}}));
    // The TCP link names no alpn, so none may be made up for it.
    EXPECT_FALSE(tls.contains("alpn"));
  }
}

// as<T>() without a fallback throws when a key is missing, so the required fields need no separate
// presence check. Keys that must be absent are tested through the node's conversion to bool, which
// is false for an undefined node.
void expectClashProxy(const YAML::Node& proxy, const expectedNode& want) {
  // For the awkward sample name this also proves the quoting: the "- ", ": " and " #" inside it
  // must come back as text, not as YAML syntax.
  EXPECT_EQ(proxy["name"].as<std::string>(), want.tag);
  EXPECT_EQ(proxy["type"].as<std::string>(), "vless");
  EXPECT_EQ(proxy["server"].as<std::string>(), want.host);
  EXPECT_EQ(proxy["port"].as<int>(), want.port);
  EXPECT_EQ(proxy["uuid"].as<std::string>(), kNodeUUID);
  EXPECT_TRUE(proxy["udp"].as<bool>());
  EXPECT_TRUE(proxy["tls"].as<bool>());
  EXPECT_EQ(proxy["servername"].as<std::string>(), want.host);
  EXPECT_EQ(proxy["client-fingerprint"].as<std::string>(), "chrome");
  EXPECT_EQ(proxy["network"].as<std::string>(), want.xhttp ? "xhttp" : "tcp");
  if (want.xhttp) {
    EXPECT_EQ(stringsOf(proxy["alpn"]), kXHTTPALPN);
    EXPECT_FALSE(proxy["flow"]);
    const YAML::Node options = proxy["xhttp-opts"];
    EXPECT_EQ(options["path"].as<std::string>(), want.path);
    EXPECT_EQ(options["host"].as<std::string>(), want.host);
    // "auto" is mihomo's own choice, which a missing mode leaves it.
    if (want.mode == "auto") {
      EXPECT_FALSE(options["mode"]);
    } else {
      EXPECT_EQ(options["mode"].as<std::string>(), want.mode);
    }
  } else {
    EXPECT_EQ(proxy["flow"].as<std::string>(), kVision);
    EXPECT_FALSE(proxy["alpn"]);
    EXPECT_FALSE(proxy["xhttp-opts"]);
  }
}

TEST(FeedFormatsTest, ClashDescribesEveryLinkAndGroupsExactlyThoseProxies) {
  const auto nodes = sampleNodes();
  const auto want = expectedOf(nodes);
  const renderedFeed rendered = render(Format::kClash, entriesOf(nodes));
  EXPECT_TRUE(rendered.omitted.empty());
  const YAML::Node profile = parseYAML(rendered.body);
  // parseYAML returns a null node after a failure, so this stops the test before the lookups below
  // could throw and hide the real cause.
  ASSERT_TRUE(profile.IsMap()) << rendered.body;
  EXPECT_EQ(profile["mixed-port"].as<int>(), 7890);
  // The key has to be written out as false; leaving it to the client's default would make
  // as<bool>() throw.
  EXPECT_FALSE(profile["allow-lan"].as<bool>());
  EXPECT_EQ(profile["mode"].as<std::string>(), "rule");

  const YAML::Node proxies = profile["proxies"];
  ASSERT_TRUE(proxies.IsSequence());
  ASSERT_EQ(proxies.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].tag);
    expectClashProxy(proxies[i], want[i]);
  }

  // Clash takes both transports, so all eight tags are expected, where sing-box has only the four
  // TCP ones.
  const std::vector<std::string> tags = tagsOf(want, true);
  const YAML::Node groups = profile["proxy-groups"];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"].as<std::string>(), "PROXY");
  EXPECT_EQ(groups[0]["type"].as<std::string>(), "select");
  std::vector<std::string> choices = {"AUTO"};
  choices.insert(choices.end(), tags.begin(), tags.end());
  // AUTO comes first among the choices. Comparing the complete list rejects a member that has no
  // proxy as well as a proxy left out of the group.
  EXPECT_EQ(stringsOf(groups[0]["proxies"]), choices);
  EXPECT_EQ(groups[1]["name"].as<std::string>(), "AUTO");
  EXPECT_EQ(groups[1]["type"].as<std::string>(), "url-test");
  EXPECT_EQ(stringsOf(groups[1]["proxies"]), tags);
  EXPECT_EQ(groups[1]["url"].as<std::string>(), "https://www.gstatic.com/generate_204");
  EXPECT_EQ(groups[1]["interval"].as<int>(), 300);
  // The single rule names the select group, so its spelling must match the group's name exactly.
  EXPECT_EQ(stringsOf(profile["rules"]), std::vector<std::string>{"MATCH,PROXY"});
}

// Entries a format cannot say in full are left out of it and named; the plain formats refuse
// only links that do not read.
TEST(FeedFormatsTest, LeavesOutAndNamesWhatAFormatCannotExpress) {
  const testNode hk{"HK", "hk.example.com", "/split", "auto"};
  // Xray's format passes this mode on unchanged, while the Clash format leaves the entry out, so
  // the link separates the two.
  const testNode odd{"ODD", "odd.example.com", "/split", "stream-both"};
  // The entry names differ from the fragments on purpose where it matters: REALITY has the
  // fragment R and ENC has none, yet both are reported under their entry names.
  const std::vector<feedEntry> entries = {
      {"HK", ::havrel::feed::testing::xhttpLinkOf(hk)},
      {"HK", ::havrel::feed::testing::tcpLinkOf(hk)},
      {"BROKEN", "vless://missing-port@broken.example.com?type=tcp#BROKEN"},
      {"WS", "vless://u@ws.example.com:443?encryption=none&type=ws&security=tls#WS"},
      {"REALITY", "vless://u@r.example.com:443?encryption=none&type=tcp&security=reality#R"},
      {"ENC", "vless://u@e.example.com:443?encryption=mlkem768x25519plus&type=tcp&security=tls"},
      {"ODD", ::havrel::feed::testing::xhttpLinkOf(odd)},
  };
  struct Case {
    Format format;
    std::vector<std::string> omitted;
    std::vector<std::string> carried;  // tags, or links for the plain formats
  };
  // An omitted link that can be read is named with its transport, as in "WS ws" and "REALITY tcp";
  // the one without a port cannot, so it is plain "BROKEN". The link list carries all seven
  // unchanged. For the three profile formats, omitted and carried together account for the seven
  // entries, for example six and one for sing-box.
  const Case cases[] = {
      {Format::kLinks,
       {},
       {entries[0].link, entries[1].link, entries[2].link, entries[3].link, entries[4].link,
        entries[5].link, entries[6].link}},
      {Format::kXray,
       {"BROKEN", "WS ws", "REALITY tcp", "ENC tcp"},
       {"HK xhttp", "HK tcp", "ODD xhttp"}},
      {Format::kSingBox,
       {"HK xhttp", "BROKEN", "WS ws", "REALITY tcp", "ENC tcp", "ODD xhttp"},
       {"HK tcp"}},
      {Format::kClash,
       {"BROKEN", "WS ws", "REALITY tcp", "ENC tcp", "ODD xhttp"},
       {"HK xhttp", "HK tcp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(formatName(c.format));
    const renderedFeed rendered = render(c.format, entries);
    EXPECT_EQ(rendered.omitted, c.omitted);
    std::vector<std::string> carried;
    if (c.format == Format::kLinks) {
      carried = linesOf(rendered.body);
      // The base64 format has no case of its own, so its omissions are checked beside those of the
      // link list.
      EXPECT_EQ(render(Format::kBase64, entries).omitted, c.omitted);
    } else if (c.format == Format::kXray) {
      for (const json& config : parseJSON(rendered.body)) carried.push_back(config.at("remarks"));
    } else if (c.format == Format::kSingBox) {
      // The document needs a name here: at() returns a reference into it, and before C++23 a
      // temporary document would be gone before the loop body ran.
      const json profile = parseJSON(rendered.body);
      for (const json& outbound : profile.at("outbounds")) {
        // Skips the selector, the urltest and direct, which are outbounds but carry no link.
        if (outbound.at("type") == "vless") carried.push_back(outbound.at("tag"));
      }
    } else {
      const YAML::Node profile = parseYAML(rendered.body);
      for (const auto& proxy : profile["proxies"]) {
        carried.push_back(proxy["name"].as<std::string>());
      }
    }
    EXPECT_EQ(carried, c.carried);
  }
}

// Names repeat (a node's two links, two agents reporting one name), and a node may be called what
// a group is called; every client picks outbounds by name.
TEST(FeedFormatsTest, TagsStayUniqueWhenNamesRepeat) {
  const std::vector<testNode> nodes = {
      {"DUP", "a.example.com", "/", "auto"},  {"DUP", "b.example.com", "/", "auto"},
      {"DUP", "c.example.com", "/", "auto"},  {"PROXY", "d.example.com", "/", "auto"},
      {"auto", "e.example.com", "/", "auto"},
  };
  const auto entries = entriesOf(nodes);
  // Numbering starts with the second use of a tag and is counted separately for each transport:
  // the second DUP node gives "DUP xhttp 2" and "DUP tcp 2", the third gives 3. The transport
  // suffix also keeps a node called PROXY or auto apart from the group of that name.
  const std::vector<std::string> tags = {"DUP xhttp",   "DUP tcp",   "DUP xhttp 2", "DUP tcp 2",
                                         "DUP xhttp 3", "DUP tcp 3", "PROXY xhttp", "PROXY tcp",
                                         "auto xhttp",  "auto tcp"};

  EXPECT_EQ(xrayRemarks(entries), tags);

  const YAML::Node clash = parseYAML(render(Format::kClash, entries).body);
  std::vector<std::string> names = clashProxyNames(clash);
  EXPECT_EQ(names, tags);
  for (const auto& group : clash["proxy-groups"]) {
    names.push_back(group["name"].as<std::string>());
  }
  // The group names were appended to the proxy names, so a set smaller than the list would reveal
  // a clash between the two kinds as well as within one.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  std::vector<std::string> outboundTags;
  const json singBox = parseJSON(render(Format::kSingBox, entries).body);
  for (const json& outbound : singBox.at("outbounds")) {
    outboundTags.push_back(outbound.at("tag"));
  }
  EXPECT_EQ(std::set<std::string>(outboundTags.begin(), outboundTags.end()).size(),
            outboundTags.size());
  // Five TCP links plus the selector, the urltest and direct. The count guards the uniqueness
  // check above, which an empty list would also pass.
  EXPECT_EQ(outboundTags.size(), 5u + 3u);
}

// Without a node, or with none a format can express, a profile still loads and sends nothing
// out directly.
TEST(FeedFormatsTest, ProfilesWithoutNodesSendNothing) {
  const std::vector<feedEntry> none;
  const std::vector<feedEntry> unreadable = {{"BROKEN", "https://example.com/"}};
  EXPECT_EQ(render(Format::kBase64, none).body, "");
  EXPECT_EQ(render(Format::kLinks, none).body, "");
  // The plain formats pass a link on as it is; only a line break would break the list.
  EXPECT_EQ(render(Format::kLinks, unreadable).body, "https://example.com/\n");
  // The first link would turn into two lines in a list and the second into an empty one, so
  // neither can be carried.
  const std::vector<feedEntry> broken = {{"A", "vless://u@a.example.com:1?x=1\nvless://v@b:2"},
                                         {"B", ""}};
  EXPECT_EQ(render(Format::kLinks, broken).body, "");
  // These are the bare entry names, with no transport added.
  EXPECT_EQ(render(Format::kBase64, broken).omitted, (std::vector<std::string>{"A", "B"}));
  // Iterates over pointers so that both lists go through the same checks without being copied. The
  // trace shows 0 for the empty list and 1 for the unreadable one.
  for (const auto* entries : {&none, &unreadable}) {
    SCOPED_TRACE(entries->size());
    EXPECT_EQ(parseJSON(render(Format::kXray, *entries).body), json::array());

    const json singBox = parseJSON(render(Format::kSingBox, *entries).body);
    // The whole array is compared, so neither a direct outbound nor an empty group may remain.
    // json::array makes the outer braces a list that holds one object.
    EXPECT_EQ(singBox.at("outbounds"), (json::array({{{"type", "block"}, {"tag", "block"}}})));
    // The final route moves from "proxy" to "block", because no selector exists for it to name.
    EXPECT_EQ(singBox.at("route").at("final"), "block");
    EXPECT_EQ(singBox.at("inbounds").size(), 1u);

    const YAML::Node clash = parseYAML(render(Format::kClash, *entries).body);
    // An empty sequence must be written as one: a key with nothing after it reads as null and
    // would fail here, even though its size is also 0.
    EXPECT_TRUE(clash["proxies"].IsSequence());
    EXPECT_EQ(clash["proxies"].size(), 0u);
    EXPECT_TRUE(clash["proxy-groups"].IsSequence());
    EXPECT_EQ(clash["proxy-groups"].size(), 0u);
    // With no PROXY group to refer to, the catch-all rule has to use the built-in REJECT.
    EXPECT_EQ(stringsOf(clash["rules"]), std::vector<std::string>{"MATCH,REJECT"});
    EXPECT_EQ(clash["mixed-port"].as<int>(), 7890);
  }
}

// Every character a name may hold, control characters and YAML's line breaks included, reads
// back from the profile as it went in.
TEST(FeedFormatsTest, ClashKeepsEveryCharacterOfAName) {
  std::string name;
  // Covers the ASCII range from 1 to 127, DEL included; NUL is left out.
  for (int c = 1; c < 0x80; ++c) name += static_cast<char>(c);
  name += "\xc2\x85 \xc2\xa0 \xe2\x80\xa8 \xe2\x80\xa9 \xef\xbb\xbf \xef\xbf\xbf \xf0\x9f\x98\x80";
  // These go in front of the name because YAML gives many characters a meaning only at the start
  // of a scalar. The empty prefix leaves a control character in first place.
  const std::string_view lines[] = {"", "\n", "- x", "a: b", "#c", "'", "\"", "\\", "[x]"};
  for (const std::string_view line : lines) {
    const testNode node{std::string(line) + name, "x.example.com", "/", "packet-up"};
    // PrintToString escapes the control characters, which would otherwise garble the trace.
    SCOPED_TRACE(::testing::PrintToString(node.name));
    const renderedFeed rendered = render(Format::kClash, entriesOf({node}));
    const YAML::Node profile = parseYAML(rendered.body);
    // One node gives two proxies, XHTTP at 0 and TCP at 1; the lookups below depend on both being
    // there.
    ASSERT_EQ(profile["proxies"].size(), 2u) << rendered.body;
    EXPECT_EQ(profile["proxies"][1]["name"].as<std::string>(), node.name + " tcp");
    // Group 1 is AUTO, whose members are proxies alone. A name must read back the same here as in
    // its proxy entry, or the group would refer to a proxy that does not exist.
    EXPECT_EQ(stringsOf(profile["proxy-groups"][1]["proxies"]),
              (std::vector<std::string>{node.name + " xhttp", node.name + " tcp"}));
  }
}

// A name is whatever an agent reported; bytes that are not UTF-8 come out as U+FFFD in the
// documents instead of an exception out of the JSON writer or a YAML file no client reads, and
// names that differ only in such bytes still get tags of their own.
TEST(FeedFormatsTest, NamesThatAreNotUTF8AreReplaced) {
  // The names differ only in the byte \xff or \xfe, neither of which can occur in UTF-8; the three
  // bytes at the end are valid and must survive.
  const std::vector<testNode> nodes = {{"bad\xff name\xe2\x80\xa8", "x.example.com", "/", "auto"},
                                       {"bad\xfe name\xe2\x80\xa8", "y.example.com", "/", "auto"}};
  const auto entries = entriesOf(nodes);
  const std::string shown = "bad\xef\xbf\xbd name\xe2\x80\xa8";
  // Both names become the same text after the replacement, so uniqueness has to be settled on the
  // replaced text: the second node gets "xhttp 2" and "tcp 2".
  const std::vector<std::string> tags = {shown + " xhttp", shown + " tcp", shown + " xhttp 2",
                                         shown + " tcp 2"};

  EXPECT_EQ(xrayRemarks(entries), tags);
  const YAML::Node clash = parseYAML(render(Format::kClash, entries).body);
  std::vector<std::string> names = clashProxyNames(clash);
  EXPECT_EQ(names, tags);
  // Omitted entries are reported without numbering, so the same text appears twice here, while the
  // carried tags above are kept distinct.
  EXPECT_EQ(render(Format::kSingBox, entries).omitted,
            (std::vector<std::string>{shown + " xhttp", shown + " xhttp"}));
  // The replacement concerns names shown in documents; the link list still carries the links byte
  // for byte.
  EXPECT_EQ(linesOf(render(Format::kLinks, entries).body), linksOf(entries));
}

}  // namespace
}  // namespace havrel::feed
