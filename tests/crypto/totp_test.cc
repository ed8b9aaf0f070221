/*
 * Checks time-based one-time passwords from key to code: generating a code for an instant,
 * validating one, finding the step it belongs to, and creating a new key with its otpauth URI.
 * Time is passed in as an argument, so results are fixed; most tests use the RFC key at 1111111111
 * s. Codes are compared with known values first, and later tests rely on generator and validator
 * agreeing. The URI is read back by a small parser defined here, so that the encoder is not
 * checked against itself.
 */
#include "crypto/totp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/base32.h"

namespace havrel::crypto {
namespace {

// The RFC 6238 SHA-1 key, the ASCII text "12345678901234567890", in base32.
constexpr const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

core::Time at(int64_t seconds) { return core::Time::fromUnix(seconds); }

TEST(TOTPTest, GeneratesTheRfc6238Sha1Vectors) {
  // The last six digits of the RFC's eight-digit codes. The vector at 20000000000 s is left out:
  // that instant lies beyond the range of core::Time.
  const std::pair<int64_t, const char*> cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"},
  };
  // Codes are text, so the leading zeros of "081804" and "005924" must be kept. The instant 59 s
  // lies in step 1, as 59 / 30 rounds down to 1.
  for (const auto& [seconds, code] : cases) {
    SCOPED_TRACE(seconds);
    auto generated = generateTOTPCode(kRFCSecret, at(seconds));
    ASSERT_TRUE(generated.has_value()) << generated.error().message();
    EXPECT_EQ(*generated, code);
    auto valid = validateTOTP(code, kRFCSecret, at(seconds));
    ASSERT_TRUE(valid.has_value()) << valid.error().message();
    EXPECT_TRUE(*valid);
  }
}

// Which step a code is of, among the steps of the window later than the last one accepted.
TEST(TOTPTest, MatchesOnlyStepsAfterTheLastAccepted) {
  constexpr int64_t kStep = 37037037;  // the step holding 1111111111 s
  struct Case {
    const char* code;
    // The last step already accepted; a match must be later than it. Steps count from 0, so -1
    // rules none out.
    int64_t after;
    // Empty when the code fits no step that is still open. That is a successful answer and not an
    // error.
    std::optional<int64_t> step;
  };
  // Passing back the step of an accepted code makes that code fail the next time: "050471" is of
  // kStep, so it matches after kStep - 1 and no longer after kStep. The next step's code still
  // matches then, and earlier ones do not.
  const Case cases[] = {
      {"050471", -1, kStep},
      {"081804", -1, kStep - 1},
      {"266759", -1, kStep + 1},
      {"050471", kStep - 2, kStep},
      {"050471", kStep - 1, kStep},
      {"050471", kStep, std::nullopt},
      {"081804", kStep - 1, std::nullopt},
      {"081804", kStep, std::nullopt},
      {"266759", kStep, kStep + 1},
      {"266759", kStep + 1, std::nullopt},
      {"050471", kStep + 1, std::nullopt},
      {"731029", -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " after " + std::to_string(c.after));
    auto step = matchTOTPStep(c.code, kRFCSecret, at(1111111111), c.after);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(*step, c.step);
  }
  // Five characters cannot be a code, so this is an error, where a wrong code of six characters
  // gives an empty step.
  auto malformed = matchTOTPStep("05047", kRFCSecret, at(1111111111), -1);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(core::Is(malformed.error(), ErrInvalidTOTPCode));
}

TEST(TOTPTest, AcceptsTheCurrentNextAndPreviousStepOnly) {
  // Codes of the key for the steps around 1111111111 s (step 37037037), computed independently.
  const std::pair<const char*, bool> cases[] = {
      {"731029", false},  // two steps back
      {"081804", true},   // previous step
      {"050471", true},   // current step
      {"266759", true},   // next step
      {"306183", false},  // two steps ahead
  };
  // With one step allowed on either side, a code is good for 90 seconds. "050471" is accepted from
  // 1111111080 s to 1111111169 s.
  for (const auto& [code, accepted] : cases) {
    SCOPED_TRACE(code);
    auto valid = validateTOTP(code, kRFCSecret, at(1111111111));
    ASSERT_TRUE(valid.has_value()) << valid.error().message();
    EXPECT_EQ(*valid, accepted);
  }
  // Steps start on multiples of 30 s: 1111111110 opens step 37037037, 1111111109 is in the one
  // before, so from there the code of 1111111111 is one step ahead and the step after it two.
  auto next = validateTOTP("050471", kRFCSecret, at(1111111109));
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(*next);
  auto twoAhead = validateTOTP("266759", kRFCSecret, at(1111111109));
  ASSERT_TRUE(twoAhead.has_value());
  EXPECT_FALSE(*twoAhead);
}

TEST(TOTPTest, NormalisesCodeAndSecret) {
  // The first two outcomes are successful calls that return true or false. The other two are
  // errors and tell an unusable code from an unusable secret.
  enum class Outcome { kMatch, kMismatch, kBadCode, kBadSecret };
  struct Case {
    const char* name;
    std::string code;
    std::string secret;
    Outcome outcome;
  };
  // The code is trimmed, Unicode blanks included, and must then have six characters. Whether they
  // are digits is not part of that check, so letters or an inner blank give a mismatch. The secret
  // is trimmed, its case is ignored and its padding is optional. "GEZ" fails because three
  // characters are no possible end of base32 data: the last group has 2, 4, 5, 7 or 8.
  const Case cases[] = {
      {"plain", "050471", kRFCSecret, Outcome::kMatch},
      {"code in blanks", " \t050471\n ", kRFCSecret, Outcome::kMatch},
      {"code in a no-break space", "\u00a0050471\u00a0", kRFCSecret, Outcome::kMatch},
      {"five digits", "05047", kRFCSecret, Outcome::kBadCode},
      {"seven digits", "0504710", kRFCSecret, Outcome::kBadCode},
      {"seven digits after trimming", " 0504710 ", kRFCSecret, Outcome::kBadCode},
      {"empty code", "", kRFCSecret, Outcome::kBadCode},
      {"blank code", "      ", kRFCSecret, Outcome::kBadCode},
      {"wrong number", "123456", kRFCSecret, Outcome::kMismatch},
      {"six letters", "abcdef", kRFCSecret, Outcome::kMismatch},
      {"one letter", "05047a", kRFCSecret, Outcome::kMismatch},
      {"inner blank", "050 71", kRFCSecret, Outcome::kMismatch},
      // Six characters, twelve bytes: a wrong code, not a malformed one.
      {"six Arabic-Indic digits", "٠٥٠٤٧١", kRFCSecret, Outcome::kMismatch},
      {"lower-case secret", "050471", "gezdgnbvgy3tqojqgezdgnbvgy3tqojq", Outcome::kMatch},
      {"secret in blanks", "050471", "  GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\t\n", Outcome::kMatch},
      // The 11-byte key "12345678901": 18 characters unpadded, 24 padded.
      {"unpadded secret", "818905", "GEZDGNBVGY3TQOJQGE", Outcome::kMatch},
      {"padded secret", "818905", "GEZDGNBVGY3TQOJQGE======", Outcome::kMatch},
      {"lower-case unpadded secret in blanks", "818905", " gezdgnbvgy3tqojqge ", Outcome::kMatch},
      {"secret outside the alphabet", "050471", "GEZDGNBVGY3TQOJ1", Outcome::kBadSecret},
      {"secret of impossible length", "050471", "GEZ", Outcome::kBadSecret},
      {"padding inside the secret", "050471", "GEZDGNBV====GY3T", Outcome::kBadSecret},
      {"empty secret", "050471", "", Outcome::kBadSecret},
      {"blank secret", "050471", " \t ", Outcome::kBadSecret},
      {"padding only", "050471", "========", Outcome::kBadSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = validateTOTP(c.code, c.secret, at(1111111111));
    // A failed ASSERT in here leaves the whole test, so the cases after it do not run.
    switch (c.outcome) {
      case Outcome::kMatch:
      case Outcome::kMismatch:
        ASSERT_TRUE(valid.has_value()) << valid.error().message();
        EXPECT_EQ(*valid, c.outcome == Outcome::kMatch);
        break;
      case Outcome::kBadCode:
        ASSERT_FALSE(valid.has_value());
        EXPECT_TRUE(core::Is(valid.error(), ErrInvalidTOTPCode)) << valid.error().message();
        break;
      case Outcome::kBadSecret:
        ASSERT_FALSE(valid.has_value());
        EXPECT_TRUE(core::Is(valid.error(), ErrInvalidTOTPSecret)) << valid.error().message();
        break;
    }
  }
}

TEST(TOTPTest, GenerationNormalisesTheSecretLikeValidation) {
  // The second secret combines blanks, lower case and padding. Both spell the same 11-byte key, so
  // they must give the code that validation accepts for it above.
  for (const char* secret : {"GEZDGNBVGY3TQOJQGE", " gezdgnbvgy3tqojqge======\n"}) {
    SCOPED_TRACE(secret);
    auto code = generateTOTPCode(secret, at(1111111111));
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, "818905");
  }
  for (const char* secret : {"", "GEZDGNBVGY3TQOJ1"}) {
    SCOPED_TRACE(secret);
    auto code = generateTOTPCode(secret, at(1111111111));
    ASSERT_FALSE(code.has_value());
    EXPECT_TRUE(core::Is(code.error(), ErrInvalidTOTPSecret));
  }
}

TEST(TOTPTest, FirstStepOfTheEpochAndTimesBeforeIt) {
  // Step 0 has no previous step; its code is still accepted throughout it.
  auto code = generateTOTPCode(kRFCSecret, at(0));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, "755224");
  // 0 and 29 are the ends of step 0. 59 is the last second of step 1, where the code still passes
  // as that of the previous step.
  for (int64_t seconds : {0, 29, 59}) {
    SCOPED_TRACE(seconds);
    auto valid = validateTOTP("755224", kRFCSecret, at(seconds));
    ASSERT_TRUE(valid.has_value());
    EXPECT_TRUE(*valid);
  }
  // Times before the epoch need a check of their own. Integer division rounds towards zero, so -1
  // / 30 is 0, and without the check the instant would count as step 0 and its code would match.
  for (core::Time t : {core::Time{}, at(-1), at(-30)}) {
    SCOPED_TRACE(t.unixNanos());
    auto generated = generateTOTPCode(kRFCSecret, t);
    ASSERT_FALSE(generated.has_value());
    EXPECT_TRUE(core::Is(generated.error(), ErrTOTPTimeOutOfRange));
    auto valid = validateTOTP("755224", kRFCSecret, t);
    ASSERT_FALSE(valid.has_value());
    EXPECT_TRUE(core::Is(valid.error(), ErrTOTPTimeOutOfRange));
  }
}

