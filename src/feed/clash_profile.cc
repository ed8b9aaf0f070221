// The Clash Meta (mihomo) writer. The server carries no YAML library, and the document's shape is
// fixed, so it is written line by line; every text that comes from a link or a name goes out as a
// double-quoted scalar with escapes (quoteYAML), which no name can break out of: `a: b # c`,
// `- x`, quotes, backslashes, line breaks and other control characters all stay inside it.
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "feed/profiles.h"

namespace havrel::feed {
namespace {

constexpr std::string_view kClashTestURL = "https://www.gstatic.com/generate_204";

// The code point that starts at `text[i]` of valid UTF-8, and how many bytes it takes.
std::pair<char32_t, size_t> decodeUTF8(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) {
    return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  }
  return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 |
              char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F),
          4};
}

// YAML allows only printable characters in a document, and YAML 1.1 readers take U+2028 and
// U+2029 for line breaks: those, every control character and the byte order mark are written
// as escapes; invalid UTF-8 becomes U+FFFD.
bool needsYAMLEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF;
}

std::string quoteYAML(std::string_view raw) {
  std::string text;
  core::appendValidUTF8(text, raw);
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto [c, length] = decodeUTF8(text, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (needsYAMLEscape(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string flowList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoteYAML(items[i]);
  }
  return out + "]";
}

// `key: "value"` at `indent`, left out when the link does not set the value.
void quotedLine(std::string& out, std::string_view indent, std::string_view key,
                std::string_view value) {
  if (value.empty()) return;
  out.append(indent).append(key).append(": ").append(quoteYAML(value)).append("\n");
}

void writeProxy(std::string& out, const profileNode& node) {
  const vlessLink& link = node.link;
  out += "  - name: " + quoteYAML(node.tag) + "\n";
  out += "    type: vless\n";
  out += "    server: " + quoteYAML(link.host) + "\n";
  out += "    port: " + std::to_string(link.port) + "\n";
  out += "    uuid: " + quoteYAML(link.uuid) + "\n";
  out += "    udp: true\n";
  out += "    tls: true\n";
  quotedLine(out, "    ", "servername", link.param("sni"));
  quotedLine(out, "    ", "client-fingerprint", link.param("fp"));
  if (const auto alpn = link.paramList("alpn"); !alpn.empty()) {
    out += "    alpn: " + flowList(alpn) + "\n";
  }
  if (!node.xhttp) {
    quotedLine(out, "    ", "flow", link.param("flow"));
    out += "    network: tcp\n";
    return;
  }
  std::string options;
  quotedLine(options, "      ", "path", link.param("path"));
  quotedLine(options, "      ", "host", link.param("host"));
  // Without a mode mihomo picks one, which is what "auto" asks for.
  if (const std::string_view mode = link.param("mode"); mode != "auto") {
    quotedLine(options, "      ", "mode", mode);
  }
  out += "    network: xhttp\n";
  out += options.empty() ? "    xhttp-opts: {}\n" : "    xhttp-opts:\n" + options;
}

}  // namespace

std::string clashProfile(std::span<const profileNode> nodes) {
  std::string out = "mixed-port: 7890\nallow-lan: false\nmode: rule\n";
  if (nodes.empty()) {
    out += "proxies: []\nproxy-groups: []\nrules:\n  - \"MATCH,REJECT\"\n";
    return out;
  }
  out += "proxies:\n";
  for (const profileNode& node : nodes) writeProxy(out, node);
  std::string members;
  for (const profileNode& node : nodes) members += "      - " + quoteYAML(node.tag) + "\n";
  out += "proxy-groups:\n";
  out += "  - name: \"PROXY\"\n    type: select\n    proxies:\n      - \"AUTO\"\n" + members;
  out += "  - name: \"AUTO\"\n    type: url-test\n    proxies:\n" + members;
  out += "    url: " + quoteYAML(kClashTestURL) + "\n    interval: 300\n";
  out += "rules:\n  - \"MATCH,PROXY\"\n";
  return out;
}

}  // namespace havrel::feed
