/*
 * Turns a Cookie into Set-Cookie text and reads Set-Cookie and Cookie header text back. Both
 * parsers work the same way: they cut the text at each ';', trim the blanks around the piece and
 * split it at its first '='. They keep no state between calls. parseSetCookie() copies what it
 * finds into strings of its own, while parseCookieHeader() returns views, so the header text must
 * outlive its result.
 */
#include "web/cookie.h"

#include <strings.h>

#include <cstdlib>

#include "web/url.h"

namespace havrel::web {
namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Cookie::toHeaderValue() const {
  std::string out = name;
  out += '=';
  // Escaping keeps a ';' inside the value from being read as the end of the pair.
  out += queryEscape(value);
  if (!path.empty()) {
    out += "; Path=";
    out += path;
  }
  if (!domain.empty()) {
    out += "; Domain=";
    out += domain;
  }
  // expire wins over maxAge: with expire set and maxAge 60 the text says Max-Age=0.
  if (expire) {
    out += "; Max-Age=0";
  } else if (maxAge > 0) {
    out += "; Max-Age=";
    out += std::to_string(maxAge);
  }
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (sameSite) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

std::optional<Cookie> parseSetCookie(std::string_view header) {
  const size_t semi = header.find(';');
  const std::string_view first = header.substr(0, semi);
  const size_t eq = first.find('=');
  // A text such as "=x" or "abc" has no usable name and is refused before any attribute is read.
  if (eq == std::string_view::npos || trimOWS(first.substr(0, eq)).empty()) return std::nullopt;
  Cookie cookie{.name = std::string(trimOWS(first.substr(0, eq))),
                .value = std::string(trimOWS(first.substr(eq + 1)))};
  std::string_view rest =
      semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    const std::string_view part = trimOWS(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    // A flag such as HttpOnly has no '=', so sep is npos, key is the whole piece and value is
    // empty.
    const size_t sep = part.find('=');
    const std::string_view key = trimOWS(part.substr(0, sep));
    const std::string_view value =
        sep == std::string_view::npos ? std::string_view{} : trimOWS(part.substr(sep + 1));
    if (sameText(key, "Path")) {
      cookie.path = value;
    } else if (sameText(key, "Domain")) {
      cookie.domain = value;
    } else if (sameText(key, "Max-Age")) {
      cookie.maxAge = std::strtoll(std::string(value).c_str(), nullptr, 10);
    } else if (sameText(key, "HttpOnly")) {
      cookie.httpOnly = true;
    } else if (sameText(key, "Secure")) {
      cookie.secure = true;
    } else if (sameText(key, "SameSite")) {
      cookie.sameSite = sameText(value, "Lax")      ? SameSite::kLax
                        : sameText(value, "Strict") ? SameSite::kStrict
                        : sameText(value, "None")   ? SameSite::kNone
                                                    : SameSite::kDefault;
    }
  }
  return cookie;
}

std::vector<std::pair<std::string_view, std::string_view>> parseCookieHeader(
    std::string_view header) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!header.empty()) {
    const size_t semi = header.find(';');
    const std::string_view part = trimOWS(header.substr(0, semi));
    // The header is advanced before the checks below, so a skipped pair cannot be read again
    // forever.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trimOWS(part.substr(0, eq));
    std::string_view value = trimOWS(part.substr(eq + 1));
    if (name.empty()) continue;
    // The size check keeps a lone double quote from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace havrel::web
