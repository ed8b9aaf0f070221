// A fake OAuth 2.0 provider for the tests: /authorize, /token and /userinfo on a real server of
// 127.0.0.1 on a free port, started and stopped by the test. It checks what a well-behaved client
// sends (the form, the client's credentials, a PKCE verifier whose S256 is the challenge of the
// authorisation, the bearer token) and refuses the rest as a provider would; a mode makes either
// endpoint misbehave instead.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/jwt.h"
#include "server/server.h"
#include "web/router.h"
#include "web/url.h"

namespace havrel::server::testing {

// The query parameters of a URL (the provider's redirects, the authorisation URL), decoded.
inline std::map<std::string, std::string> queryOf(std::string_view url) {
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  for (auto& [k, v] : web::parseQuery(url.substr(q + 1))) out[k] = v;
  return out;
}

class FakeOAuthProvider {
 public:
  enum class Mode {
    kNormal,
    kGarbage,        // 200 with bytes that are no text at all
    kNotJSON,        // 200 with an HTML page
    kServerError,    // 500 with an error page
    kNoAccessToken,  // 200 with a JSON object lacking access_token
    kNoUserID,       // 200 with a profile lacking sub and id
    kSlow,           // the reply waits until the provider is stopped (at most 5 s)
    kEcho,           // 401 naming the secrets it was sent, as a careless provider might
    kRedirect,       // 302 to /moved, which a client must not follow
    kHuge,           // 200 with 2 MiB
  };

  struct TokenRequest {
    std::string contentType;
    std::string accept;
    std::map<std::string, std::string> form;
  };

  static constexpr const char* kClientID = "havrel-client";
  static constexpr const char* kClientSecret = "fake-client-secret-0123456789abcdef";
  static constexpr const char* kRedirectURL = "http://127.0.0.1:1/api/auth/oauth/callback/fake";

  FakeOAuthProvider() {
    router_.get("/authorize", [this](web::Context& c) { authorize(c); });
    router_.post("/token", [this](web::Context& c) { token(c); });
    router_.get("/userinfo", [this](web::Context& c) { userinfo(c); });
    router_.get("/moved", [this](web::Context& c) {
      std::lock_guard lock(mu_);
      ++movedHits_;
      c.json(200, nlohmann::json{{"access_token", "moved-token"}, {"sub", "moved"}});
    });
    router_.post("/moved", [this](web::Context& c) {
      std::lock_guard lock(mu_);
      ++movedHits_;
      c.json(200, nlohmann::json{{"access_token", "moved-token"}});
    });
    Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.shutdownGrace = std::chrono::milliseconds(500);
    options.workers = 4;  // stalled replies must not hold up the rest
    auto started = Server::start(router_, options);
    EXPECT_TRUE(started) << started.error().message();
    if (started) server_ = std::move(*started);
  }
  ~FakeOAuthProvider() { stop(); }
  FakeOAuthProvider(const FakeOAuthProvider&) = delete;
  FakeOAuthProvider& operator=(const FakeOAuthProvider&) = delete;

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (server_) server_->shutdown();
  }