// A minimal reading of the key URI, written apart from the encoder under test.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there, otherwise the '%' is copied as it stands. "%3A" becomes ':', and
    // the index moves on by 2 here and by 1 in the loop. A '+' stays a '+' and does not turn into
    // a blank.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct ParsedURI {
  std::string scheme;
  std::string host;
  // Kept encoded, because after decoding an escaped ':' could not be told from the one that
  // separates issuer and account.
  std::string rawLabel;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
};

std::optional<ParsedURI> parseURI(std::string_view uri) {
  ParsedURI parsed;
  const size_t schemeEnd = uri.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  parsed.scheme = uri.substr(0, schemeEnd);
  // From here on positions count from the start of the host, so the '/' found next is the one that
  // ends it and not part of "://".
  uri.remove_prefix(schemeEnd + 3);
  const size_t slash = uri.find('/');
  const size_t question = uri.find('?');
  if (slash == std::string_view::npos || question == std::string_view::npos) return std::nullopt;
  parsed.host = uri.substr(0, slash);
  parsed.rawLabel = uri.substr(slash + 1, question - slash - 1);
  std::string_view query = uri.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Without a further '&' the position is npos, and substr then takes the rest.
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Splitting comes before decoding, so an escaped '&' or '=' inside a value stays part of it.
    parsed.query.emplace_back(percentDecode(pair.substr(0, eq)),
                              percentDecode(pair.substr(eq + 1)));
    // Needed to end the loop: npos + 1 wraps to 0, so removing that many characters would leave
    // the query unchanged.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return parsed;
}

