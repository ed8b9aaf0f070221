// The structured formats' writers, for formats.cc: each gets the entries its format can express,
// already tagged, and returns the document's text.
#pragma once

#include <span>
#include <string>

#include "feed/vless_link.h"

namespace havrel::feed {

// An entry a structured format carries: its link read, and a tag no other node of the document
// has.
struct profileNode {
  vlessLink link;
  std::string tag;
  bool xhttp = false;  // else raw TCP
};

// The JSON writers replace invalid UTF-8 by U+FFFD; they throw only what nlohmann throws.
std::string xrayProfiles(std::span<const profileNode> nodes);
std::string singBoxProfile(std::span<const profileNode> nodes);
std::string clashProfile(std::span<const profileNode> nodes);

}  // namespace havrel::feed
