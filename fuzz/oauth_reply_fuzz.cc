// The replies of an OAuth provider's token and userinfo endpoints, which come from outside: a
// token taken has a non-empty access token fit for an Authorization header and an expiry after the
// moment of the reply; a profile taken has a non-empty ID; a refusal's text is short printable
// ASCII, whatever the reply held; and what was taken reads back the same from its own JSON. The
// PKCE challenge of any verifier is 43 base64url characters.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/oauth_client.h"
#include "fuzz/check.h"

namespace {

using havrel::fuzz::printable;
namespace app = havrel::app;

const havrel::core::Time kNow = havrel::core::Time::fromUnix(1'800'000'000);

void checkErrorText(const std::string& text, std::string_view input) {
  const std::string detail = "input: " + printable(input) + "\nerror: " + printable(text);
  FUZZ_CHECK(!text.empty() && text.size() <= 400, detail);
  for (const char c : text) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F,
               detail);
  }
}

void checkToken(std::string_view input) {
  const auto token = app::parseTokenReply(input, kNow);
  if (!token) {
    checkErrorText(token.error().message(), input);
    return;
  }
  const std::string detail =
      "input: " + printable(input) + "\ntoken: " + printable(token->AccessToken);
  FUZZ_CHECK(!token->AccessToken.empty(), detail);
  for (const char c : token->AccessToken) {
    FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
               detail);
  }
  if (token->Expiry) {
    FUZZ_CHECK(*token->Expiry > kNow, detail);
    FUZZ_CHECK(*token->Expiry <= kNow + std::chrono::hours(24 * 366 * 10), detail);
  }
  nlohmann::json again = {{"access_token", token->AccessToken},
                          {"token_type", token->TokenType},
                          {"refresh_token", token->RefreshToken}};
  if (token->Expiry) again["expires_in"] = (*token->Expiry - kNow).count() / 1'000'000'000;
  const auto reread = app::parseTokenReply(again.dump(), kNow);
  FUZZ_CHECK(reread.has_value(), detail);
  FUZZ_CHECK(reread->AccessToken == token->AccessToken, detail);
  FUZZ_CHECK(reread->TokenType == token->TokenType, detail);
  FUZZ_CHECK(reread->RefreshToken == token->RefreshToken, detail);
  FUZZ_CHECK(reread->Expiry == token->Expiry, detail);
}

void checkProfile(std::string_view input) {
  const auto profile = app::parseUserInfo(input);
  if (!profile) {
    checkErrorText(profile.error().message(), input);
    return;
  }
  const std::string detail = "input: " + printable(input) + "\nid: " + printable(profile->ID);
  FUZZ_CHECK(!profile->ID.empty(), detail);
  const nlohmann::json again = {{"sub", profile->ID},
                                {"email", profile->Email},
                                {"name", profile->Name},
                                {"email_verified", profile->Verified}};
  const auto reread = app::parseUserInfo(again.dump());
  FUZZ_CHECK(reread.has_value(), detail);
  FUZZ_CHECK(reread->ID == profile->ID && reread->Email == profile->Email &&
                 reread->Name == profile->Name && reread->Verified == profile->Verified,
             detail);
}

void checkChallenge(std::string_view input) {
  const auto challenge = app::pkceChallenge(input);
  FUZZ_CHECK(challenge.has_value(), "input: " + printable(input));
  FUZZ_CHECK(challenge->size() == 43 &&
                 challenge->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789-_") == std::string::npos,
             "challenge: " + printable(*challenge));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkToken(input);
  checkProfile(input);
  checkChallenge(input);
  return 0;
}
