// The token and OAuth configuration files of havrel-server, the durations they are written with,
// and the two flags that name them.
#include "app/token_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/config.h"

namespace havrel::app {
namespace {

using namespace std::chrono_literals;

// Secrets of the right length, distinct, each findable in a text that must not hold it.
const std::string kAccess = "access-secret-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kRefresh = "refresh-secret-RRRRRRRRRRRRRRRRRRRRRRRRRRRRR";
const std::string kPublic = "public-token-PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP";
const std::string kClientSecret = "client-secret-CCCCCCCCCCCCCCCCCC";

TEST(DurationTextTest, UnitsAndCombinations) {
  struct Case {
    const char* text;
    std::optional<core::Duration> want;
  };
  // Durations are compared to the nanosecond. The upper bound is exact: 2562047h is
  // 9223369200000000000 ns, below the 64-bit maximum of 9223372036854775807, while one hour more
  // gives 9223372800000000000 and is refused. Zero, a sign, a missing or unknown unit, an
  // upper-case unit and spaces are refused as well.
  const Case cases[] = {
      {"15m", 15min},
      {"720h", 720h},
      {"1h30m", 90min},
      {"90s", 90s},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"2h45m30.5s", 2h + 45min + 30s + 500ms},
      {"10us", std::chrono::microseconds(10)},
      {"10\xC2\xB5s", std::chrono::microseconds(10)},
      {"7ns", std::chrono::nanoseconds(7)},
      {"1s1ns", 1s + std::chrono::nanoseconds(1)},
      {"2562047h", 2562047h},  // just fits in 64 bits of nanoseconds
      {"", std::nullopt},
      {"0s", std::nullopt},
      {"0h0m", std::nullopt},
      {"-15m", std::nullopt},
      {"+15m", std::nullopt},
      {"15", std::nullopt},
      {"m", std::nullopt},
      {"15x", std::nullopt},
      {"15M", std::nullopt},
      {"1h 30m", std::nullopt},
      {" 15m", std::nullopt},
      {"1..5h", std::nullopt},
      {"2562048h", std::nullopt},
      {"99999999999999999999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sides are optionals, so a refused text has to give an empty one; a zero duration would
    // not match.
    EXPECT_EQ(parseDurationText(c.text), c.want);
  }
}

// Starts from object() so that an empty map would still be written as {} and not as null. The map
// holds strings alone, so a member of another type has to be set on the parsed text afterwards.
std::string tokenFile(const std::map<std::string, std::string>& members) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j.dump();
}

// The lifetimes are left out, which makes this the smallest set of members that is accepted; each
// call returns a new map that a test may change.
std::map<std::string, std::string> goodTokens() {
  return {{"access_secret", kAccess}, {"refresh_secret", kRefresh}, {"public_token", kPublic}};
}

// Looks for the first and the last 12 characters of each secret, so a message that quotes a
// shortened one is caught too. For kAccess that is "access-secre" and twelve times A. The hyphen
// matters: a message may name the member access_secret, whose underscore keeps it from matching.
void expectNoSecret(const std::string& text) {
  for (const auto& secret : {kAccess, kRefresh, kPublic, kClientSecret}) {
    // Not even a part of one.
    EXPECT_EQ(text.find(secret.substr(0, 12)), std::string::npos) << text;
    EXPECT_EQ(text.find(secret.substr(secret.size() - 12)), std::string::npos) << text;
  }
}

TEST(TokenConfigTest, ReadsTheSecretsAndLifetimes) {
  auto members = goodTokens();
  auto config = parseTokenConfig(tokenFile(members), "t.json");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->accessSecret, kAccess);
  EXPECT_EQ(config->refreshSecret, kRefresh);
  EXPECT_EQ(config->publicToken, kPublic);
  // The file names no lifetimes here, so these are the defaults.
  EXPECT_EQ(config->accessTTL, 15min);
  EXPECT_EQ(config->refreshTTL, 720h);

  members["access_ttl"] = "5m";
  members["refresh_ttl"] = "1h30m";
  members["public_token"] = std::string(32, 'p');  // exactly the shortest allowed
  config = parseTokenConfig(tokenFile(members), "t.json");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->accessTTL, 5min);
  EXPECT_EQ(config->refreshTTL, 90min);
}

