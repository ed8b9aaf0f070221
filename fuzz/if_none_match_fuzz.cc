// The If-None-Match check that answers 304, on a client's header. The input is
// "header\ntag\ntag...". Whatever the header, no tag matches but "*", several tags match when one
// of them does, and a tag matches only if the header holds it. A well-formed list built from the
// tags (each quoted, some weak, blanks between) matches a tag exactly when the list holds it, in
// whatever position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "ui/serve.h"

namespace {

using havrel::fuzz::printable;
using havrel::ui::matchesETag;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `text` as an entity tag: its etagc bytes (no '"', no control character, no space) in quotes.
std::string quoted(std::string_view text) {
  std::string tag = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == 0x21 || (byte >= 0x23 && byte != 0x7F)) tag += ch;
  }
  tag += '"';
  return tag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto fields = havrel::fuzz::split(input, '\n');
  const std::string_view header = fields[0];
  const std::string detail = "header: " + printable(header);

  // The raw header against tags made of the other fields.
  const bool any = trimmed(header) == "*";
  FUZZ_CHECK(matchesETag(header, {}) == any, detail);
  std::vector<std::string> tags;
  for (size_t i = 1; i < fields.size() && tags.size() < 8; ++i) tags.push_back(quoted(fields[i]));
  for (size_t i = 0; i + 1 < tags.size(); ++i) {
    const bool first = matchesETag(header, {tags[i]});
    const bool second = matchesETag(header, {tags[i + 1]});
    FUZZ_CHECK(matchesETag(header, {tags[i], tags[i + 1]}) == (first || second), detail);
  }
  for (const std::string& tag : tags) {
    if (!any && matchesETag(header, {tag})) {
      FUZZ_CHECK(header.find(tag) != std::string_view::npos, detail + "\ntag: " + printable(tag));
    }
  }

  // A well-formed list of the tags; the bytes of the header pick weak tags and the separators.
  static constexpr std::string_view kSeparators[] = {",", ", ", " ,", "\t,\t", ",,", " , "};
  std::string list;
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto pick = i < header.size() ? static_cast<unsigned char>(header[i]) : 0u;
    if (i > 0) list += kSeparators[pick % 6];
    if ((pick & 0x40) != 0) list += "W/";
    list += tags[i];
  }
  if (!header.empty() && (static_cast<unsigned char>(header[0]) & 0x80) != 0) list = " " + list;
  const std::string listDetail = "list: " + printable(list);
  for (const std::string& tag : tags) {
    FUZZ_CHECK(matchesETag(list, {tag}), listDetail + "\ntag: " + printable(tag));
    // Also when the list's tag is only one of those the file answers to.
    FUZZ_CHECK(matchesETag(list, {"\"-absent-\"", tag}), listDetail);
  }
  const std::string probe = quoted(header);
  bool held = false;
  for (const std::string& tag : tags) held = held || tag == probe;
  FUZZ_CHECK(matchesETag(list, {probe}) == held, listDetail + "\nprobe: " + printable(probe));
  // A tag the server writes weak never matches: W/ is stripped from the header's side only.
  if (!tags.empty()) FUZZ_CHECK(!matchesETag(list, {"W/" + tags[0]}), listDetail);
  return 0;
}
