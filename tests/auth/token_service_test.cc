/*
 * Checks the issuing, validating and refreshing of signed tokens down to exact bytes and error
 * texts. GenerateTokenPair signs an access and a refresh token with separate secrets;
 * ValidateAccessToken reads back the first, and RefreshAccessToken trades the second for a new
 * access token. Most calls go to a newly built service, so a token has to verify from the secrets
 * and the clock alone. Tests move or replace that clock to reach the edges of validity.
 */
#include "auth/token_service.h"

#include <gtest/gtest.h>

#include "auth/token_constants.h"
#include "crypto/digest.h"
#include "crypto/jwt.h"

namespace havrel::auth {
namespace {

constexpr const char* kRefreshSecret = "refresh-secret-0123456789abcdef012345678";

// Computed outside this program (HMAC-SHA256 and base64url of the expected JSON texts) for user
// "u-1", a@example.com, roles user and admin, at kNow with lifetimes of 15 minutes and 30 days.
constexpr const char* kExpectedAccess =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJ1c2VyX2lkIjoidS0xIiwiZW1haWwiOiJhQGV4YW1wbGUuY29tIiwicm9sZXMiOlsidXNlciIsImFkbWluIl0sIm1m"
    "YV92ZXJpZmllZCI6dHJ1ZSwiaXNzIjoiaGF2cmVsLWFjY291bnQiLCJzdWIiOiJ1LTEiLCJhdWQiOlsiaGF2cmVsLWFj"
    "Y2VzcyJdLCJleHAiOjE4MDAwMDA5MDAsIm5iZiI6MTgwMDAwMDAwMH0."
    "zcvUJBL5wIp2GhBtB-dStwr8zavf-l3zR_kHSEFFlTI";
constexpr const char* kExpectedRefresh =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJpc3MiOiJoYXZyZWwtYWNjb3VudCIsInN1YiI6InUtMSIsImF1ZCI6WyJoYXZyZWwtcmVmcmVzaCJdLCJleHAiOjE4"
    "MDI1OTIwMDAsIm5iZiI6MTgwMDAwMDAwMH0."
    "7wblWUyN1ZR_DP49ReZ_o4tF15wnX3w6V9Bd7hC4kLM";
// The access token a refresh 60 seconds later issues: role "user" only, no e-mail.
constexpr const char* kExpectedRefreshed =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJ1c2VyX2lkIjoidS0xIiwiZW1haWwiOiIiLCJyb2xlcyI6WyJ1c2VyIl0sIm1mYV92ZXJpZmllZCI6dHJ1ZSwiaXNz"
    "IjoiaGF2cmVsLWFjY291bnQiLCJzdWIiOiJ1LTEiLCJhdWQiOlsiaGF2cmVsLWFjY2VzcyJdLCJleHAiOjE4MDAwMDA5"
    "NjAsIm5iZiI6MTgwMDAwMDA2MH0."
    "R8I9zErtd_nppnxbXHh5lbx4KaQ1AnDuelrAO9dN9V0";

class TokenServiceTest : public ::testing::Test {
 protected:
  // Hands the fixture's current clock to a new service on each call. A test may therefore assign a
  // new clock and see it in later calls, while services already built keep the old one.
  TokenService service(std::string access = kAccessSecret, std::string refresh = kRefreshSecret) {
    return TokenService("public-token", std::move(refresh), std::move(access),
                        std::chrono::minutes(15), std::chrono::hours(720), clock);
  }
  // Starts one nanosecond short of the next second, so the exact tokens show that issued times are
  // cut down to whole seconds: nbf is kNow and exp is kNow + 900, with nothing rounded up.
  std::shared_ptr<core::ManualClock> clock =
      std::make_shared<core::ManualClock>(core::Time::fromUnix(kNow, 999'999'999));
};

TEST_F(TokenServiceTest, TokensAreByteExact) {
  const auto pair = service().GenerateTokenPair("u-1", "a@example.com", {"user", "admin"});
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->AccessToken, kExpectedAccess);
  EXPECT_EQ(pair->RefreshToken, kExpectedRefresh);
  EXPECT_EQ(pair->PublicToken, "public-token");
  EXPECT_EQ(pair->TokenType, "Bearer");
  EXPECT_EQ(pair->ExpiresIn, 900);
  // The members come out in this fixed order, not sorted by key.
  EXPECT_EQ(web::renderJSON(web::toJSON(*pair)),
            std::string(R"({"public_token":"public-token","access_token":")") + kExpectedAccess +
                R"(","refresh_token":")" + kExpectedRefresh +
                R"(","token_type":"Bearer","expires_in":900})");

