// The Xray and sing-box writers. Members a link leaves unset (no fingerprint, no alpn) are left
// out rather than written empty, so each client applies its own default, as it would for the link.
#include <nlohmann/json.hpp>

#include "feed/profiles.h"

namespace havrel::feed {
namespace {

using nlohmann::ordered_json;

// The "auto" group of singBoxProfile requests this through each node to compare delays.
constexpr std::string_view kURLTestURL = "https://www.gstatic.com/generate_204";

// An empty value adds no key. vlessLink::param also returns empty for a missing parameter, so a
// link with "sni=" and one without sni give the same document.
void setIfPresent(ordered_json& object, const char* key, std::string_view value) {
  if (!value.empty()) object[key] = std::string(value);
}

// Link parts are percent-decoded and can hold any bytes. The replace handler is needed because
// nlohmann's default one throws on invalid UTF-8.
std::string dumpJSON(const ordered_json& document) {
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// The tag "proxy" set here is the one the routing rule in xrayConfig names, so the two must change
// together. Each link becomes one server with one user, though Xray wants both as lists.
ordered_json xrayOutbound(const profileNode& node) {
  const vlessLink& link = node.link;
  ordered_json user = {{"id", link.uuid}, {"encryption", "none"}};
  // Vision runs on raw TCP only; Xray refuses it over XHTTP.
  if (!node.xhttp) setIfPresent(user, "flow", link.param("flow"));
  ordered_json server = {{"address", link.host}, {"port", link.port}};
  server["users"] = ordered_json::array({user});
  ordered_json settings;
  settings["vnext"] = ordered_json::array({server});

  // Starts as an object because a default ordered_json is null: a link with none of these
  // parameters then gives {} and not null. The XHTTP settings below do the same.
  ordered_json tls = ordered_json::object();
  setIfPresent(tls, "serverName", link.param("sni"));
  setIfPresent(tls, "fingerprint", link.param("fp"));
  if (auto alpn = link.paramList("alpn"); !alpn.empty()) tls["alpn"] = std::move(alpn);
  ordered_json stream = {{"network", node.xhttp ? "xhttp" : "tcp"}, {"security", "tls"}};
  stream["tlsSettings"] = std::move(tls);
  if (node.xhttp) {
    ordered_json xhttp = ordered_json::object();
    setIfPresent(xhttp, "host", link.param("host"));
    setIfPresent(xhttp, "path", link.param("path"));
    setIfPresent(xhttp, "mode", link.param("mode"));
    stream["xhttpSettings"] = std::move(xhttp);
  }
  ordered_json outbound = {{"tag", "proxy"}, {"protocol", "vless"}};
  outbound["settings"] = std::move(settings);
  outbound["streamSettings"] = std::move(stream);
  return outbound;
}

// A whole client configuration for one node, as xrayProfiles serves a list of configurations
// rather than one with many outbounds. The local ports can therefore be the same in each.
ordered_json xrayConfig(const profileNode& node) {
  ordered_json config;
  config["remarks"] = node.tag;
  config["log"] = {{"loglevel", "warning"}};
  ordered_json socks = {
      {"tag", "socks"}, {"listen", "127.0.0.1"}, {"port", 10808}, {"protocol", "socks"}};
  socks["settings"] = {{"auth", "noauth"}, {"udp", true}};
  ordered_json http = {
      {"tag", "http"}, {"listen", "127.0.0.1"}, {"port", 10809}, {"protocol", "http"}};
  config["inbounds"] = ordered_json::array({std::move(socks), std::move(http)});
  // Xray sends traffic that no rule matches to the first outbound, so the node's own must stay
  // ahead of "direct".
  config["outbounds"] = ordered_json::array({xrayOutbound(node),
                                             {{"tag", "direct"}, {"protocol", "freedom"}},
                                             {{"tag", "block"}, {"protocol", "blackhole"}}});
  // Matches both networks, so everything from the two inbounds goes to the node and nothing is
  // routed to "direct" or "block".
  ordered_json rule = {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}};
  config["routing"] = {{"domainStrategy", "AsIs"}};
  config["routing"]["rules"] = ordered_json::array({std::move(rule)});
  return config;
}

// Writes no transport, which sing-box reads as raw TCP, and does not look at node.xhttp. The
// caller must therefore pass TCP nodes only; an XHTTP one would come out as a TCP server.
ordered_json singBoxOutbound(const profileNode& node) {
  const vlessLink& link = node.link;
  ordered_json outbound = {{"type", "vless"},
                           {"tag", node.tag},
                           {"server", link.host},
                           {"server_port", link.port},
                           {"uuid", link.uuid}};
  setIfPresent(outbound, "flow", link.param("flow"));
  ordered_json tls = {{"enabled", true}};
  setIfPresent(tls, "server_name", link.param("sni"));
  // The fingerprint takes effect only with "enabled" beside it, so the whole utls object depends
  // on the link having one.
  if (const std::string_view fp = link.param("fp"); !fp.empty()) {
    tls["utls"] = {{"enabled", true}, {"fingerprint", std::string(fp)}};
  }
  if (auto alpn = link.paramList("alpn"); !alpn.empty()) tls["alpn"] = std::move(alpn);
  outbound["tls"] = std::move(tls);
  return outbound;
}

}  // namespace

// Starting from array() makes an empty node list "[]" and not "null".
std::string xrayProfiles(std::span<const profileNode> nodes) {
  ordered_json configs = ordered_json::array();
  for (const profileNode& node : nodes) configs.push_back(xrayConfig(node));
  return dumpJSON(configs);
}

// Traffic goes from the mixed inbound to route.final, which names the selector "proxy"; that
// offers "auto" and every node by tag. The groups refer to nodes by tag alone, so the tags must be
// unique and equal to those singBoxOutbound writes.
std::string singBoxProfile(std::span<const profileNode> nodes) {
  ordered_json profile;
  profile["log"] = {{"level", "warn"}, {"timestamp", true}};
  profile["inbounds"] = ordered_json::array(
      {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}});
  ordered_json outbounds = ordered_json::array();
  // Without nodes the groups would have no members, so the profile holds a single block outbound
  // and all traffic ends there.
  std::string final = "block";
  if (nodes.empty()) {
    outbounds.push_back({{"type", "block"}, {"tag", "block"}});
  } else {
    ordered_json tags = ordered_json::array();
    for (const profileNode& node : nodes) tags.push_back(node.tag);
    ordered_json choices = ordered_json::array({"auto"});
    // Must come before the tags are moved into the "auto" group below. Nodes "A tcp" and "B tcp"
    // give the choices "auto", "A tcp", "B tcp", with "A tcp" chosen at first.
    choices.insert(choices.end(), tags.begin(), tags.end());
    outbounds.push_back({{"type", "selector"},
                         {"tag", "proxy"},
                         {"outbounds", std::move(choices)},
                         {"default", nodes.front().tag}});
    outbounds.push_back({{"type", "urltest"},
                         {"tag", "auto"},
                         {"outbounds", std::move(tags)},
                         {"url", std::string(kURLTestURL)},
                         {"interval", "10m"}});
    for (const profileNode& node : nodes) outbounds.push_back(singBoxOutbound(node));
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    final = "proxy";
  }
  profile["outbounds"] = std::move(outbounds);
  // There are no rules, so this one outbound takes all traffic.
  profile["route"] = {{"final", final}};
  return dumpJSON(profile);
}

}  // namespace havrel::feed