TEST(TOTPTest, KeyURIHasTheAuthenticatorForm) {
  // A blank is written as %20, and "ü" as its two UTF-8 bytes, %C3%BC. The parameters come in
  // alphabetical order, and '@' stays as it is.
  EXPECT_EQ(totpKeyURI("Acme Co", "jürgen müller@example.com", "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/Acme%20Co:j%C3%BCrgen%20m%C3%BCller@example.com"
            "?algorithm=SHA1&digits=6&issuer=Acme%20Co&period=30&secret=JBFHX9CSUMMI2IFV");
  // A ':' inside the issuer or the account is escaped; only the separator stays literal.
  EXPECT_EQ(totpKeyURI("a:b", "c:d", "S"),
            "otpauth://totp/a%3Ab:c%3Ad?algorithm=SHA1&digits=6&issuer=a%3Ab&period=30&secret=S");
}

TEST(TOTPTest, GeneratedKeyParsesBack) {
  // The names hold characters with a meaning in URIs, such as '&', '+', '/', '?', '#', '%' and
  // '=', next to non-ASCII letters and marks like '~' that need no escape.
  const std::string issuer = "Acme & Co+ / Ünïcode? #1 ~x_y.z-";
  const std::string account = "Jürgen Müller <j@example.com> 100%=";
  auto key = generateTOTPKey(issuer, account);
  ASSERT_TRUE(key.has_value()) << key.error().message();

  // 20 bytes are 160 bits, and at 5 bits a character that makes 32.
  ASSERT_EQ(key->secret.size(), 32u);
  EXPECT_EQ(key->secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  auto bytes = base32Decode(key->secret);  // 20 bytes need no padding
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 20u);

  // Some readers take '+' for a blank, and '#' would start a fragment and cut off the rest, so
  // none of these may appear unescaped.
  EXPECT_EQ(key->url.find(' '), std::string::npos) << key->url;
  EXPECT_EQ(key->url.find('+'), std::string::npos) << key->url;
  EXPECT_EQ(key->url.find('#'), std::string::npos) << key->url;
  auto parsed = parseURI(key->url);
  ASSERT_TRUE(parsed.has_value()) << key->url;
  EXPECT_EQ(parsed->scheme, "otpauth");
  EXPECT_EQ(parsed->host, "totp");
  // Neither name contains a ':', so the one found must be the separator.
  EXPECT_EQ(std::count(parsed->rawLabel.begin(), parsed->rawLabel.end(), ':'), 1)
      << parsed->rawLabel;
  EXPECT_EQ(percentDecode(parsed->rawLabel), issuer + ":" + account);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"algorithm", "SHA1"}, {"digits", "6"},         {"issuer", issuer},
      {"period", "30"},      {"secret", key->secret},
  };
  // Comparing whole lists also checks the order and that there is no further parameter.
  EXPECT_EQ(parsed->query, want);

  // The new secret must work as it is, without padding, for both generating and validating.
  auto code = generateTOTPCode(key->secret, at(1700000000));
  ASSERT_TRUE(code.has_value());
  auto valid = validateTOTP(*code, key->secret, at(1700000000));
  ASSERT_TRUE(valid.has_value());
  EXPECT_TRUE(*valid);
}