TEST(TokenConfigTest, RefusesWhatCannotBeUsedAndNamesOnlyFileAndMember) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Sets a member or adds a new one, which is how the misspelt row puts a key into an otherwise
  // good file.
  const auto with = [](const std::string& member, const std::string& value) {
    auto m = goodTokens();
    m[member] = value;
    return tokenFile(m);
  };
  const auto without = [](const std::string& member) {
    auto m = goodTokens();
    m.erase(member);
    return tokenFile(m);
  };
  // with() can store strings only, so the number is put in after parsing a good file back.
  nlohmann::json numeric = nlohmann::json::parse(tokenFile(goodTokens()));
  numeric["refresh_secret"] = 12345;
  // The text is cut 20 bytes into the value of access_secret, so the parser fails in the middle of
  // a secret. A parser's own message may quote what it read last, and expectNoSecret() checks that
  // none of it gets through.
  const std::string cut = tokenFile(goodTokens());
  // Each text has a single fault, so the expected error does not depend on the order of the
  // checks. access_secret and refresh_secret are cut to 31 bytes, one below the minimum.
  const Case cases[] = {
      {"malformed JSON, cut inside a secret", cut.substr(0, cut.find(kAccess) + 20),
       "t.json: not a JSON object: malformed JSON"},
      {"not an object", "[\"" + kAccess + "\"]", "t.json: not a JSON object"},
      {"empty file", "", "t.json: not a JSON object"},
      {"no access_secret", without("access_secret"), "t.json: access_secret is missing"},
      {"no refresh_secret", without("refresh_secret"), "t.json: refresh_secret is missing"},
      {"no public_token", without("public_token"), "t.json: public_token is missing"},
      {"short access_secret", with("access_secret", kAccess.substr(0, 31)),
       "t.json: access_secret must be at least 32 bytes"},
      {"short refresh_secret", with("refresh_secret", kRefresh.substr(0, 31)),
       "t.json: refresh_secret must be at least 32 bytes"},
      {"short public_token", with("public_token", "short"),
       "t.json: public_token must be at least 32 bytes"},
      {"equal secrets", with("refresh_secret", kAccess),
       "t.json: access_secret and refresh_secret must differ"},
      {"secret of the wrong type", numeric.dump(), "t.json: refresh_secret must be a string"},
      {"bad access_ttl", with("access_ttl", "15 minutes"),
       "t.json: access_ttl must be a positive duration"},
      {"zero refresh_ttl", with("refresh_ttl", "0s"),
       "t.json: refresh_ttl must be a positive duration"},
      {"empty access_ttl", with("access_ttl", ""),
       "t.json: access_ttl must be a positive duration"},
      {"misspelt member", with("acess_ttl", "1m"), "t.json: unknown member \"acess_ttl\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parseTokenConfig(c.text, "t.json");
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().message().starts_with(c.error)) << config.error().message();
    expectNoSecret(config.error().message());
  }
}

// A provider that is accepted as it stands. The name also goes into client_id and redirect_url, so
// two providers differ in more than their name. The URLs cover a query string and plain http with
// a port. nlohmann/json makes an object of a brace list when every element is a pair that starts
// with a string, and an array otherwise, so scopes becomes an array of two strings.
nlohmann::json goodProvider(const std::string& name) {
  return {{"name", name},
          {"client_id", "id-" + name},
          {"client_secret", kClientSecret},
          {"authorize_url", "https://accounts.example.com/o/oauth2/auth?prompt=consent"},
          {"token_url", "https://oauth2.example.com/token"},
          {"userinfo_url", "http://127.0.0.1:9/userinfo"},
          {"redirect_url", "https://app.example.com/api/auth/oauth/callback/" + name},
          {"scopes", {"openid", "email"}}};
}