  bool running() const { return server_ != nullptr; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // The user whom the next authorisations sign in.
  void signInAs(nlohmann::json userinfo) {
    std::lock_guard lock(mu_);
    user_ = std::move(userinfo);
  }
  void setTokenMode(Mode mode) {
    std::lock_guard lock(mu_);
    tokenMode_ = mode;
  }
  void setUserinfoMode(Mode mode) {
    std::lock_guard lock(mu_);
    userinfoMode_ = mode;
  }

  std::vector<TokenRequest> tokenRequests() const {
    std::lock_guard lock(mu_);
    return tokenRequests_;
  }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mu_);
    return authorizationHeaders_;
  }
  // Why the provider refused the client's last request, empty when it did not.
  std::string lastRefusal() const {
    std::lock_guard lock(mu_);
    return lastRefusal_;
  }
  int requestCount() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(tokenRequests_.size() + authorizationHeaders_.size());
  }
  int movedHits() const {
    std::lock_guard lock(mu_);
    return movedHits_;
  }

 private:
  struct Grant {
    std::string challenge;
    std::string redirectURI;
    nlohmann::json user;
    bool used = false;
  };

  void refuse(web::Context& c, int status, const std::string& error, const std::string& why) {
    lastRefusal_ = why;
    c.json(status, nlohmann::json{{"error", error}, {"error_description", why}});
  }

  // Answers as a provider's sign-in page would once the user agreed: a redirect back to the
  // client with a new code and the state as it came.
  void authorize(web::Context& c) {
    std::lock_guard lock(mu_);
    if (c.query("response_type") != "code") return refuse(c, 400, "invalid_request", "type");
    if (c.query("client_id") != kClientID) return refuse(c, 400, "invalid_client", "client_id");
    if (c.query("code_challenge_method") != "S256") {
      return refuse(c, 400, "invalid_request", "method");
    }
    if (c.query("code_challenge").size() != 43) {
      return refuse(c, 400, "invalid_request", "challenge");
    }
    if (!c.hasQuery("state")) return refuse(c, 400, "invalid_request", "state");
    const std::string code = "code-" + std::to_string(++codes_);
    grants_[code] = Grant{c.query("code_challenge"), c.query("redirect_uri"), user_};
    const std::string redirect = c.query("redirect_uri");
    c.redirect(302, redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" +
                        web::queryEscape(code) + "&state=" + web::queryEscape(c.query("state")));
  }

  // Holds a reply of the slow mode until the provider stops.
  void stall(std::unique_lock<std::mutex>& lock) {
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_; });
  }

  bool misbehave(web::Context& c, Mode mode, std::unique_lock<std::mutex>& lock) {
    switch (mode) {
      case Mode::kNormal:
        return false;
      case Mode::kGarbage:
        c.data(200, "application/json", std::string("\xff\xfe\x00\x01{{", 6));
        return true;
      case Mode::kNotJSON:
        c.data(200, "text/html", "<html><body>Sign-in is down</body></html>");
        return true;
      case Mode::kServerError:
        c.data(500, "text/html", "<h1>Internal Server Error</h1>");
        return true;
      case Mode::kNoAccessToken:
        c.json(200, nlohmann::json{{"token_type", "Bearer"}, {"expires_in", 3600}});
        return true;
      case Mode::kNoUserID:
        c.json(200, nlohmann::json{{"email", "someone@example.com"}, {"name", "No ID"}});
        return true;
      case Mode::kSlow:
        stall(lock);
        c.json(200, nlohmann::json{{"access_token", "late"}, {"sub", "late"}});
        return true;
      case Mode::kEcho: {
        std::map<std::string, std::string> sent;
        for (auto& [k, v] : web::parseQuery(c.request().body)) sent[k] = v;
        const std::string bearer =
            std::string(c.request().headers.get("Authorization").value_or(""));
        c.data(401, "text/plain",
               "refused: " + sent["client_secret"] + " " + sent["code_verifier"] + " " +
                   sent["code"] + " " + bearer + " " + web::queryEscape(sent["client_secret"]));
        return true;
      }
      case Mode::kRedirect:
        c.redirect(302, url("/moved"));
        return true;
      case Mode::kHuge:
        c.data(200, "application/json",
               "{\"access_token\":\"x\",\"pad\":\"" + std::string(2 << 20, 'a') + "\"}");
        return true;
    }
    return false;
  }

  void token(web::Context& c) {
    std::unique_lock lock(mu_);
    TokenRequest request{std::string(c.request().headers.get("Content-Type").value_or("")),
                         std::string(c.request().headers.get("Accept").value_or("")),
                         {}};
    for (auto& [k, v] : web::parseQuery(c.request().body)) request.form[k] = v;
    tokenRequests_.push_back(request);
    if (misbehave(c, tokenMode_, lock)) return;
    auto& form = request.form;
    if (request.contentType != "application/x-www-form-urlencoded") {
      return refuse(c, 400, "invalid_request", "content type");
    }
    if (form["grant_type"] != "authorization_code") {
      return refuse(c, 400, "unsupported_grant_type", "grant_type");
    }
    if (form["client_id"] != kClientID || form["client_secret"] != kClientSecret) {
      return refuse(c, 401, "invalid_client", "client credentials");
    }
    const auto grant = grants_.find(form["code"]);
    if (grant == grants_.end() || grant->second.used) {
      return refuse(c, 400, "invalid_grant", "unknown or used code");
    }
    if (form["redirect_uri"] != grant->second.redirectURI) {
      return refuse(c, 400, "invalid_grant", "redirect_uri differs");
    }
    // RFC 7636: BASE64URL(SHA256(code_verifier)) == code_challenge.
    const auto digest = crypto::sha256(form["code_verifier"]);
    if (!digest) return refuse(c, 500, "server_error", "sha256");
    const std::string challenge = crypto::base64URLEncode(
        std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
    if (challenge != grant->second.challenge) {
      return refuse(c, 400, "invalid_grant", "code_verifier does not match the challenge");
    }
    grant->second.used = true;
    const std::string access = "access-" + std::to_string(++tokens_);
    users_[access] = grant->second.user;
    lastRefusal_.clear();
    c.json(200, nlohmann::json{{"access_token", access},
                               {"token_type", "Bearer"},
                               {"refresh_token", "refresh-" + std::to_string(tokens_)},
                               {"expires_in", 3600}});
  }

  void userinfo(web::Context& c) {
    std::unique_lock lock(mu_);
    const std::string authorization =
        std::string(c.request().headers.get("Authorization").value_or(""));
    authorizationHeaders_.push_back(authorization);
    if (misbehave(c, userinfoMode_, lock)) return;
    constexpr std::string_view kBearer = "Bearer ";
    const auto user = authorization.starts_with(kBearer)
                          ? users_.find(authorization.substr(kBearer.size()))
                          : users_.end();
    if (user == users_.end()) return refuse(c, 401, "invalid_token", "unknown bearer token");
    lastRefusal_.clear();
    c.json(200, user->second);
  }

  web::Router router_;
  std::unique_ptr<Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Mode tokenMode_ = Mode::kNormal;
  Mode userinfoMode_ = Mode::kNormal;
  nlohmann::json user_ = {{"sub", "fake-user-1"},
                          {"email", "person@example.com"},
                          {"email_verified", true},
                          {"name", "A Person"}};
  int codes_ = 0;
  int tokens_ = 0;
  int movedHits_ = 0;
  std::map<std::string, Grant> grants_;
  std::map<std::string, nlohmann::json> users_;
  std::vector<TokenRequest> tokenRequests_;
  std::vector<std::string> authorizationHeaders_;
  std::string lastRefusal_;
};

}  // namespace havrel::server::testing
