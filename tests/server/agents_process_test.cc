// havrel-server with proxy nodes configured, as an operator runs it: an agent reports, a user
// gets working VLESS links, root sees the agent, and the platform's services read the overview.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/http_client.h"
#include "server/server_process.h"
#include "web/url.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::kRootEmail;
using testing::kRootPassword;
using testing::ServerProcess;
using Json = nlohmann::json;

// Drives one spawned server, set up with two proxy nodes through its environment, from the sides
// of an agent, a user, root and an internal service. The report sent with this token feeds both
// root's agent status and the user's node list, so it has to be accepted before either is read.
// parseLink takes the returned links apart so that their decoded parts can be compared. The last
// steps depend on time: they wait until the agent counts as silent and then fill the registry.
constexpr const char* kServiceToken = "svc-7f3a9c1d2e";

// The parts of a vless:// link, decoded.
struct VLESSLink {
  std::string uuid;
  std::string host;
  int port = 0;
  // A map keeps one value per key, so if a link repeats a parameter the last one is kept.
  std::map<std::string, std::string> query;
  std::string tag;
};

std::optional<VLESSLink> parseLink(std::string_view link) {
  if (!link.starts_with("vless://")) return std::nullopt;
  link.remove_prefix(8);
  const size_t at = link.find('@');
  const size_t q = link.find('?');
  const size_t hash = link.find('#');
  // All three delimiters must be present and in this order. The lengths computed below, such as q
  // - at - 1, are unsigned and would wrap around otherwise.
  if (at == link.npos || q == link.npos || hash == link.npos || !(at < q && q < hash)) {
    return std::nullopt;
  }
  VLESSLink out;
  out.uuid = link.substr(0, at);
  const std::string_view hostPort = link.substr(at + 1, q - at - 1);
  // The search runs from the end because an IPv6 host contains colons itself; the first colon of
  // [2001:db8::7]:443 would cut the address apart.
  const size_t colon = hostPort.rfind(':');
  if (colon == hostPort.npos) return std::nullopt;
  out.host = hostPort.substr(0, colon);
  out.port = std::stoi(std::string(hostPort.substr(colon + 1)));
  for (auto& [k, v] : web::parseQuery(link.substr(q + 1, hash - q - 1))) out.query[k] = v;
  const auto tag = web::percentDecode(link.substr(hash + 1), true);
  if (!tag) return std::nullopt;
  out.tag = *tag;
  return out;
}

class AgentsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "havrel-agents-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const std::string passwordFile = (dir_ / "root-password").string();
    std::ofstream(passwordFile) << kRootPassword << "\n";
    // The limits are small so that one test can reach both: an agent is stale after 3 seconds and
    // two agents fill the registry. The node list mixes a URL with a trailing slash and a
    // bracketed IPv6 address after a blank, and the path contains a space, so parsing and escaping
    // are both exercised.
    ASSERT_TRUE(process_.start(
        {"--listen", "127.0.0.1:0", "--root-email", kRootEmail, "--root-password-file",
         passwordFile, "--email-verification", "off", "--agent-stale-after", "3s", "--max-agents",
         "2"},
        {"XRAY_PROXY_NODES=https://hk-1.example.com:8443/, [2001:db8::7]:443",
         "XRAY_XHTTP_PATH=/stream path", "XRAY_XHTTP_PORT=8443", "XRAY_TCP_PORT=9443",
         std::string("INTERNAL_SERVICE_TOKEN=") + kServiceToken}));
    const auto port = process_.port();
    ASSERT_TRUE(port) << process_.output();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    // The process is stopped before its directory is removed, so it does not lose files while it
    // is still running.
    process_.signal(SIGTERM);
    if (!process_.waitExit(15s)) process_.kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The headers are taken by value so that the content type can be added without changing the
  // caller's list, which is reused for several requests.
  std::pair<long, Json> send(const std::string& method, const std::string& path,
                             std::vector<std::string> headers, const std::string& body = "") {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    const auto reply = method == "GET" ? client_.get(base_ + path, headers)
                                       : client_.post(base_ + path, body, headers);
    // A 204 reply has no body to parse; with exceptions off that gives a discarded value, and the
    // caller looks at the status alone.
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }
  std::string signIn(const std::string& email, const std::string& password) {
    const auto [status, body] =
        send("POST", "/api/auth/login", {}, Json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(status, 200) << body.dump() << process_.output();
    return body.is_object() ? body.value("token", "") : "";
  }

  std::filesystem::path dir_;
  ServerProcess process_;
  std::string base_;
  CurlClient client_;
};

