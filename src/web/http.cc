/*
 * Keeps header fields in a plain vector, searched from the front without regard to ASCII case, and
 * judges header text: whether it may be written as a field, and whether an If-None-Match list
 * names a given tag. Lookups return views into the stored strings, so they hold only until the
 * field list changes; Response::setCookies() returns copies instead.
 */
#include "web/http.h"

#include <strings.h>

#include <algorithm>

namespace havrel::web {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Optional white space around an If-None-Match value.
std::string_view trimETagListSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isFieldValue(std::string_view value) {
  // The length 3 is given because a plain literal would end at its NUL, leaving NUL out of the
  // search.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // remove() must run while name still holds its text, before it is moved into add(). The new
  // field goes to the end of the list.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [name](const auto& f) { return sameName(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (sameName(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::getAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (sameName(n, name)) out.emplace_back(v);
  }
  return out;
}

std::vector<std::string> Response::setCookies() const {
  std::vector<std::string> out;
  for (auto v : headers.getAll("Set-Cookie")) out.emplace_back(v);
  return out;
}

bool matchesETag(std::string_view ifNoneMatch, std::initializer_list<std::string_view> tags) {
  std::string_view rest = trimETagListSpace(ifNoneMatch);
  if (rest == "*") return true;
  for (;;) {
    while (!rest.empty() && (rest.front() == ',' || rest.front() == ' ' || rest.front() == '\t')) {
      rest.remove_prefix(1);
    }
    if (rest.empty()) return false;
    // With W/ dropped here, a candidate in tags must be written without it to match.
    if (rest.starts_with("W/")) rest.remove_prefix(2);
    if (rest.empty() || rest.front() != '"') return false;
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = rest.substr(0, close + 1);
    for (const std::string_view candidate : tags) {
      if (tag == candidate) return true;
    }
    // For the value W/"a", "b" the first round compares "a" and the next one, after the comma,
    // compares "b".
    rest.remove_prefix(close + 1);
  }
}

}  // namespace havrel::web
