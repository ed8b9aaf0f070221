/*
 * Turns the token and OAuth JSON files into checked settings. The load functions read a file up to
 * a size limit and hand its text to the parse functions, which refuse unknown members first and
 * then take each member through a typed helper. The helpers build on stringMember, and the first
 * fault found ends the parse, so a caller gets either a complete config or one error. The `source`
 * text is handed down through the calls so that each error begins with the file it concerns.
 */
#include "app/token_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "crypto/digest.h"
#include "web/json.h"

namespace havrel::app {
namespace {

constexpr size_t kMaxFileBytes = 1024 * 1024;

using Json = nlohmann::json;

core::Error fault(std::string_view source, std::string_view what) {
  return core::Error(fmt::format("{}: {}", source, what));
}

// A member name as it may appear in an error: it is no secret, but it comes from the file.
std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (size_t i = 0; i < name.size() && i < 40; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    out += c >= 0x20 && c < 0x7F && c != '"' ? static_cast<char>(c) : '?';
  }
  if (name.size() > 40) out += "...";
  return out + "\"";
}

// Drops the parser's own "invalid JSON body: " prefix, which speaks of a request, so the message
// reads as one about a file. A message without that prefix is kept whole.
std::expected<Json, core::Error> parseObject(std::string_view text, std::string_view source) {
  auto parsed = web::parseJSONObject(text);
  if (!parsed) {
    // The parser names only a byte offset, never the text around it.
    std::string what = parsed.error().message();
    if (constexpr std::string_view prefix = "invalid JSON body: "; what.starts_with(prefix)) {
      what.erase(0, prefix.size());
    }
    return std::unexpected(fault(source, "not a JSON object: " + what));
  }
  return std::move(*parsed);
}

// Returns the error for the first name not in `known`, or nothing when all are known. `where` is
// empty for the top level; for a nested object it adds the place, as in: unknown member "scope" in
// providers[0]. `object` must be a JSON object, since the names come from its items.
std::optional<core::Error> refuseUnknown(const Json& object, std::string_view where,
                                         std::initializer_list<std::string_view> known,
                                         std::string_view source) {
  for (const auto& [name, value] : object.items()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return fault(source, fmt::format("unknown member {}{}", quotedName(name),
                                       where.empty() ? "" : fmt::format(" in {}", where)));
    }
  }
  return std::nullopt;
}

// The string member `name`; nothing when it is absent (an error when `required`).
std::expected<std::optional<std::string>, core::Error> stringMember(const Json& object,
                                                                    std::string_view name,
                                                                    std::string_view path,
                                                                    bool required,
                                                                    std::string_view source) {
  // `name` is the key looked up, while `path` is only for error texts, so a nested member can be
  // reported as providers[0].name.
  const auto it = object.find(name);
  if (it == object.end()) {
    if (required) return std::unexpected(fault(source, fmt::format("{} is missing", path)));
    return std::nullopt;
  }
  const auto* s = it->get_ptr<const Json::string_t*>();
  // Absent and wrongly typed are kept apart: an optional member given as null or a number is an
  // error, not a silent fallback to the default.
  if (s == nullptr) return std::unexpected(fault(source, fmt::format("{} must be a string", path)));
  // Only required members must be non-empty; an optional "" is returned as it is, and the caller
  // decides what it means.
  if (required && s->empty()) {
    return std::unexpected(fault(source, fmt::format("{} must not be empty", path)));
  }
  return *s;
}

std::expected<std::string, core::Error> secretMember(const Json& object, std::string_view name,
                                                     std::string_view source) {
  auto value = stringMember(object, name, name, true, source);
  if (!value) return std::unexpected(value.error());
  // A required member that came back without an error holds a string, so the second dereference
  // needs no test of its own. The length is counted in bytes, not characters: 31 bytes are
  // refused, 32 accepted.
  if ((*value)->size() < kMinSecretBytes) {
    return std::unexpected(
        fault(source, fmt::format("{} must be at least {} bytes", name, kMinSecretBytes)));
  }
  return std::move(**value);
}

