/*
 * Checks the unpadded base64url codec first and then the HS256 tokens built on it. Tokens are
 * signed with signHS256 or put together by hand, and verifyHS256 must return the payload or one
 * exact error text. The hand-made ones carry headers that signHS256 is not asked for here, with a
 * signature that is right for their text.
 */
#include "crypto/jwt.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"

namespace havrel::crypto {
namespace {

TEST(Base64URL, Table) {
  // RFC 4648's vectors, without padding, and the two characters that differ from base64.
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(base64URLEncode(tc.bytes), tc.text);
    EXPECT_EQ(base64URLDecode(tc.text), std::string(tc.bytes));
  }
  // Padding, the '+' and '/' of plain base64 and blanks are refused. So is a length one past a
  // multiple of four, as a lone character holds just 6 bits. "Zh" is refused for its spare bits:
  // two characters carry 12 bits for one byte, and 'h' (33) sets one of the last four, where 'g'
  // (32) leaves them zero.
  for (const std::string_view bad : {"Zg==", "+_8", "/w", "Z", "Zm9vY", "Zh", "Zm9=", "Zm 9v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64URLDecode(bad).has_value());
  }
}

std::string part(std::string_view json) { return base64URLEncode(json); }

// A token with any header, signed over its first two parts with `key`.
std::string tokenWithHeader(std::string_view header, std::string_view payload,
                            std::string_view key) {
  // The MAC covers the encoded parts and the dot between them, not the JSON text.
  std::string signingInput = part(header) + "." + part(payload);
  const auto mac = hmacSHA256(key, signingInput);
  return signingInput + "." +
         base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
}

TEST(HS256, SignsAndVerifies) {
  const auto token = signHS256(R"({"sub":"u"})", "key");
  ASSERT_TRUE(token.has_value());
  // Comparing whole tokens pins the header's exact text, its key order and the absence of blanks,
  // because any other byte would change the encoding and the MAC.
  EXPECT_EQ(*token, tokenWithHeader(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"u"})", "key"));
  const auto payload = verifyHS256(*token, "key");
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  EXPECT_EQ(*payload, nlohmann::json({{"sub", "u"}}));
}

TEST(HS256, Refusals) {
  const std::string good = *signHS256(R"({"sub":"u"})", "key");
  std::string flipped = good;
  // A 32-byte MAC takes 43 characters, and the last one holds 4 bits of it and 2 spare bits.
  // Turning another letter into 'A' changes the MAC; turning 'A' into 'B' sets a spare bit, which
  // the decoder refuses. Both must give the same error.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The trailing dot leaves an empty third segment, so the token passes the segment count and is
  // refused for its algorithm.
  const std::string unsignedNone =
      part(R"({"alg":"none","typ":"JWT"})") + "." + part(R"({"sub":"u"})") + ".";
  // The payload that is no object has the signature "x" yet yields the claim error, so the payload
  // is parsed before the signature is judged. The tokens naming HS512 and RS256 are correctly
  // signed with HMAC-SHA256, which leaves the header as the sole reason to refuse them.
  const struct {
    const char* name;
    std::string token;
    std::string error;
  } cases[] = {
      {"two segments", "a.b", "token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x",
       "token is malformed: token contains an invalid number of segments"},
      {"header not base64url", "a*b." + part("{}") + ".x",
       "token is malformed: could not base64 decode header"},
      {"header not JSON", part("nope") + "." + part("{}") + ".x",
       "token is malformed: could not JSON decode header"},
      {"payload not an object", part(R"({"alg":"HS256"})") + "." + part("[1]") + ".x",
       "token is malformed: could not JSON decode claim"},
      {"alg none", unsignedNone, "token is unverifiable: unexpected signing method: none"},
      {"alg HS512", tokenWithHeader(R"({"alg":"HS512","typ":"JWT"})", R"({"sub":"u"})", "key"),
       "token is unverifiable: unexpected signing method: HS512"},
      {"alg RS256", tokenWithHeader(R"({"alg":"RS256"})", R"({"sub":"u"})", "key"),
       "token is unverifiable: unexpected signing method: RS256"},
      {"no alg", tokenWithHeader(R"({"typ":"JWT"})", R"({"sub":"u"})", "key"),
       "token is unverifiable: unexpected signing method: "},
      {"tampered signature", flipped, "token signature is invalid"},
      {"another key", *signHS256(R"({"sub":"u"})", "other"), "token signature is invalid"},
      {"tampered payload",
       good.substr(0, good.find('.') + 1) + part(R"({"sub":"v"})") + good.substr(good.rfind('.')),
       "token signature is invalid"},
      {"signature not base64url", good.substr(0, good.rfind('.') + 1) + "***",
       "token signature is invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto payload = verifyHS256(tc.token, "key");
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error().message(), tc.error);
  }
  EXPECT_TRUE(core::Is(verifyHS256(unsignedNone, "key").error(), ErrUnexpectedSigningMethod));
}

}  // namespace
}  // namespace havrel::crypto