TEST_F(AgentsProcessTest, AgentReportsUsersGetLinksRootSeesTheAgent) {
  // A new user signs up and in.
  auto [status, body] =
      send("POST", "/api/auth/register", {},
           R"({"name":"Nia","email":"nia@example.com","password":"n1a-Passw0rd"})");
  ASSERT_EQ(status, 201) << body.dump();
  const std::string proxyUUID = body["user"]["proxyUuid"];
  ASSERT_EQ(proxyUUID.size(), 36u);
  const std::string user = signIn("nia@example.com", "n1a-Passw0rd");
  const std::string root = signIn(kRootEmail, kRootPassword);
  ASSERT_FALSE(user.empty());
  ASSERT_FALSE(root.empty());

  // The service token guards the report route and the overview.
  const std::string report =
      R"({"agentId":"tokyo-2.example.net","name":"Tokyo 2","groups":["asia"],"healthy":true,)"
      R"("users":5,"syncRevision":"r12","xray":{"running":true,"clients":4,)"
      R"("lastSync":"2027-01-15T08:00:00Z","configHash":"h"}})";
  // The last entry is the right token with one more character, so a comparison that looks only at
  // the expected length or prefix would let it through.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{},
        {"X-Service-Token: wrong"},
        {std::string("X-Service-Token: ") + kServiceToken + "0"}}) {
    SCOPED_TRACE(headers.empty() ? "no token" : headers[0]);
    EXPECT_EQ(send("POST", "/api/internal/agents/report", headers, report).first, 401);
    EXPECT_EQ(send("GET", "/api/internal/public-overview", headers).first, 401);
  }
  const std::vector<std::string> service = {std::string("X-Service-Token: ") + kServiceToken};
  // The token is right from here on, so the refusal is about the payload: healthy is a number
  // instead of a boolean, and there is no agentId.
  std::tie(status, body) = send("POST", "/api/internal/agents/report", service, R"({"healthy":1})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, (Json{{"error", "invalid_request"}, {"message", "invalid request payload"}}));
  // The message alone is 70 * 1024 = 71680 bytes. The JSON is well formed, so the answer has to
  // come from the size, as 413 and not 400.
  std::tie(status, body) =
      send("POST", "/api/internal/agents/report", service,
           R"({"agentId":"x","message":")" + std::string(70 * 1024, 'm') + R"("})");
  EXPECT_EQ(status, 413);
  EXPECT_EQ(body["error"], "report_too_large");
  EXPECT_EQ(send("POST", "/api/internal/agents/report", service, report).first, 204);

  // Root sees the agent as it reported.
  std::tie(status, body) =
      send("GET", "/api/admin/agents/status", {"Authorization: Bearer " + root});
  ASSERT_EQ(status, 200) << body.dump();
  // One entry also shows that the refused reports left nothing behind, including the oversized one
  // from agent x.
  ASSERT_EQ(body["agents"].size(), 1u) << body.dump();
  const Json agent = body["agents"][0];
  EXPECT_EQ(agent["id"], "tokyo-2.example.net");
  EXPECT_EQ(agent["name"], "Tokyo 2");
  EXPECT_EQ(agent["groups"], Json::array({"asia"}));
  EXPECT_EQ(agent["healthy"], true);
  EXPECT_EQ(agent["users"], 5);
  EXPECT_EQ(agent["syncRevision"], "r12");
  // The whole object is compared, so an additional field would fail the check: the configHash of
  // the report must not appear here.
  EXPECT_EQ(agent["xray"],
            (Json{{"running", true}, {"clients", 4}, {"lastSync", "2027-01-15T08:00:00Z"}}));
  // A plain user may not look.
  EXPECT_EQ(send("GET", "/api/admin/agents/status", {"Authorization: Bearer " + user}).first, 403);

  // The user's node list: the configured nodes, then the agent's, each with working links.
  std::tie(status, body) = send("GET", "/api/agent/nodes", {"Authorization: Bearer " + user});
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body.size(), 3u) << body.dump();
  // The plain host is expected in the address and in sni, while the link's authority needs
  // brackets around IPv6. Configured nodes are named after the host's first label in upper case:
  // hk-1.example.com gives HK-1-NODE, and an IPv6 address, having no dots, is used whole. The
  // agent keeps the name it reported.
  const struct {
    const char* host;
    const char* linkHost;
    const char* name;
  } want[] = {{"hk-1.example.com", "hk-1.example.com", "HK-1-NODE"},
              {"2001:db8::7", "[2001:db8::7]", "2001:DB8::7-NODE"},
              {"tokyo-2.example.net", "tokyo-2.example.net", "Tokyo 2"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].host);
    const Json& node = body[i];
    EXPECT_EQ(node["address"], want[i].host);
    EXPECT_EQ(node["name"], want[i].name);
    EXPECT_EQ(node["users"], Json::array({proxyUUID}));
    // The port fields follow the XRAY_XHTTP_PORT and XRAY_TCP_PORT settings for every node, even
    // the one configured with :443. The links checked below carry other ports, 443 and 1443, so
    // the two sets must not be mixed up.
    EXPECT_EQ(node["port"], 8443);
    EXPECT_EQ(node["xhttp_port"], 8443);
    EXPECT_EQ(node["tcp_port"], 9443);
    EXPECT_EQ(node["path"], "/stream path");
    const auto xhttp = parseLink(node["uri_scheme_xhttp"].get<std::string>());
    const auto tcp = parseLink(node["uri_scheme_tcp"].get<std::string>());
    ASSERT_TRUE(xhttp && tcp) << node.dump();
    // Both links go through the same checks by pointer. Reading a parameter with at() throws if it
    // is missing, so an absent one fails the test instead of comparing as empty.
    for (const auto* link : {&*xhttp, &*tcp}) {
      EXPECT_EQ(link->uuid, proxyUUID);
      EXPECT_EQ(link->host, want[i].linkHost);
      EXPECT_EQ(link->query.at("sni"), want[i].host);
      EXPECT_EQ(link->query.at("security"), "tls");
      EXPECT_EQ(link->query.at("encryption"), "none");
      EXPECT_EQ(link->tag, want[i].name);
    }
    EXPECT_EQ(xhttp->port, 443);
    EXPECT_EQ(xhttp->query.at("type"), "xhttp");
    EXPECT_EQ(xhttp->query.at("host"), want[i].host);
    // The path was configured with a space, so it matches only if the link escapes it in a way
    // that decodes back to the same text.
    EXPECT_EQ(xhttp->query.at("path"), "/stream path");
    EXPECT_EQ(xhttp->query.at("mode"), "auto");
    EXPECT_EQ(xhttp->query.at("alpn"), "h2,http/1.1,h3");
    EXPECT_EQ(tcp->port, 1443);
    EXPECT_EQ(tcp->query.at("type"), "tcp");
    EXPECT_EQ(tcp->query.at("flow"), "xtls-rprx-vision");
  }

  // The overview counts root and the new user.
  std::tie(status, body) = send("GET", "/api/internal/public-overview", service);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["registeredUsers"], 2);
  EXPECT_TRUE(body["updatedAt"].is_string());

  // An agent that falls silent stays listed, unhealthy.
  std::this_thread::sleep_for(3200ms);
  std::tie(status, body) =
      send("GET", "/api/admin/agents/status", {"Authorization: Bearer " + root});
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["agents"].size(), 1u);
  EXPECT_EQ(body["agents"][0]["healthy"], false);
  // Only the beginning is compared because the text goes on with the time of the last report,
  // which differs from run to run.
  EXPECT_TRUE(body["agents"][0]["message"].get<std::string>().starts_with(
      "no report for more than 3s; last report at "))
      << body.dump();

  // Two agents at most: a third is refused until one has been silent long enough to be dropped,
  // while a known one keeps reporting.
  EXPECT_EQ(send("POST", "/api/internal/agents/report", service, R"({"agentId":"second"})").first,
            204);
  // The first agent is stale by now but still occupies its place. Together with the second it
  // makes two, so a third identifier finds the registry full.
  std::tie(status, body) =
      send("POST", "/api/internal/agents/report", service, R"({"agentId":"third"})");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["error"], "agent_registry_full") << body.dump();
  // This agent is already listed, so its report renews the existing entry and needs no free place
  // even while the registry is full.
  EXPECT_EQ(send("POST", "/api/internal/agents/report", service, report).first, 204);
}

}  // namespace
}  // namespace havrel::server