  // The clock now stands at kNow + 60 and a fraction, so the refreshed token runs from kNow + 60
  // to kNow + 960.
  clock->advance(std::chrono::seconds(60));
  const auto refreshed = service().RefreshAccessToken(kExpectedRefresh);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  EXPECT_EQ(*refreshed, kExpectedRefreshed);
}

TEST_F(TokenServiceTest, ValidatesItsAccessTokens) {
  const auto claims = service().ValidateAccessToken(kExpectedAccess);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  // MFA is true without having been passed in: GenerateTokenPair sets it on the access token
  // itself, and puts the user ID in Subject as well.
  EXPECT_EQ(*claims, (Claims{.UserID = "u-1",
                             .Email = "a@example.com",
                             .Roles = {"user", "admin"},
                             .MFA = true,
                             .Issuer = "havrel-account",
                             .Subject = "u-1",
                             .Audience = {"havrel-access"},
                             .ExpiresAt = kNow + 900,
                             .NotBefore = kNow}));
}

TEST_F(TokenServiceTest, ExpiresInDropsFractions) {
  const struct {
    // ExpiresIn counts whole seconds, so 1500 ms is reported as 1, while GetAccessTokenExpiry
    // returns the full 1500 ms.
    core::Duration ttl;
    int64_t seconds;
  } cases[] = {{std::chrono::minutes(90), 5400}, {std::chrono::milliseconds(1500), 1}};
  for (const auto& tc : cases) {
    TokenService s("p", kRefreshSecret, kAccessSecret, tc.ttl, std::chrono::hours(1), clock);
    EXPECT_EQ(s.GenerateTokenPair("u", "", {"user"})->ExpiresIn, tc.seconds);
    EXPECT_EQ(s.GetAccessTokenExpiry(), tc.ttl);
  }
}

// A token signed with `key` over any payload.
std::string signedPayload(std::string_view payload, std::string_view key) {
  return *crypto::signHS256(payload, key);
}

TEST_F(TokenServiceTest, AccessRefusals) {
  const std::string prefix = "failed to parse access token: ";
  std::string tampered = kExpectedAccess;
  // Changes the second-last character, here T to l; the check for l ensures a change whatever the
  // signature. The last character would not do: 43 base64url characters carry 258 bits for a
  // 256-bit signature, so two bits of the last are padding and altering it need not alter the
  // signature's bytes.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'l' ? 'm' : 'l';
  // The cases about claims are signed with the right key, so the signature cannot be what refuses
  // them. Times are compared with the fraction of the clock included: it stands at kNow plus
  // 999'999'999 ns, so an nbf of kNow + 1 is one nanosecond away and still refused.
  const struct {
    const char* name;
    std::string token;
    std::string error;
  } cases[] = {
      {"empty", "", prefix + "token is malformed: token contains an invalid number of segments"},
      {"tampered signature", tampered, prefix + "token signature is invalid"},
      {"a refresh token (another key)", kExpectedRefresh, prefix + "token signature is invalid"},
      {"alg none",
       crypto::base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
           crypto::base64URLEncode(R"({"user_id":"u-1"})") + ".",
       prefix + "token is unverifiable: unexpected signing method: none"},
      {"roles of the wrong type",
       signedPayload(R"({"user_id":"u","roles":"admin"})", kAccessSecret),
       prefix + "token is malformed: could not JSON decode claim"},
      {"exp of the wrong type", signedPayload(R"({"exp":"soon"})", kAccessSecret),
       prefix + "token is malformed: could not JSON decode claim"},
      {"expired a second ago",
       signedPayload(R"({"user_id":"u","exp":)" + std::to_string(kNow - 1) + "}", kAccessSecret),
       prefix + "token has invalid claims: token is expired"},
      {"not valid for another second",
       signedPayload(R"({"user_id":"u","nbf":)" + std::to_string(kNow + 1) + "}", kAccessSecret),
       prefix + "token has invalid claims: token is not valid yet"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto claims = service().ValidateAccessToken(tc.token);
    ASSERT_FALSE(claims.has_value());
    EXPECT_EQ(claims.error().message(), tc.error);
  }
  // Times far beyond what a clock holds are compared without overflow.
  EXPECT_TRUE(service()
                  .ValidateAccessToken(signedPayload(
                      R"({"exp":9223372036854775807,"nbf":-9223372036854775807})", kAccessSecret))
                  .has_value());
  // A signed 64-bit count of nanoseconds ends near 9.2 billion seconds, far below this nbf, which
  // must still compare as later than now.
  EXPECT_FALSE(service()
                   .ValidateAccessToken(signedPayload(R"({"nbf":108000080000900})", kAccessSecret))
                   .has_value());
  // Tokens without times, issuer or audience pass: access validation checks neither.
  const auto bare =
      service().ValidateAccessToken(signedPayload(R"({"user_id":"u"})", kAccessSecret));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->UserID, "u");
}