std::expected<core::Duration, core::Error> durationMember(const Json& object, std::string_view name,
                                                          core::Duration fallback,
                                                          std::string_view source) {
  auto value = stringMember(object, name, name, false, source);
  if (!value) return std::unexpected(value.error());
  // The fallback stands in only for an absent member; a present but empty text goes to the parser
  // and is refused.
  if (!*value) return fallback;
  const auto d = parseDurationText(**value);
  if (!d) {
    return std::unexpected(
        fault(source, fmt::format("{} must be a positive duration such as \"15m\", \"720h\" or "
                                  "\"1h30m\" (units ns, us, ms, s, m, h)",
                                  name)));
  }
  return *d;
}

// Accepts a lower-case http or https scheme followed by a non-empty host, and nothing but
// printable ASCII without spaces in the whole text. The path, query and port are not examined
// further.
bool isHTTPURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return false;
  return std::all_of(url.begin(), url.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F;
  });
}

std::expected<std::string, core::Error> urlMember(const Json& object, std::string_view name,
                                                  std::string_view path, bool required,
                                                  std::string_view source) {
  auto value = stringMember(object, name, path, required, source);
  if (!value) return std::unexpected(value.error());
  // An optional URL that is absent or "" comes back as an empty string, not as an error. For a
  // required one, stringMember has refused both cases already.
  if (!*value || (*value)->empty()) return std::string();
  if (!isHTTPURL(**value)) {
    return std::unexpected(
        fault(source, fmt::format("{} must be an http:// or https:// URL with a host", path)));
  }
  return std::move(**value);
}

// The ranges are spelled out so that the result does not depend on the locale and non-ASCII
// letters are refused.
bool isProviderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::expected<OAuthProviderSettings, core::Error> parseProvider(const Json& object,
                                                                std::string_view path,
                                                                std::string_view source) {
  // This must come before refuseUnknown and the member lookups, which expect an object; the array
  // may hold a number or a string here.
  if (!object.is_object()) {
    return std::unexpected(fault(source, fmt::format("{} must be an object", path)));
  }
  if (auto unknown = refuseUnknown(object, path,
                                   {"name", "client_id", "client_secret", "authorize_url",
                                    "token_url", "userinfo_url", "redirect_url", "scopes"},
                                   source)) {
    return std::unexpected(*unknown);
  }
  // Builds the full member path for errors: "client_id" in the first provider becomes
  // providers[0].client_id.
  const auto at = [&](std::string_view member) { return fmt::format("{}.{}", path, member); };
  OAuthProviderSettings p;
  // Both helpers below write to `out` only on success and return the error otherwise, so each
  // member takes one line and the first bad member is the one reported.
  const auto text = [&](std::string_view member, std::string& out) -> std::optional<core::Error> {
    auto value = stringMember(object, member, at(member), true, source);
    if (!value) return value.error();
    out = std::move(**value);
    return std::nullopt;
  };
  const auto url = [&](std::string_view member, std::string& out) -> std::optional<core::Error> {
    auto value = urlMember(object, member, at(member), true, source);
    if (!value) return value.error();
    out = std::move(*value);
    return std::nullopt;
  };
  if (auto err = text("name", p.name)) return std::unexpected(*err);
  if (!isProviderName(p.name)) {
    return std::unexpected(fault(
        source, fmt::format("{} may hold only letters, digits, '.', '_' and '-'", at("name"))));
  }
  if (auto err = text("client_id", p.clientID)) return std::unexpected(*err);
  if (auto err = text("client_secret", p.clientSecret)) return std::unexpected(*err);
  if (auto err = url("authorize_url", p.authorizeURL)) return std::unexpected(*err);
  if (auto err = url("token_url", p.tokenURL)) return std::unexpected(*err);
  if (auto err = url("userinfo_url", p.userinfoURL)) return std::unexpected(*err);
  if (auto err = url("redirect_url", p.redirectURL)) return std::unexpected(*err);
  // Without "scopes" the list stays empty; an empty array gives the same result.
  if (const auto it = object.find("scopes"); it != object.end()) {
    if (!it->is_array()) {
      return std::unexpected(fault(source, fmt::format("{} must be an array", at("scopes"))));
    }
    for (size_t i = 0; i < it->size(); ++i) {
      const auto* scope = (*it)[i].get_ptr<const Json::string_t*>();
      const bool usable = scope != nullptr && !scope->empty() &&
                          std::none_of(scope->begin(), scope->end(), [](char c) {
                            // The cast matters where char is signed: a UTF-8 byte such as 0xC3
                            // would be negative and count as below 0x20. With it, non-ASCII bytes
                            // pass, and only spaces, control characters and DEL are refused.
                            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
                          });
      if (!usable) {
        return std::unexpected(fault(
            source,
            fmt::format("{}[{}] must be a non-empty string without white space", at("scopes"), i)));
      }
      p.scopes.push_back(*scope);
    }
  }
  return p;
}

