// havrel-server with its token and OAuth files: starts that must fail say why in one line and exit
// 2 before the port opens; a good pair of files turns the token endpoints and the provider on, and
// a sign-in goes through the real binary against the fake provider. No secret ever reaches the
// output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "server/http_client.h"
#include "server/oauth_fake_provider.h"
#include "server/server_process.h"
#include "web/url.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::FakeOAuthProvider;
using testing::findHeader;
using testing::queryOf;
using testing::ServerProcess;

// These three carry hyphens where the JSON keys carry underscores, so an error line that names
// access_secret is not mistaken for a leak of the value. Each runs past 32 bytes, the least the
// server takes for access_secret.
const std::string kAccess = "access-secret-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kRefresh = "refresh-secret-RRRRRRRRRRRRRRRRRRRRRRRRRRRRR";
const std::string kPublic = "public-token-PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP";

// Each test gets its own folder, fake provider and server process. The helpers write configuration
// files into the folder and hand back their paths, which reach the server as flags or variables.
// What the server prints is then searched for the expected lines and for leaked secrets.
class OAuthProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and dir_
    // takes it only once the folder exists.
    std::string pattern = (std::filesystem::temp_directory_path() / "havrel-oauth-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The server is stopped before its folder goes, so it is not running while its files are
    // deleted. The error_code overload keeps a failed removal from throwing out of the teardown.
    process_.kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string file(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the whole content is
    // written before a server is given the path. A name used twice in one test overwrites the
    // earlier file.
    std::ofstream(path) << content;
    return path.string();
  }
  std::string tokenFile(const std::string& access, const std::string& refresh) {
    return file("tokens.json", nlohmann::json{{"access_secret", access},
                                              {"refresh_secret", refresh},
                                              {"public_token", kPublic},
                                              {"access_ttl", "10m"}}
                                   .dump());
  }
  // The redirect address has no port, because the server picks one only after it has read this
  // file. The sign-in test therefore builds the callback address itself from the port it learns
  // later.
  nlohmann::json provider(const std::string& name) {
    return {{"name", name},
            {"client_id", FakeOAuthProvider::kClientID},
            {"client_secret", FakeOAuthProvider::kClientSecret},
            {"authorize_url", fake_.url("/authorize")},
            {"token_url", fake_.url("/token")},
            {"userinfo_url", fake_.url("/userinfo")},
            {"redirect_url", "http://127.0.0.1/api/auth/oauth/callback/" + name},
            {"scopes", {"openid", "email"}}};
  }

  // Looks for the first 14 characters of each secret, so a value that was cut short in a message
  // is caught too. That also covers the 20-character access secret of the "short secret" case,
  // which shares its beginning with kAccess.
  void expectNoSecret(const std::string& output) {
    for (const std::string& secret :
         {kAccess, kRefresh, kPublic, std::string(FakeOAuthProvider::kClientSecret)}) {
      EXPECT_EQ(output.find(secret.substr(0, 14)), std::string::npos) << output;
    }
  }

  FakeOAuthProvider fake_;
  ServerProcess process_;
  std::filesystem::path dir_;
};

TEST_F(OAuthProcessTest, StartsThatMustFailSayWhyAndExit2) {
  const std::string goodTokens = tokenFile(kAccess, kRefresh);
  const std::string dup =
      file("dup.json", nlohmann::json{{"providers", {provider("fake"), provider("fake")}}}.dump());
  // 20 characters is below the 32-byte minimum. The other two values are good, so the length of
  // access_secret is what the server has to complain about.
  const std::string shortSecret =
      file("short.json", nlohmann::json{{"access_secret", kAccess.substr(0, 20)},
                                        {"refresh_secret", kRefresh},
                                        {"public_token", kPublic}}
                             .dump());
  // Both secrets are long enough here, which leaves their being equal as the reason to refuse.
  const std::string equal = file("equal.json", nlohmann::json{{"access_secret", kAccess},
                                                              {"refresh_secret", kAccess},
                                                              {"public_token", kPublic}}
                                                   .dump());
  const std::string missing = (dir_ / "absent.json").string();
  const std::string oauth =
      file("oauth.json", nlohmann::json{{"providers", {provider("fake")}}}.dump());
  // The line is searched for as a substring of the output. Where it ends in a newline, the message
  // must also stop there, with nothing added after the reason.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;
  };
  // The "equal secrets" case passes its file through HAVREL_TOKEN_CONFIG and the others use the
  // flag, so both ways in are covered. The duplicate case needs good tokens, or the start could
  // fail before the providers are compared.
  const Case cases[] = {
      {"short secret",
       {"--token-config", shortSecret},
       {},
       "havrel-server: token config " + shortSecret +
           ": access_secret must be at least 32 bytes\n"},
      {"equal secrets",
       {},
       {"HAVREL_TOKEN_CONFIG=" + equal},
       "havrel-server: token config " + equal + ": access_secret and refresh_secret must differ\n"},
      {"missing file",
       {"--token-config", missing},
       {},
       "havrel-server: token config " + missing + ": cannot read: No such file or directory\n"},
      {"oauth without tokens",
       {"--oauth-config", oauth},
       {},
       "havrel-server: --oauth-config needs --token-config"},
      {"duplicate provider names",
       {"--token-config", goodTokens, "--oauth-config", dup},
       {},
       "havrel-server: oauth config " + dup + ": providers[1].name is the name of providers[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess process;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(process.start(args, c.env));
    // The exit is awaited before the output is read: that "listening" is absent proves something
    // only once the process can print no more.
    EXPECT_EQ(process.waitExit(10s), 2);
    const std::string output = process.output();
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    EXPECT_EQ(output.find("listening"), std::string::npos) << output;
    expectNoSecret(output);
  }
}