TEST_F(TokenServiceTest, RefusedFromTheSecondOfExpiry) {
  // The token expires at kNow + 900. This clock stands one nanosecond before that and the token
  // passes; the advance by one reaches the second itself and it is refused, so exp is exclusive.
  clock = std::make_shared<core::ManualClock>(core::Time::fromUnix(kNow + 899, 999'999'999));
  EXPECT_TRUE(service().ValidateAccessToken(kExpectedAccess).has_value());
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(service().ValidateAccessToken(kExpectedAccess).error().message(),
            "failed to parse access token: token has invalid claims: token is expired");
  // A token is not valid before its nbf second.
  clock = std::make_shared<core::ManualClock>(core::Time::fromUnix(kNow - 1, 999'999'999));
  EXPECT_EQ(service().ValidateAccessToken(kExpectedAccess).error().message(),
            "failed to parse access token: token has invalid claims: token is not valid yet");
}

TEST_F(TokenServiceTest, RefreshRefusals) {
  const std::string prefix = "failed to parse refresh token: ";
  // Issuer and audience are checked outside the parsing step, which is why their messages lack the
  // prefix. The cases isolate their cause: the foreign issuer comes with the right audience, and
  // the expired token has both right, its exp being equal to the current second. The audience is
  // compared with regard to case.
  const struct {
    const char* name;
    std::string token;
    std::string error;
  } cases[] = {
      {"empty", "", prefix + "token is malformed: token contains an invalid number of segments"},
      {"an access token (another key)", kExpectedAccess, prefix + "token signature is invalid"},
      {"another issuer",
       signedPayload(R"({"iss":"someone","sub":"u","aud":["havrel-refresh"]})", kRefreshSecret),
       "invalid token issuer"},
      {"wrong audience",
       signedPayload(R"({"iss":"havrel-account","sub":"u","aud":["havrel-access"]})",
                     kRefreshSecret),
       "invalid token audience"},
      {"audience of the right name in a different case",
       signedPayload(R"({"iss":"havrel-account","sub":"u","aud":"HAVREL-REFRESH"})",
                     kRefreshSecret),
       "invalid token audience"},
      {"expired",
       signedPayload(R"({"iss":"havrel-account","sub":"u","aud":["havrel-refresh"],"exp":)" +
                         std::to_string(kNow) + "}",
                     kRefreshSecret),
       prefix + "token has invalid claims: token is expired"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto token = service().RefreshAccessToken(tc.token);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message(), tc.error);
  }
  // A single audience string counts as a list of one.
  EXPECT_TRUE(
      service()
          .RefreshAccessToken(signedPayload(
              R"({"iss":"havrel-account","sub":"u","aud":"havrel-refresh"})", kRefreshSecret))
          .has_value());
}

// With one key for both kinds, a signature verifies on either side and only the claims can tell
// the tokens apart. Both kinds carry the same issuer, so the access token passes that check in
// RefreshAccessToken and stops at the audience.
TEST_F(TokenServiceTest, EqualSecretsMixUpTokenKinds) {
  const TokenService same = service(kAccessSecret, kAccessSecret);
  const auto pair = same.GenerateTokenPair("u-1", "a@example.com", {"user"});
  ASSERT_TRUE(pair.has_value());
  // A refresh token passes as an access token with empty identity claims...
  const auto claims = same.ValidateAccessToken(pair->RefreshToken);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, "");
  EXPECT_TRUE(claims->Roles.empty());
  EXPECT_FALSE(claims->MFA);
  // ...but an access token is no refresh token.
  EXPECT_EQ(same.RefreshAccessToken(pair->AccessToken).error().message(), "invalid token audience");
}

TEST_F(TokenServiceTest, PublicToken) {
  const TokenService s = service();
  EXPECT_EQ(s.GeneratePublicToken("u", "e", "r"), "public-token");
  EXPECT_TRUE(s.ValidatePublicToken("public-token"));
  // Validation wants the exact string: a different case, an added space or a missing last
  // character is refused, and nothing is trimmed first.
  for (const char* wrong : {"Public-token", " public-token", "public-token ", "public-toke", ""}) {
    EXPECT_FALSE(s.ValidatePublicToken(wrong)) << wrong;
  }
  // No configured token admits nothing, not even the empty one.
  const TokenService none("", kRefreshSecret, kAccessSecret, std::chrono::minutes(1),
                          std::chrono::hours(1), clock);
  EXPECT_FALSE(none.ValidatePublicToken(""));
}

}  // namespace
}  // namespace havrel::auth
