// The proxy node list: one record per node host with the caller's proxy UUID and two ready-made
// VLESS links. The hosts come from XRAY_PROXY_NODES, from the agents that report to the registry,
// or, failing both, from the public URL; the settings are read from the environment on every
// request, so a change takes effect on the next one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "feed/formats.h"
#include "store/store.h"
#include "web/context.h"
#include "web/json.h"

namespace havrel::agent {
class StatusReader;
}

namespace havrel::api {

inline constexpr int64_t defaultXHTTPPort = 443;
inline constexpr int64_t defaultTCPPort = 1443;

// One element of the node list.
struct vlessNode {
  std::string Name;
  std::string Address;
  int64_t Port = 0;
  std::vector<std::string> Users;
  std::string Transport;
  std::string Path;
  std::string Mode;
  std::string Security;
  std::string Flow;
  std::string ServerName;
  int64_t XHTTPPort = 0;
  int64_t TCPPort = 0;
  std::string URISchemeXHTTP;
  std::string URISchemeTCP;
  static constexpr auto jsonMembers() {
    return std::tuple{web::member("name", &vlessNode::Name),
                      web::member("address", &vlessNode::Address),
                      web::memberOmitEmpty("port", &vlessNode::Port),
                      web::memberOmitEmpty("users", &vlessNode::Users),
                      web::memberOmitEmpty("transport", &vlessNode::Transport),
                      web::memberOmitEmpty("path", &vlessNode::Path),
                      web::memberOmitEmpty("mode", &vlessNode::Mode),
                      web::memberOmitEmpty("security", &vlessNode::Security),
                      web::memberOmitEmpty("flow", &vlessNode::Flow),
                      web::memberOmitEmpty("server_name", &vlessNode::ServerName),
                      web::memberOmitEmpty("xhttp_port", &vlessNode::XHTTPPort),
                      web::memberOmitEmpty("tcp_port", &vlessNode::TCPPort),
                      web::memberOmitEmpty("uri_scheme_xhttp", &vlessNode::URISchemeXHTTP),
                      web::memberOmitEmpty("uri_scheme_tcp", &vlessNode::URISchemeTCP)};
  }
};

// The trimmed value of environment variable `key`, or `fallback` when that is empty.
std::string envOrDefault(std::string_view key, std::string_view fallback);
// The trimmed value of `key` as a decimal integer (optional sign) when it is greater than 0, else
// `fallback`.
int64_t envIntOrDefault(std::string_view key, int64_t fallback);

// The host a node entry names: the host name of a URL ("https://a.example:8443/x" gives
// a.example), else the text before the first "/" and the first ":" once a leading "https://" or
// "http://" is dropped. An IPv6 address, bare or in brackets (with or without a port), is kept
// whole without brackets. Trimmed; "" for blank input.
std::string normalizeHost(std::string_view raw);

// The hosts of the agents the reader lists (normalised, blank ones skipped, repeats kept) and the
// display names they report, a later one overriding an earlier one. Nothing without a reader.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> registeredNodeMetadata(
    agent::StatusReader* reader);

// The node hosts in order, each once: XRAY_PROXY_NODES (split at commas, semicolons and white
// space), then `extraHosts`, then `publicURL` when the list is still empty.
std::vector<std::string> parseProxyNodeHosts(std::string_view publicURL,
                                             const std::vector<std::string>& extraHosts);

// HK-1-NODE for hk-1.example.com, EDGE-A-NODE for edge_a.
std::string nodeNameForHost(std::string_view host);
// The display name recorded for `host`, else nodeNameForHost(host).
std::string resolveNodeName(std::string_view host, const std::map<std::string, std::string>& names);

// Fills the ${KEY} placeholders of the trimmed `templ` with `values` given as plain text; each
// value is percent-encoded for the part of the link it lands in: the user part and the host
// (an IPv6 address in brackets) keep only unreserved characters, the query and the fragment are
// query-escaped (a space becomes +). Placeholders without a value stay; an empty template gives "".
std::string renderVLESSURIScheme(std::string_view templ,
                                 const std::map<std::string, std::string>& values);

// Whether a user may have the node list: only an active user whose proxy UUID has not expired.
enum class nodeAccess { kAllowed, kPaused, kExpired };

// The UUID the nodes know `user` by: its proxy UUID trimmed, else its ID.
std::string proxyUUIDOf(const store::User& user);

// The node list with the proxy UUID left open (api/nodes.cc).
struct nodeListTemplate;
// The links of `list` for `proxyUUID` with their node's name, in the order of
// handler::buildNodeLinks.
std::vector<feed::feedEntry> nodeLinksOf(const nodeListTemplate& list, std::string_view proxyUUID);

// A failure while building the node list: one line "PANIC in listAgentNodes: <what>" on standard
// output, as operators grep for it, and 500 "internal_error".
void reportNodeListFailure(web::Context& c, std::string_view what);

}  // namespace havrel::api
