// Node hosts and VLESS links from what operators configure and agents report: a normalised host is
// trimmed, holds no "/" and no ":" unless it is an IPv6 address, and normalises to itself; the
// host list has no blanks or repeats; and a link built from any values holds only URI characters
// and reads back, part by part, as exactly those values.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "api/nodes.h"
#include "core/text.h"
#include "fuzz/check.h"
#include "web/url.h"
#include "xrayconfig/xrayconfig.h"

namespace {

using havrel::fuzz::printable;
namespace api = havrel::api;

bool isIPv6(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

void checkHost(std::string_view raw) {
  const std::string host = api::normalizeHost(raw);
  const std::string detail = "raw: " + printable(raw) + "\nhost: " + printable(host);
  FUZZ_CHECK(havrel::core::trimSpace(host) == host, detail);
  FUZZ_CHECK(host.find('/') == std::string::npos, detail);
  if (host.find(':') != std::string::npos) FUZZ_CHECK(isIPv6(host), detail);
  FUZZ_CHECK(api::normalizeHost(host) == host, detail);
}

bool isURIByte(char c) {
  const auto ch = static_cast<unsigned char>(c);
  if (std::isalnum(ch)) return true;
  return std::string_view("-._~%:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string decoded(std::string_view text, bool plusIsSpace, const std::string& detail) {
  const auto out = havrel::web::percentDecode(text, plusIsSpace);
  FUZZ_CHECK(out.has_value(), detail);
  return *out;
}

void checkLink(const std::string& link, const std::map<std::string, std::string>& values,
               bool xhttp) {
  const std::string detail = "link: " + printable(link, 2000);
  for (const char c : link) FUZZ_CHECK(isURIByte(c), detail);
  std::string_view rest = link;
  FUZZ_CHECK(rest.starts_with("vless://"), detail);
  rest.remove_prefix(8);
  const size_t at = rest.find('@');
  const size_t query = rest.find('?');
  const size_t fragment = rest.find('#');
  FUZZ_CHECK(at < query && query < fragment && fragment != std::string_view::npos, detail);
  FUZZ_CHECK(rest.find('#', fragment + 1) == std::string_view::npos, detail);
  FUZZ_CHECK(decoded(rest.substr(0, at), false, detail) == values.at("UUID"), detail);

  const std::string& host = values.at("DOMAIN");
  const std::string_view hostPort = rest.substr(at + 1, query - at - 1);
  const std::string port = xhttp ? ":443" : ":1443";
  FUZZ_CHECK(hostPort.ends_with(port), detail);
  const std::string_view hostPart = hostPort.substr(0, hostPort.size() - port.size());
  if (isIPv6(host)) {
    FUZZ_CHECK(hostPart == "[" + host + "]", detail);
  } else {
    FUZZ_CHECK(decoded(hostPart, false, detail) == host, detail);
  }

  std::map<std::string, std::string> params;
  for (auto& [k, v] : havrel::web::parseQuery(rest.substr(query + 1, fragment - query - 1))) {
    params.emplace(k, v);
  }
  FUZZ_CHECK(params["sni"] == host, detail);
  if (xhttp) {
    FUZZ_CHECK(params["host"] == host, detail);
    FUZZ_CHECK(params["path"] == values.at("PATH"), detail);
    FUZZ_CHECK(params["mode"] == values.at("MODE"), detail);
  }
  FUZZ_CHECK(decoded(rest.substr(fragment + 1), true, detail) == values.at("TAG"), detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto fields = havrel::fuzz::split(input, '\x1f');
  for (const auto field : fields) checkHost(field);

  // The host list, with the first field as XRAY_PROXY_NODES (up to a NUL, as the environment
  // holds it).
  const std::string nodes(fields[0].substr(0, fields[0].find('\0')));
  ::setenv("XRAY_PROXY_NODES", nodes.c_str(), 1);
  const std::string publicURL(fields.size() > 1 ? fields[1] : "");
  const std::vector<std::string> extra(fields.begin() + std::min<size_t>(2, fields.size()),
                                       fields.end());
  const auto hosts = api::parseProxyNodeHosts(publicURL, {extra.begin(), extra.end()});
  std::set<std::string> seen;
  for (const auto& host : hosts) {
    const std::string detail = "input: " + printable(input) + "\nhost: " + printable(host);
    FUZZ_CHECK(!host.empty(), detail);
    FUZZ_CHECK(seen.insert(host).second, detail);
    FUZZ_CHECK(api::normalizeHost(host) == host, detail);
  }

  // Links from any values: the host as the list gives it, the rest as raw as they come.
  const auto field = [&](size_t i) { return std::string(i < fields.size() ? fields[i] : ""); };
  const std::string host = hosts.empty() ? "node.example" : hosts.front();
  std::map<std::string, std::string> values = {
      {"UUID", field(1)}, {"DOMAIN", host},   {"SNI", host},
      {"FP", "chrome"},   {"PATH", field(2)}, {"MODE", field(3)},
      {"TAG", field(4)},  {"NODE", host},     {"FLOW", "xtls-rprx-vision"}};
  checkLink(api::renderVLESSURIScheme(havrel::xrayconfig::VLESSXHTTPScheme(), values), values,
            true);
  checkLink(api::renderVLESSURIScheme(havrel::xrayconfig::VLESSTCPScheme(), values), values, false);
  return 0;
}