std::expected<std::string, core::Error> readFile(const std::string& path, std::string_view source) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(fault(source, fmt::format("cannot read: {}", std::strerror(errno))));
  }
  // One byte over the limit is asked for, so a file that is too large shows itself without being
  // read whole: 1048576 bytes pass, 1048577 do not.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case; only the
  // bad bit means a real read error. gcount then gives the number of bytes that arrived.
  if (in.bad()) return std::unexpected(fault(source, "cannot read"));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) {
    return std::unexpected(fault(source, fmt::format("larger than {} bytes", kMaxFileBytes)));
  }
  return text;
}

}  // namespace

// Reads number and unit pairs from left to right and adds them up in nanoseconds. "1h30m" gives
// 3'600'000'000'000 + 30 * 60'000'000'000 = 5'400'000'000'000. Signs, spaces, a number without a
// unit and a total of zero are all refused.
std::optional<core::Duration> parseDurationText(std::string_view text) {
  struct Unit {
    std::string_view name;
    int64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // µs, MICRO SIGN
      {"\xCE\xBCs", 1'000},  // μs, GREEK SMALL LETTER MU
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  // Sums are kept in 128 bits, so a product can go past the int64_t range and be caught by a
  // comparison instead of overflowing.
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty()) return std::nullopt;
  __int128 total = 0;
  size_t i = 0;
  while (i < text.size()) {
    __int128 whole = 0;
    bool digits = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      whole = whole * 10 + (text[i] - '0');
      digits = true;
      // Checked after each digit, so a long run of digits is refused before even the 128-bit value
      // could overflow.
      if (whole > kMax) return std::nullopt;
    }
    // Up to 18 fraction digits count; more cannot change a nanosecond total.
    __int128 fraction = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      for (; i < text.size() && isDigit(text[i]); ++i) {
        digits = true;
        // For "1.5h" the fraction is 5 and the scale 10, which adds 5 * 3'600'000'000'000 / 10, or
        // half an hour. Further digits are still consumed, but no longer change the value.
        if (scale < 1'000'000'000'000'000'000) {
          fraction = fraction * 10 + (text[i] - '0');
          scale *= 10;
        }
      }
    }
    // At least one digit is needed on either side of the point: "1.s" and ".5s" are read, ".s" is
    // not.
    if (!digits) return std::nullopt;
    const size_t unitStart = i;
    while (i < text.size() && !isDigit(text[i]) && text[i] != '.') ++i;
    // The unit is everything up to the next digit or point and must match a table entry exactly,
    // so "ms" is never taken for "m", and "5 m" fails because its unit would be " m".
    const std::string_view unit = text.substr(unitStart, i - unitStart);
    const auto found = std::find_if(std::begin(kUnits), std::end(kUnits),
                                    [&](const Unit& u) { return u.name == unit; });
    if (found == std::end(kUnits)) return std::nullopt;
    total += whole * found->nanos + fraction * found->nanos / scale;
    // 2562047h still fits in 64 bits of nanoseconds, 2562048h does not.
    if (total > kMax) return std::nullopt;
  }
  if (total <= 0) return std::nullopt;
  return core::Duration(static_cast<int64_t>(total));
}