TEST(OAuthConfigTest, ReadsEveryProvider) {
  const nlohmann::json file = {{"frontend_url", "https://app.example.com"},
                               {"providers", {goodProvider("google"), goodProvider("git-hub")}}};
  const auto config = parseOAuthConfig(file.dump(), "o.json");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->frontendURL, "https://app.example.com");
  ASSERT_EQ(config->providers.size(), 2u);
  const auto& p = config->providers[0];
  EXPECT_EQ(p.name, "google");
  EXPECT_EQ(p.clientID, "id-google");
  EXPECT_EQ(p.clientSecret, kClientSecret);
  EXPECT_EQ(p.authorizeURL, "https://accounts.example.com/o/oauth2/auth?prompt=consent");
  EXPECT_EQ(p.tokenURL, "https://oauth2.example.com/token");
  EXPECT_EQ(p.userinfoURL, "http://127.0.0.1:9/userinfo");
  EXPECT_EQ(p.redirectURL, "https://app.example.com/api/auth/oauth/callback/google");
  EXPECT_EQ(p.scopes, (std::vector<std::string>{"openid", "email"}));
  // goodProvider() sets no timeout, so the default applies.
  EXPECT_EQ(p.timeout, kDefaultOAuthTimeout);
  EXPECT_EQ(config->providers[1].name, "git-hub");

  // Without a front end URL and scopes.
  nlohmann::json bare = goodProvider("bare");
  bare.erase("scopes");
  const auto minimal = parseOAuthConfig(nlohmann::json{{"providers", {bare}}}.dump(), "o.json");
  ASSERT_TRUE(minimal) << minimal.error().message();
  // An absent front end URL reads as an empty string and absent scopes as an empty list; neither
  // is an error.
  EXPECT_EQ(minimal->frontendURL, "");
  EXPECT_TRUE(minimal->providers[0].scopes.empty());
}

TEST(OAuthConfigTest, RefusesWhatCannotBeUsed) {
  struct Case {
    const char* name;
    nlohmann::json file;
    std::string error;
  };
  // The changed provider goes after a good one, so the error must carry index 1 and not a fixed 0.
  // withoutMember() puts its provider alone, so there the index is 0.
  const auto withMember = [](const std::string& member, nlohmann::json value) {
    nlohmann::json p = goodProvider("p");
    p[member] = std::move(value);
    return nlohmann::json{{"providers", {goodProvider("first"), p}}};
  };
  const auto withoutMember = [](const std::string& member) {
    nlohmann::json p = goodProvider("p");
    p.erase(member);
    return nlohmann::json{{"providers", {p}}};
  };
  const Case cases[] = {
      {"not an object", nlohmann::json::array(), "o.json: not a JSON object"},
      {"no providers", nlohmann::json{{"frontend_url", "https://app.example.com"}},
       "o.json: providers is missing"},
      {"empty providers", nlohmann::json{{"providers", nlohmann::json::array()}},
       "o.json: providers must be an array"},
      {"provider not an object", nlohmann::json{{"providers", {"google"}}},
       "o.json: providers[0] must be an object"},
      {"provider without a name", withoutMember("name"), "o.json: providers[0].name is missing"},
      {"empty name", withMember("name", ""), "o.json: providers[1].name must not be empty"},
      {"name with a slash", withMember("name", "a/b"), "o.json: providers[1].name may hold only"},
      {"duplicate names",
       nlohmann::json{{"providers", {goodProvider("google"), goodProvider("google")}}},
       "o.json: providers[1].name is the name of providers[0] already"},
      {"no client_id", withoutMember("client_id"), "o.json: providers[0].client_id is missing"},
      {"no client_secret", withoutMember("client_secret"),
       "o.json: providers[0].client_secret is missing"},
      {"no redirect_url", withoutMember("redirect_url"),
       "o.json: providers[0].redirect_url is missing"},
      {"no token_url", withoutMember("token_url"), "o.json: providers[0].token_url is missing"},
      {"ftp token_url", withMember("token_url", "ftp://example.com/token"),
       "o.json: providers[1].token_url must be an http:// or https:// URL"},
      {"URL without a host", withMember("userinfo_url", "https:///userinfo"),
       "o.json: providers[1].userinfo_url must be an http:// or https:// URL"},
      {"script URL", withMember("authorize_url", "javascript:alert(1)"),
       "o.json: providers[1].authorize_url must be an http:// or https:// URL"},
      {"URL with a space", withMember("redirect_url", "https://app.example.com/a b"),
       "o.json: providers[1].redirect_url must be an http:// or https:// URL"},
      {"secret of the wrong type", withMember("client_secret", 42),
       "o.json: providers[1].client_secret must be a string"},
      {"scopes not an array", withMember("scopes", "openid email"),
       "o.json: providers[1].scopes must be an array"},
      {"scope with a space", withMember("scopes", {"openid", "email profile"}),
       "o.json: providers[1].scopes[1] must be a non-empty string"},
      {"misspelt provider member", withMember("clientsecret", kClientSecret),
       "o.json: unknown member \"clientsecret\" in providers[1]"},
      {"misspelt top-level member",
       nlohmann::json{{"frontend", "x"}, {"providers", {goodProvider("p")}}},
       "o.json: unknown member \"frontend\""},
      {"bad frontend_url",
       nlohmann::json{{"frontend_url", "app.example.com"}, {"providers", {goodProvider("p")}}},
       "o.json: frontend_url must be an http:// or https:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parseOAuthConfig(c.file.dump(), "o.json");
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().message().starts_with(c.error)) << config.error().message();
    // The row with the misspelt clientsecret holds the secret under an unknown key, so the message
    // has to name the key without its value.
    expectNoSecret(config.error().message());
  }
}