// Plays the browser by hand: login redirect, provider page, callback, then the exchange of the
// public token for an access token. Each step feeds on the redirect before it, so these steps use
// ASSERT and stop the test at the first one that breaks.
TEST_F(OAuthProcessTest, SignInThroughTheRunningServer) {
  ASSERT_TRUE(fake_.running());
  const std::string oauth =
      file("oauth.json", nlohmann::json{{"frontend_url", "https://app.example.com"},
                                        {"providers", {provider("fake"), provider("other")}}}
                             .dump());
  ASSERT_TRUE(process_.start({"--listen", "127.0.0.1:0", "--token-config",
                              tokenFile(kAccess, kRefresh), "--oauth-config", oauth},
                             {}));
  const auto port = process_.port();
  ASSERT_TRUE(port) << process_.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  EXPECT_NE(process_.output().find("tokens=on"), std::string::npos) << process_.output();
  EXPECT_NE(process_.output().find("oauthProviders=fake,other"), std::string::npos)
      << process_.output();

  CurlClient browser;
  const auto login = browser.get(base + "/api/auth/oauth/login/fake");
  ASSERT_EQ(login.code, CURLE_OK);
  ASSERT_EQ(login.status, 307) << login.body;
  // A missing header becomes an empty string, which fails the prefix check below with a readable
  // message instead of reading an empty optional.
  const std::string authorize = findHeader(login.headers, "Location").value_or("");
  ASSERT_TRUE(authorize.starts_with(fake_.url("/authorize?"))) << authorize;
  const std::string cookie = findHeader(login.headers, "Set-Cookie").value_or("");
  // The state has to be the same in the provider's address and in the cookie, since the callback
  // receives one copy from each. The cookie check includes the semicolon, so the cookie's value
  // must end exactly where the state does.
  const std::string state = queryOf(authorize)["state"];
  ASSERT_TRUE(cookie.starts_with("hv_oauth_state=" + state + ";")) << cookie;

  const auto page = browser.get(authorize);
  ASSERT_EQ(page.status, 302);
  const auto back = queryOf(findHeader(page.headers, "Location").value_or(""));
  // Only the name and value of the cookie go back, as a browser would send them, without the
  // attributes that followed the semicolon. The code and state are escaped because they are put
  // into a new query string.
  const auto landed =
      browser.get(base + "/api/auth/oauth/callback/fake?code=" + web::queryEscape(back.at("code")) +
                      "&state=" + web::queryEscape(back.at("state")),
                  {"Cookie: hv_oauth_state=" + state});
  ASSERT_EQ(landed.status, 307) << landed.body;
  const std::string frontend = findHeader(landed.headers, "Location").value_or("");
  ASSERT_TRUE(frontend.starts_with("https://app.example.com/login?")) << frontend;
  // Not const, because operator[] may insert: a missing parameter reads as empty and shows up as a
  // failed check or a refused exchange.
  auto q = queryOf(frontend);
  EXPECT_EQ(q["email"], "person@example.com");

  const auto pair = browser.post(base + "/api/auth/token/exchange",
                                 nlohmann::json{{"public_token", q["public_token"]},
                                                {"user_id", q["userId"]},
                                                {"email", q["email"]},
                                                {"roles", "user"}}
                                     .dump(),
                                 {"Content-Type: application/json"});
  EXPECT_EQ(pair.status, 200) << pair.body;
  // With exceptions turned off, a body that is not JSON gives a discarded value here instead of a
  // parse error.
  const auto tokens = nlohmann::json::parse(pair.body, nullptr, false);
  EXPECT_FALSE(tokens.value("access_token", "").empty()) << pair.body;

  // A clean stop comes before the last check, so the output searched for secrets covers the whole
  // run: start, sign-in, exchange and shutdown.
  process_.signal(SIGTERM);
  EXPECT_EQ(process_.waitExit(15s), 0);
  expectNoSecret(process_.output());
}

}  // namespace
}  // namespace havrel::server
