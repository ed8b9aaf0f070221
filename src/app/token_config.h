// The two JSON files havrel-server reads at start for signed tokens and external sign-in: the
// token file (--token-config) with the signing secrets, the front end's public token and the
// token lifetimes, and the OAuth file (--oauth-config) with the front end's URL and the
// providers. Both are strict: an unknown member is refused, so a misspelt name cannot leave a
// default in place unnoticed. Error texts name the file and the member, never a value, since the
// files hold secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/oauth_client.h"
#include "core/error.h"
#include "core/time.h"

namespace havrel::app {

// Secrets shorter than this are refused: an HS256 key should carry at least the hash's 256 bits.
inline constexpr size_t kMinSecretBytes = 32;

struct TokenConfig {
  std::string accessSecret;
  std::string refreshSecret;
  std::string publicToken;
  core::Duration accessTTL = std::chrono::minutes(15);
  core::Duration refreshTTL = std::chrono::hours(720);
};

struct OAuthConfig {
  std::string frontendURL;  // empty: the front end lives under the public URL
  std::vector<OAuthProviderSettings> providers;
};

// A positive duration written as numbers with units, e.g. "15m", "720h", "1h30m", "1.5h", "90s";
// the units are ns, us (or µs), ms, s, m and h. Nothing when the text is not one, or overflows.
std::optional<core::Duration> parseDurationText(std::string_view text);

// {"access_secret", "refresh_secret", "public_token", "access_ttl", "refresh_ttl"}: the three
// texts required, each at least kMinSecretBytes long, the two secrets different; the lifetimes
// optional duration texts (15m and 720h when absent). `source` names the file in error texts.
std::expected<TokenConfig, core::Error> parseTokenConfig(std::string_view text,
                                                         std::string_view source);

// {"frontend_url", "providers": [{"name", "client_id", "client_secret", "authorize_url",
// "token_url", "userinfo_url", "redirect_url", "scopes": [...]}, ...]}: at least one provider;
// names non-empty, unique and made of letters, digits, '.', '_' and '-' (they appear in paths);
// client_id, client_secret and redirect_url required; every URL http:// or https:// with a host;
// scopes optional, each non-empty without white space.
std::expected<OAuthConfig, core::Error> parseOAuthConfig(std::string_view text,
                                                         std::string_view source);

// Reads the file at `path` (at most 1 MiB) and parses it as above.
std::expected<TokenConfig, core::Error> loadTokenConfig(const std::string& path);
std::expected<OAuthConfig, core::Error> loadOAuthConfig(const std::string& path);

}  // namespace havrel::app
