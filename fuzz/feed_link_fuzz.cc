// Subscription feeds from any links and names: a link that parses reads back part by part after
// being written again; every format renders without an error; the plain formats carry exactly the
// links that stay on one line, one a line; the JSON documents parse, keep every tag unique and
// group only the outbounds they hold; the YAML profile stays one scalar a line whatever the names
// hold; and the User-Agent rule ignores case.
//
// Input: the first line is a User-Agent; every other line is an entry, its name and link split
// at the first 0x1f byte (a line without one is both). A document member
// the writers always set is read with at(), so a missing one stops the run too.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "feed/formats.h"
#include "feed/vless_link.h"
#include "fuzz/check.h"
#include "web/url.h"

namespace {

using havrel::fuzz::printable;
namespace feed = havrel::feed;
using nlohmann::json;

// Escapes every byte but the unreserved ones, a space included, as the user and host of a link
// need (no "+" for a space there).
std::string escapeAll(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool isIPv6(const std::string& text) {
  unsigned char buf[16];
  return text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string rewritten(const feed::vlessLink& link) {
  std::string out = "vless://" + escapeAll(link.uuid) + "@";
  out += isIPv6(link.host) ? "[" + link.host + "]" : escapeAll(link.host);
  out += ":" + std::to_string(link.port) + "?";
  for (const auto& [key, value] : link.params) {
    out += havrel::web::queryEscape(key) + "=" + havrel::web::queryEscape(value) + "&";
  }
  return out + "#" + havrel::web::queryEscape(link.tag);
}

void checkLink(std::string_view raw, const feed::vlessLink& link) {
  const std::string detail = "link: " + printable(raw);
  FUZZ_CHECK(!link.uuid.empty() && !link.host.empty() && link.port != 0, detail);
  FUZZ_CHECK(link.host.find_first_of("[]") == std::string::npos, detail);
  if (link.host.find(':') != std::string::npos) FUZZ_CHECK(isIPv6(link.host), detail);
  const auto again = feed::parseVLESSLink(rewritten(link));
  FUZZ_CHECK(again.has_value(), detail + "\nrewritten: " + printable(rewritten(link)));
  FUZZ_CHECK(again->uuid == link.uuid && again->host == link.host && again->port == link.port &&
                 again->params == link.params && again->tag == link.tag,
             detail);
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    FUZZ_CHECK(end != std::string_view::npos, "a line without its line break");
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The server, port and user a document's outbound names.
struct outboundFacts {
  std::string host;
  std::string uuid;
  int64_t port = 0;
};

// Each outbound describes one of the parsed links, in their order. Text that is not UTF-8 comes
// out replaced, so it is not compared.
void checkDescribed(const std::vector<outboundFacts>& found,
                    const std::vector<feed::vlessLink>& links, const std::string& body) {
  const auto same = [](const std::string& written, const std::string& raw) {
    return !havrel::core::isValidUTF8(raw) || written == raw;
  };
  size_t next = 0;
  for (const outboundFacts& facts : found) {
    while (next < links.size() &&
           !(facts.port == links[next].port && same(facts.host, links[next].host) &&
             same(facts.uuid, links[next].uuid))) {
      ++next;
    }
    FUZZ_CHECK(next < links.size(), "an outbound no link says: " + printable(body, 2000));
    ++next;
  }
}

json parsedJSON(const std::string& body) {
  json document = json::parse(body, nullptr, false);
  FUZZ_CHECK(!document.is_discarded(), "JSON that does not parse: " + printable(body, 2000));
  return document;
}

void checkXray(const std::string& body, size_t carried, const std::vector<feed::vlessLink>& links) {
  const json configs = parsedJSON(body);
  FUZZ_CHECK(configs.is_array() && configs.size() == carried, printable(body, 2000));
  std::set<std::string> remarks;
  std::vector<outboundFacts> found;
  for (const json& config : configs) {
    FUZZ_CHECK(remarks.insert(config.at("remarks").get<std::string>()).second, "repeated remarks");
    const json& outbound = config.at("outbounds").at(0);
    FUZZ_CHECK(outbound.at("tag") == "proxy", printable(body, 2000));
    const json& server = outbound.at("settings").at("vnext").at(0);
    found.push_back({server.at("address").get<std::string>(),
                     server.at("users").at(0).at("id").get<std::string>(),
                     server.at("port").get<int64_t>()});
  }
  checkDescribed(found, links, body);
}

void checkSingBox(const std::string& body, size_t carried,
                  const std::vector<feed::vlessLink>& links) {
  const json profile = parsedJSON(body);
  std::set<std::string> tags;
  std::vector<std::string> nodes;
  std::vector<outboundFacts> found;
  for (const json& outbound : profile.at("outbounds")) {
    const std::string tag = outbound.at("tag").get<std::string>();
    FUZZ_CHECK(tags.insert(tag).second, "repeated tag: " + printable(tag));
    if (outbound.at("type") == "vless") {
      nodes.push_back(tag);
      FUZZ_CHECK(!outbound.contains("transport"), printable(body, 2000));
      found.push_back({outbound.at("server").get<std::string>(),
                       outbound.at("uuid").get<std::string>(),
                       outbound.at("server_port").get<int64_t>()});
    }
  }
  FUZZ_CHECK(nodes.size() == carried, printable(body, 2000));
  checkDescribed(found, links, body);
  if (nodes.empty()) {
    FUZZ_CHECK(profile.at("route").at("final") == "block" && profile.at("outbounds").size() == 1,
               printable(body, 2000));
    return;
  }
  std::vector<std::string> choices = {"auto"};
  choices.insert(choices.end(), nodes.begin(), nodes.end());
  FUZZ_CHECK(profile.at("outbounds").at(0).at("outbounds") == choices, printable(body, 2000));
  FUZZ_CHECK(profile.at("outbounds").at(1).at("outbounds") == nodes, printable(body, 2000));
  FUZZ_CHECK(profile.at("route").at("final") == "proxy", printable(body, 2000));
}

// Without a YAML reader here: every scalar that carries outside text is double-quoted on its own
// line, so a line holds no control character, an even number of unescaped quotes, and the list
// items that start a proxy or a group are exactly those the profile has.
void checkClash(const std::string& body, size_t carried) {
  const std::string detail = printable(body, 2000);
  FUZZ_CHECK(havrel::core::isValidUTF8(body), detail);
  FUZZ_CHECK(body.find("\xc2\x85") == std::string::npos, detail);
  FUZZ_CHECK(body.find("\xe2\x80\xa8") == std::string::npos, detail);
  FUZZ_CHECK(body.find("\xe2\x80\xa9") == std::string::npos, detail);
  size_t items = 0;
  for (const std::string_view line : linesOf(body)) {
    size_t quotes = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      FUZZ_CHECK(c >= 0x20 && c != 0x7f, detail);
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        ++quotes;
      }
    }
    FUZZ_CHECK(quotes % 2 == 0, "line: " + printable(line));
    if (line.starts_with("  - name: ")) ++items;
  }
  FUZZ_CHECK(items == (carried == 0 ? 0 : carried + 2), detail);
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lines = havrel::fuzz::split(input, '\n');

  const std::string_view userAgent = lines[0];
  const feed::Format picked = feed::formatForUserAgent(userAgent);
  FUZZ_CHECK(feed::formatForUserAgent(asciiUpper(userAgent)) == picked, printable(userAgent));
  if (const auto named = feed::formatNamed(userAgent)) {
    FUZZ_CHECK(feed::formatName(*named) == userAgent, printable(userAgent));
  }

  std::vector<feed::feedEntry> entries;
  std::vector<std::string> readable;
  std::vector<std::string> plain;  // what the plain formats carry: every link on one line
  std::vector<feed::vlessLink> parsed;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t cut = lines[i].find('\x1f');
    feed::feedEntry entry;
    entry.name = std::string(lines[i].substr(0, cut));
    entry.link = std::string(cut == std::string_view::npos ? lines[i] : lines[i].substr(cut + 1));
    if (const auto link = feed::parseVLESSLink(entry.link)) {
      checkLink(entry.link, *link);
      readable.push_back(entry.link);
      parsed.push_back(*link);
    }
    if (!entry.link.empty() && entry.link.find_first_of("\r\n") == std::string::npos) {
      plain.push_back(entry.link);
    }
    entries.push_back(std::move(entry));
  }

  for (const std::string_view name : feed::kFormatNames) {
    const feed::Format format = *feed::formatNamed(name);
    const auto rendered = feed::renderFeed(format, entries);
    FUZZ_CHECK(rendered.has_value(), std::string(name) + ": " + rendered.error().message());
    FUZZ_CHECK(rendered->omitted.size() <= entries.size(), std::string(name));
    const size_t carried = entries.size() - rendered->omitted.size();
    switch (format) {
      case feed::Format::kLinks: {
        const auto bodyLines = linesOf(rendered->body);
        FUZZ_CHECK(std::vector<std::string>(bodyLines.begin(), bodyLines.end()) == plain,
                   printable(rendered->body, 2000));
        break;
      }
      case feed::Format::kBase64:
        FUZZ_CHECK(carried == plain.size() && rendered->body.size() % 4 == 0,
                   printable(rendered->body, 2000));
        break;
      case feed::Format::kXray:
        checkXray(rendered->body, carried, parsed);
        break;
      case feed::Format::kSingBox:
        checkSingBox(rendered->body, carried, parsed);
        break;
      case feed::Format::kClash:
        checkClash(rendered->body, carried);
        break;
    }
  }
  return 0;
}