TEST(TOTPTest, KeysAreRandomAndNeedIssuerAndAccount) {
  std::set<std::string> secrets;
  for (int i = 0; i < 20; ++i) {
    auto key = generateTOTPKey("Havrel", "user@example.com");
    ASSERT_TRUE(key.has_value());
    secrets.insert(key->secret);
  }
  // The set drops duplicates, so one repeated secret would give fewer than 20. The names are the
  // same each time and cannot cause the difference.
  EXPECT_EQ(secrets.size(), 20u);

  auto noIssuer = generateTOTPKey("", "user@example.com");
  ASSERT_FALSE(noIssuer.has_value());
  EXPECT_TRUE(core::Is(noIssuer.error(), ErrEmptyTOTPIssuer));
  auto noAccount = generateTOTPKey("Havrel", "");
  ASSERT_FALSE(noAccount.has_value());
  EXPECT_TRUE(core::Is(noAccount.error(), ErrEmptyTOTPAccount));
}

TEST(TOTPTest, DefaultAccountLabel) {
  // SHA-1 of the ID is a13143817bc019ccf1f2c3b120e5c2deece70fe9; in lower-case base32 it is
  // "ueyuhal3yam4z4psyoysbzoc33wood7j" (computed with sha1sum and basenc).
  const char* id = "6f1d2c3e-8a7b-4c5d-9e0f-123456789abc";
  struct Case {
    std::string userID;
    std::string issuer;
    std::string label;
  };
  // With an ID the label is "user-" and the first ten characters of the base32 text above. The ID
  // is trimmed before hashing, so the second case gives the same label, and the issuer plays no
  // part. A blank ID falls back to the issuer followed by "account", or to "account" alone when
  // the issuer is empty too.
  const Case cases[] = {
      {id, "Havrel Account", "user-ueyuhal3ya"},
      {std::string(" \t") + id + "\n", "", "user-ueyuhal3ya"},
      {"", "Havrel Account", "Havrel Account account"},
      {" \t\n", "Acme", "Acme account"},
      {"", "", "account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userID + "|" + c.issuer);
    auto label = deriveDefaultAccountLabel(c.userID, c.issuer);
    ASSERT_TRUE(label.has_value()) << label.error().message();
    EXPECT_EQ(*label, c.label);
  }
}

}  // namespace
}  // namespace havrel::crypto
