#include "feed/formats.h"

#include <nlohmann/json.hpp>
#include <set>

#include "core/text.h"
#include "crypto/base64.h"
#include "feed/profiles.h"
#include "feed/vless_link.h"

namespace havrel::feed {
namespace {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The transport a link names; a share link without `type` means raw TCP.
std::string_view transportOf(const vlessLink& link) {
  const std::string_view type = link.param("type");
  return type.empty() ? "tcp" : type;
}

// Whether `format` can say everything `link` says. Xray, sing-box and mihomo all read VLESS with
// TLS; what they differ in is the transport, and for mihomo the XHTTP mode (without one, or with
// "auto", mihomo picks its own, as Xray does for "auto").
bool canExpress(Format format, const vlessLink& link) {
  const std::string_view encryption = link.param("encryption");
  if ((!encryption.empty() && encryption != "none") || link.param("security") != "tls") {
    return false;
  }
  const std::string_view transport = transportOf(link);
  if (transport == "tcp") return true;
  if (transport != "xhttp") return false;
  if (format == Format::kSingBox) return false;
  if (format == Format::kClash) {
    const std::string_view mode = link.param("mode");
    return mode.empty() || mode == "auto" || mode == "stream-one" || mode == "stream-up" ||
           mode == "packet-up";
  }
  return true;
}

// A node's two links share its name, and two nodes may be given one name, while every client
// picks outbounds by name: an entry is tagged "<name> <transport>", and when that is taken by an
// earlier entry, "<name> <transport> 2", " 3" and so on. A tag so always holds a space, which
// the fixed names of the documents ("proxy", "auto", "direct", "block", "PROXY", "AUTO") do not.
std::string uniqueTag(const std::string& label, std::set<std::string>& used) {
  std::string tag = label;
  for (int n = 2; used.contains(tag); ++n) tag = label + " " + std::to_string(n);
  used.insert(tag);
  return tag;
}

// Names are compared and written as the documents show them: with invalid UTF-8 replaced, so
// that two names differing only in bytes that are not text cannot end up as one tag.
std::string shownName(std::string_view name) {
  std::string out;
  core::appendValidUTF8(out, name);
  return out;
}

}  // namespace

std::optional<Format> formatNamed(std::string_view name) {
  for (size_t i = 0; i < kFormatNames.size(); ++i) {
    if (kFormatNames[i] == name) return static_cast<Format>(i);
  }
  return std::nullopt;
}

std::string_view formatName(Format format) { return kFormatNames[static_cast<size_t>(format)]; }

// An app names itself in the first product token of its User-Agent ("SFA/1.9.0 (Android 14;
// sing-box 1.9.0)" is SFA); the words after it are notes on what it is compatible with, which
// other apps fill with the names of cores: "HiddifyNext/2.5.7 (android) like ClashMeta v2ray
// sing-box", "NekoBox/Android 1.3.0 (Prefer ClashMeta Format)". So the product name alone
// decides, compared without regard to case:
//   product name                                              format
//   sing-box, SFA, SFI, SFM, SFT (exactly)                    sing-box JSON
//   starting with "clash" (clash.meta, ClashMetaForAndroid,   Clash YAML
//     ClashX, clash-verge, "Clash Verge", clash-nyanpasu) or
//     "mihomo" (mihomo.party); Stash, FlClash (exactly)
//   anything else (v2rayN, v2rayNG, Shadowrocket, Hiddify,    base64 links
//     Happ, Streisand, NekoBox, browsers, an empty header)
Format formatForUserAgent(std::string_view userAgent) {
  const size_t start = userAgent.find_first_not_of(" \t");
  if (start == std::string_view::npos) return Format::kBase64;
  const std::string_view rest = userAgent.substr(start);
  const std::string product = asciiLower(rest.substr(0, rest.find_first_of(" \t/;()")));
  if (product == "sing-box" || product == "sfa" || product == "sfi" || product == "sfm" ||
      product == "sft") {
    return Format::kSingBox;
  }
  if (product.starts_with("clash") || product.starts_with("mihomo") || product == "stash" ||
      product == "flclash") {
    return Format::kClash;
  }
  return Format::kBase64;
}

std::string_view formatContentType(Format format) {
  switch (format) {
    case Format::kBase64:
    case Format::kLinks:
      return "text/plain; charset=utf-8";
    case Format::kXray:
    case Format::kSingBox:
      return "application/json; charset=utf-8";
    case Format::kClash:
      return "text/yaml; charset=utf-8";
  }
  return "application/octet-stream";
}

std::string_view formatFileName(Format format) {
  switch (format) {
    case Format::kBase64:
      return "havrel.txt";
    case Format::kLinks:
      return "havrel-links.txt";
    case Format::kXray:
      return "havrel-xray.json";
    case Format::kSingBox:
      return "havrel-singbox.json";
    case Format::kClash:
      return "havrel-clash.yaml";
  }
  return "havrel";
}

std::expected<renderedFeed, core::Error> renderFeed(Format format,
                                                    std::span<const feedEntry> entries) {
  renderedFeed out;
  if (format == Format::kBase64 || format == Format::kLinks) {
    // Byte for byte what the node list says; only a link that would not stay on its line is left
    // out. The apps read each line themselves.
    size_t size = 0;
    for (const feedEntry& entry : entries) size += entry.link.size() + 1;
    std::string lines;
    lines.reserve(size);
    for (const feedEntry& entry : entries) {
      // Two scans of the whole link, each a vectorised search; find_first_of with a set would
      // search the set once per byte of the link.
      if (entry.link.empty() || entry.link.find('\n') != std::string::npos ||
          entry.link.find('\r') != std::string::npos) {
        out.omitted.push_back(shownName(entry.name));
        continue;
      }
      lines += entry.link;
      lines += '\n';
    }
    out.body = format == Format::kBase64 ? crypto::base64Encode(lines) : std::move(lines);
    return out;
  }

  std::vector<profileNode> nodes;
  std::set<std::string> tags;
  for (const feedEntry& entry : entries) {
    auto link = parseVLESSLink(entry.link);
    if (!link) {
      out.omitted.push_back(shownName(entry.name));
      continue;
    }
    const std::string_view transport = transportOf(*link);
    std::string label = shownName(entry.name + " " + std::string(transport));
    if (!canExpress(format, *link)) {
      out.omitted.push_back(std::move(label));
      continue;
    }
    const bool xhttp = transport == "xhttp";
    nodes.push_back({.link = std::move(*link), .tag = uniqueTag(label, tags), .xhttp = xhttp});
  }
  try {
    if (format == Format::kXray) {
      out.body = xrayProfiles(nodes);
    } else if (format == Format::kSingBox) {
      out.body = singBoxProfile(nodes);
    } else {
      out.body = clashProfile(nodes);
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(core::Error("failed to write the " + std::string(formatName(format)) +
                                       " feed: " + e.what()));
  }
  return out;
}

}  // namespace havrel::feed
