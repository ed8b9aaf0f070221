// Node-list links for the feed tests: each node's two links are written the way the node list
// writes them from its templates, so a test can hold any output against the values they were
// made of.
#pragma once

#include <string>
#include <vector>

#include "feed/formats.h"
#include "web/url.h"

namespace havrel::feed::testing {

inline constexpr std::string_view kNodeUUID = "3f1c9a52-8d7e-4b1a-9c2f-6a0e5d4b7c81";

struct testNode {
  std::string name;
  std::string host;
  std::string path;
  std::string mode;
};

inline std::string linkHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : web::queryEscape(host);
}

inline std::string xhttpLinkOf(const testNode& node) {
  const std::string host = web::queryEscape(node.host);
  return "vless://" + std::string(kNodeUUID) + "@" + linkHost(node.host) +
         ":443?encryption=none&type=xhttp&security=tls&host=" + host +
         "&path=" + web::queryEscape(node.path) + "&mode=" + web::queryEscape(node.mode) +
         "&sni=" + host + "&fp=chrome&alpn=h2%2Chttp%2F1.1%2Ch3#" + web::queryEscape(node.name);
}

inline std::string tcpLinkOf(const testNode& node) {
  return "vless://" + std::string(kNodeUUID) + "@" + linkHost(node.host) +
         ":1443?encryption=none&type=tcp&security=tls&sni=" + web::queryEscape(node.host) +
         "&fp=chrome&flow=xtls-rprx-vision#" + web::queryEscape(node.name);
}

// A node name an agent may report: YAML and JSON syntax (a leading "- ", ": ", " #", quotes, a
// backslash, braces), non-ASCII, a tab and a control character.
inline const std::string kAwkwardName = "- Zoë \"A\": b # c \\ {東京} &x\t\x07!";

// Several nodes: one on an IPv6 address, one with the awkward name and a path with a space, and
// each XHTTP mode mihomo knows plus "auto".
inline std::vector<testNode> sampleNodes() {
  return {
      {"HK-1-NODE", "hk-1.example.com", "/split", "auto"},
      {kAwkwardName, "jp-2.example.net", "/my path/ü", "packet-up"},
      {"V6-NODE", "2001:db8::7", "/split", "stream-one"},
      {"DE-4-NODE", "de-4.example.org", "/s", "stream-up"},
  };
}

// The entries of `nodes` in node-list order: each node's XHTTP link, then its TCP link.
inline std::vector<feedEntry> entriesOf(const std::vector<testNode>& nodes) {
  std::vector<feedEntry> entries;
  for (const testNode& node : nodes) {
    entries.push_back({node.name, xhttpLinkOf(node)});
    entries.push_back({node.name, tcpLinkOf(node)});
  }
  return entries;
}

}  // namespace havrel::feed::testing