// Gives each test a directory of its own for config files, made in SetUp() and removed with its
// contents in TearDown().
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "havrel-cfg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before the path is returned.
    std::ofstream(path) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, LoadsFilesAndNamesThemInErrors) {
  const std::string tokens = file("tokens.json", tokenFile(goodTokens()));
  const auto loaded = loadTokenConfig(tokens);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->accessSecret, kAccess);

  const std::string missing = (dir_ / "absent.json").string();
  const auto absent = loadTokenConfig(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "token config " + missing + ": cannot read: No such file or directory");

  auto members = goodTokens();
  members["refresh_secret"] = kAccess;
  // The loader passes the parser's refusal on, with "token config" and the full path in front of
  // it where parseTokenConfig() puts the bare name it is given.
  const auto equal = loadTokenConfig(file("equal.json", tokenFile(members)));
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().message(), "token config " + (dir_ / "equal.json").string() +
                                         ": access_secret and refresh_secret must differ");

  const std::string oauth =
      file("oauth.json", nlohmann::json{{"providers", {goodProvider("google")}}}.dump());
  const auto providers = loadOAuthConfig(oauth);
  ASSERT_TRUE(providers) << providers.error().message();
  EXPECT_EQ(providers->providers.at(0).name, "google");

  // The file is one byte over 1 MiB and holds only spaces. Spaces would be refused as JSON too, so
  // the message is checked for "larger than" to show that the size was the reason.
  const auto big = loadOAuthConfig(file("big.json", std::string(1024 * 1024 + 1, ' ')));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than"), std::string::npos);
}

TEST(ConfigFlagsTest, TokenAndOAuthFilesFromFlagOrEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string tokenConfig;
    std::string oauthConfig;
  };
  // In the last row both sources name a token file and the flag's path is expected; the OAuth path
  // stays empty, since neither source sets it.
  const Case cases[] = {
      {"neither", {}, {}, "", ""},
      {"flags",
       {"--token-config", "/etc/t.json", "--oauth-config=/etc/o.json"},
       {},
       "/etc/t.json",
       "/etc/o.json"},
      {"environment",
       {},
       {{"HAVREL_TOKEN_CONFIG", "/env/t.json"}, {"HAVREL_OAUTH_CONFIG", "/env/o.json"}},
       "/env/t.json",
       "/env/o.json"},
      {"the flag wins",
       {"--token-config", "/flag/t.json"},
       {{"HAVREL_TOKEN_CONFIG", "/env/t.json"}},
       "/flag/t.json",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment comes in as a lookup function, so a row supplies its own map without
    // changing the environment of the test process. A name missing from the map gives nullopt,
    // which stands for an unset variable.
    const auto config = parseConfig(c.args, [&](std::string_view name) {
      const auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->tokenConfig, c.tokenConfig);
    EXPECT_EQ(config->oauthConfig, c.oauthConfig);
  }
  const std::string help = usage();
  // The help must show each variable on the line right after its flag, indented by six spaces.
  EXPECT_NE(help.find("--token-config PATH\n      HAVREL_TOKEN_CONFIG"), std::string::npos);
  EXPECT_NE(help.find("--oauth-config PATH\n      HAVREL_OAUTH_CONFIG"), std::string::npos);
}

}  // namespace
}  // namespace havrel::app
