// The formats a subscription link serves its node links in, one per family of proxy client apps:
// the links as base64 or plain lines, Xray JSON, sing-box JSON and a Clash Meta (mihomo) YAML
// profile. The links are the source of truth; a structured format describes exactly what each
// link says, and leaves out (and names) what it cannot say. Everything here is pure and
// thread-safe.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace havrel::feed {

enum class Format { kBase64, kLinks, kXray, kSingBox, kClash };

// The names a request asks for a format by, in the order of Format.
inline constexpr std::array<std::string_view, 5> kFormatNames = {"base64", "links", "xray",
                                                                 "singbox", "clash"};

// The format of an exact (lower-case) name of kFormatNames.
std::optional<Format> formatNamed(std::string_view name);
std::string_view formatName(Format format);

// The format the app sending `userAgent` imports best (the table is in formats.cc).
Format formatForUserAgent(std::string_view userAgent);

// The Content-Type of a body in `format`, with its charset.
std::string_view formatContentType(Format format);
// The file name for Content-Disposition, which some apps name the profile after.
std::string_view formatFileName(Format format);

// One link of the node list with its node's name; a node gives two, its XHTTP link then its TCP
// link, under one name.
struct feedEntry {
  std::string name;
  std::string link;
};

struct renderedFeed {
  std::string body;
  // The entries left out, in order, each as "<name> <type>" (the link's transport) or, when the
  // link does not read as a VLESS link, the bare name; invalid UTF-8 replaced by U+FFFD.
  std::vector<std::string> omitted;
};

// `entries` in `format`. The base64 and links formats carry every link byte for byte, one a line,
// each line ended by "\n", leaving out only an empty link and one holding a line break. The
// structured formats leave out an entry whose link parseVLESSLink refuses, and take VLESS links
// with TLS over "tcp" or "xhttp" and no encryption; sing-box leaves out xhttp (it has no such transport) and Clash an xhttp mode mihomo
// does not know. An entry's name in a structured document (Xray's remarks, the sing-box tag, the
// Clash proxy name) is "<name> <type>", made unique with a number when it repeats. Every
// profile stays valid without entries and then sends nothing out directly.
// Errors: none for any input today; the error case is a JSON renderer that would throw.
std::expected<renderedFeed, core::Error> renderFeed(Format format,
                                                    std::span<const feedEntry> entries);

}  // namespace havrel::feed