std::expected<TokenConfig, core::Error> parseTokenConfig(std::string_view text,
                                                         std::string_view source) {
  auto object = parseObject(text, source);
  if (!object) return std::unexpected(object.error());
  if (auto unknown = refuseUnknown(
          *object, "",
          {"access_secret", "refresh_secret", "public_token", "access_ttl", "refresh_ttl"},
          source)) {
    return std::unexpected(*unknown);
  }
  TokenConfig config;
  auto access = secretMember(*object, "access_secret", source);
  if (!access) return std::unexpected(access.error());
  auto refresh = secretMember(*object, "refresh_secret", source);
  if (!refresh) return std::unexpected(refresh.error());
  auto publicToken = secretMember(*object, "public_token", source);
  if (!publicToken) return std::unexpected(publicToken.error());
  // One secret for both kinds would let a refresh token pass as an access token.
  if (crypto::constantTimeEqual(*access, *refresh)) {
    return std::unexpected(fault(source, "access_secret and refresh_secret must differ"));
  }
  config.accessSecret = std::move(*access);
  config.refreshSecret = std::move(*refresh);
  config.publicToken = std::move(*publicToken);
  // The fallback is the default that TokenConfig sets for the field, so the default lifetimes are
  // written in one place only.
  auto accessTTL = durationMember(*object, "access_ttl", config.accessTTL, source);
  if (!accessTTL) return std::unexpected(accessTTL.error());
  auto refreshTTL = durationMember(*object, "refresh_ttl", config.refreshTTL, source);
  if (!refreshTTL) return std::unexpected(refreshTTL.error());
  config.accessTTL = *accessTTL;
  config.refreshTTL = *refreshTTL;
  return config;
}

std::expected<OAuthConfig, core::Error> parseOAuthConfig(std::string_view text,
                                                         std::string_view source) {
  auto object = parseObject(text, source);
  if (!object) return std::unexpected(object.error());
  if (auto unknown = refuseUnknown(*object, "", {"frontend_url", "providers"}, source)) {
    return std::unexpected(*unknown);
  }
  OAuthConfig config;
  auto frontend = urlMember(*object, "frontend_url", "frontend_url", false, source);
  if (!frontend) return std::unexpected(frontend.error());
  config.frontendURL = std::move(*frontend);
  const auto providers = object->find("providers");
  if (providers == object->end()) return std::unexpected(fault(source, "providers is missing"));
  if (!providers->is_array() || providers->empty()) {
    return std::unexpected(fault(source, "providers must be an array of at least one provider"));
  }
  for (size_t i = 0; i < providers->size(); ++i) {
    const std::string path = fmt::format("providers[{}]", i);
    auto provider = parseProvider((*providers)[i], path, source);
    if (!provider) return std::unexpected(provider.error());
    // Compares with the providers accepted so far, by exact case. The error gives the two
    // positions, as in: providers[2].name is the name of providers[0] already.
    for (size_t j = 0; j < config.providers.size(); ++j) {
      if (config.providers[j].name == provider->name) {
        return std::unexpected(
            fault(source, fmt::format("{}.name is the name of providers[{}] already", path, j)));
      }
    }
    config.providers.push_back(std::move(*provider));
  }
  return config;
}

std::expected<TokenConfig, core::Error> loadTokenConfig(const std::string& path) {
  // Becomes the start of each error text, as in: token config /etc/tokens.json: access_secret is
  // missing.
  const std::string source = "token config " + path;
  auto text = readFile(path, source);
  if (!text) return std::unexpected(text.error());
  return parseTokenConfig(*text, source);
}

std::expected<OAuthConfig, core::Error> loadOAuthConfig(const std::string& path) {
  const std::string source = "oauth config " + path;
  auto text = readFile(path, source);
  if (!text) return std::unexpected(text.error());
  return parseOAuthConfig(*text, source);
}

}  // namespace havrel::app
