// The server library in-process: a router with test routes (one of them blocks until the test
// lets it go) behind a real Server on a free port of 127.0.0.1.
#include "server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/log.h"
#include "server/http_client.h"
#include "support/handler_gate.h"
#include "web/router.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::findHeader;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

using Gate = ::havrel::testing::HandlerGate;

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::string chunked(size_t total, size_t chunk) {
  std::string out;
  for (size_t sent = 0; sent < total; sent += chunk) {
    const size_t n = std::min(chunk, total - sent);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + repeat('x', n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    const auto echo = [](web::Context& c) {
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [name, value] : c.request().headers.fields()) {
        headers.push_back({name, value});
      }
      c.json(200, nlohmann::json{{"method", c.request().method},
                                 {"target", c.request().target},
                                 {"tls", c.request().tls},
                                 {"remote", c.request().remoteAddress},
                                 {"headers", headers},
                                 {"body", c.request().body}});
    };
    router_.get("/echo", echo);
    router_.post("/echo", echo);
    router_.post("/size",
                 [](web::Context& c) { c.string(200, std::to_string(c.request().body.size())); });
    router_.get("/cookies", [](web::Context& c) {
      c.response().headers.add("Set-Cookie", "a=1; Path=/");
      c.response().headers.add("Set-Cookie", "b=2; Path=/; HttpOnly");
      c.string(200, "two cookies");
    });
    router_.get("/nocontent", [](web::Context& c) { c.noContent(204); });
    router_.get("/framing", [](web::Context& c) {
      c.setHeader("Content-Length", "999");
      c.setHeader("Connection", "close");
      c.string(200, "abc");
    });
    router_.get(
        "/quick", [](web::Context& c) { c.string(200, "quick"); }, web::Blocking::kNever);
    router_.get("/slow", [this](web::Context& c) {
      gate_.pass();
      c.string(200, "done");
    });
  }

  void startServer(Options options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    auto started = Server::start(router_, std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }

  void TearDown() override {
    gate_.open();
    if (server_) server_->shutdown();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // The connection count drops once the server has freed the connection, shortly after close.
  bool noConnectionsWithin(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (server_->openConnections() != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  web::Router router_;
  Gate gate_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RouterGetsTheWholeRequest) {
  startServer();
  CurlClient client;
  const auto reply = client.post(url("/echo?x=1&y=%20"), "hello",
                                 {"X-Dup: one", "X-Dup: two", "Content-Type: text/plain"});
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  ASSERT_EQ(reply.status, 200);
  const auto echo = nlohmann::json::parse(reply.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/echo?x=1&y=%20");
  EXPECT_EQ(echo["tls"], false);
  EXPECT_TRUE(echo["remote"].get<std::string>().starts_with("127.0.0.1:")) << echo["remote"];
  EXPECT_EQ(echo["body"], "hello");
  std::vector<std::string> dups;
  for (const auto& h : echo["headers"]) {
    if (h[0] == "X-Dup") dups.push_back(h[1]);
  }
  EXPECT_EQ(dups, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ServerTest, ReplyCarriesEveryHeaderAndItsLength) {
  startServer();
  CurlClient client;
  const auto reply = client.get(url("/cookies"));
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  std::vector<std::string> cookies;
  for (const auto& [name, value] : reply.headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/; HttpOnly"}));
  EXPECT_EQ(findHeader(reply.headers, "Content-Length"), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.body, "two cookies");
}

TEST_F(ServerTest, KeepAliveFollowsTheHttpVersionAndConnectionHeader) {
  struct Case {
    const char* name;
    const char* request;
    bool staysOpen;
  };
  const Case cases[] = {
      {"1.1 default", "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"1.1 close", "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false},
      {"1.0 default", "GET /echo HTTP/1.0\r\n\r\n", false},
      {"1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  startServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(c.request));
    const auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    if (c.staysOpen) {
      ASSERT_TRUE(client.send("GET /echo?again HTTP/1.1\r\nHost: t\r\n\r\n"));
      const auto second = client.readResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(nlohmann::json::parse(second->body)["target"], "/echo?again");
    } else {
      EXPECT_TRUE(client.closedWithin(2s));
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  startServer();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(
      "GET /echo?n=1 HTTP/1.1\r\nHost: t\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (const char* target : {"/echo?n=1", "/echo?n=2"}) {
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(nlohmann::json::parse(reply->body)["target"], target);
  }
}

// Each reply is followed by another request on the same connection, which only parses when the
// reply was framed right.
TEST_F(ServerTest, RepliesWithoutABodyKeepTheConnectionUsable) {
  struct Case {
    const char* request;
    bool head;
    int status;
    std::optional<std::string> contentLength;
    std::string body;
  };
  const Case cases[] = {
      // No HEAD route: the 404's length is announced, its body left out.
      {"HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n", true, 404, "18", ""},
      {"GET /nocontent HTTP/1.1\r\nHost: t\r\n\r\n", false, 204, std::nullopt, ""},
      // The handler's own length and connection fields give way to the real ones.
      {"GET /framing HTTP/1.1\r\nHost: t\r\n\r\n", false, 200, "3", "abc"},
  };
  startServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(c.request));
    const auto reply = client.readResponse(c.head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(findHeader(reply->headers, "Content-Length"), c.contentLength);
    EXPECT_EQ(reply->body, c.body);
    ASSERT_TRUE(client.send("GET /echo?next HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(nlohmann::json::parse(next->body)["target"], "/echo?next");
  }
}

TEST_F(ServerTest, LimitsAndMalformedRequestsGetClearReplies) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool closes;
  };
  const std::string head = "POST /size HTTP/1.1\r\nHost: t\r\n";
  const std::vector<Case> cases = {
      // Beast's own default header limit is 8 KiB; 12 KiB must pass.
      {"12 KiB header",
       "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + repeat('a', 12 * 1024) + "\r\n\r\n", 200,
       false},
      {"20 KiB header",
       "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + repeat('a', 20 * 1024) + "\r\n\r\n", 431, true},
      {"20 KiB target", "GET /echo?" + repeat('a', 20 * 1024) + " HTTP/1.1\r\n\r\n", 431, true},
      {"1 MiB body", head + "Content-Length: 1048576\r\n\r\n" + repeat('x', 1 << 20), 200, false},
      {"2 MiB body", head + "Content-Length: 2097152\r\n\r\n" + repeat('x', 2 << 20), 413, true},
      {"2 MiB chunked body",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(2 << 20, 64 * 1024), 413, true},
      {"garbage request line", "GARBAGE\r\n\r\n", 400, true},
      {"bad method", "G(T /echo HTTP/1.1\r\n\r\n", 400, true},
      {"field without colon", "GET /echo HTTP/1.1\r\nNoColonHere\r\n\r\n", 400, true},
      {"bad content length", head + "Content-Length: abc\r\n\r\n", 400, true},
      // Nothing the server holds unparsed may outgrow the header limit: not a chunk-size line,
      // not a trailer section. Before, both were kept until the read timeout.
      {"endless chunk extension",
       head + "Transfer-Encoding: chunked\r\n\r\n1;" + repeat('e', 256 * 1024), 400, true},
      {"endless trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + repeat('t', 256 * 1024),
       400, true},
      // The parser would add trailer fields to the header's, past its checks.
      {"trailer field", head + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: t\r\n\r\n",
       400, true},
      {"Host in the trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nHost: evil\r\n\r\n", 400, true},
      {"chunked body without trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 200, false},
      // Chunk extensions count against the body limit.
      {"extensions past the body limit",
       head + "Transfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string chunks;
             for (int i = 0; i < 200; ++i) chunks += "1;" + repeat('e', 8 * 1024) + "\r\nx\r\n";
             return chunks + "0\r\n\r\n";
           }(),
       413, true},
      // RFC 9112, 3.2: exactly one Host in HTTP/1.1.
      {"no Host", "GET /echo HTTP/1.1\r\n\r\n", 400, true},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"two Hosts in HTTP/1.0", "GET /echo HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
  };
  startServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::Capture log;
    // A small send buffer keeps the client sending while the server refuses: the refusal must
    // still reach it, instead of a reset for the unread rest.
    RawClient client(server_->port(), 5s, 64 * 1024);
    ASSERT_TRUE(client.send(c.request));
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.closes) {
      EXPECT_EQ(findHeader(reply->headers, "Connection"), "close");
      EXPECT_TRUE(client.closedWithin(3s));
    }
    client.close();
    EXPECT_TRUE(noConnectionsWithin(3s)) << server_->openConnections() << " still open";
    bool logged = false;
    for (const auto& entry : log.entries()) {
      if (entry.message == "request" && *entry.field("status") == std::to_string(c.status)) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged);
    // The server is still there for the next client.
    CurlClient next;
    EXPECT_EQ(next.get(url("/echo")).status, 200);
  }
}

// A Transfer-Encoding the server would not read as a chunked body must not let that body be
// served as a request of its own (request smuggling behind a proxy that reads it differently).
TEST_F(ServerTest, UnreadableTransferEncodingIsRefusedAndItsBodyNeverServed) {
  struct Case {
    std::string name;
    std::string fields;
    int status;
  };
  const std::vector<Case> cases = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"gzip", "Transfer-Encoding: gzip\r\n", 400},
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"chunked twice in a list", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       400},
      {"empty", "Transfer-Encoding:\r\n", 400},
      {"empty element", "Transfer-Encoding: chunked,\r\n", 400},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"gzip and chunked in two fields",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"Content-Length first", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  startServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    ASSERT_TRUE(client.send("POST /size HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n" + smuggled));
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(findHeader(reply->headers, "Connection"), "close");
    // Nothing follows the refusal: no reply to the smuggled request.
    EXPECT_FALSE(client.readResponse());
  }
  // The one accepted form, with the same bytes after its body, serves both requests.
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(
      "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n" +
      smuggled));
  const auto first = client.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "2");
  const auto second = client.readResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(second->body)["target"], "/echo?smuggled");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  startServer();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  const auto interim = client.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send("hello"));
  const auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(nlohmann::json::parse(reply->body)["body"], "hello");
}

TEST_F(ServerTest, AccessLogHasMethodPathStatusAndDurationButNoQueryNorSecretPath) {
  router_.redactPathsUnder("/secret/");
  startServer();
  core::log::Capture log;
  CurlClient client;
  ASSERT_EQ(client.get(url("/echo?token=s3cret-token")).status, 200);
  ASSERT_EQ(client.get(url("/missing?token=s3cret-token")).status, 404);
  ASSERT_EQ(client.get(url("/secret/s3cret-token")).status, 404);

  std::vector<std::string> lines;
  for (const auto& entry : log.entries()) {
    const std::string line = core::log::formatEntry(entry);
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    if (entry.message == "request") lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u);
  const std::regex shape(
      R"(info request method=GET path=(/echo status=200|/missing status=404|/secret/<redacted> status=404) duration=\d+\.\d{3}ms)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(ServerTest, BlockedHandlerDoesNotStallOtherRequests) {
  // One I/O thread: a handler run on it would hold up every other connection.
  Options options;
  options.ioThreads = 1;
  options.workers = 2;
  startServer(options);
  auto slow = std::async(std::launch::async, [&] { return CurlClient().get(url("/slow")); });
  ASSERT_TRUE(gate_.waitEntered(1));
  const auto start = Clock::now();
  CurlClient other;
  EXPECT_EQ(other.get(url("/echo")).status, 200);
  EXPECT_LT(Clock::now() - start, 1s);
  gate_.open();
  const auto slowReply = slow.get();
  EXPECT_EQ(slowReply.status, 200);
  EXPECT_EQ(slowReply.body, "done");
}

TEST_F(ServerTest, NonBlockingRoutesAreServedWhileEveryWorkerIsBusy) {
  Options options;
  options.ioThreads = 1;
  options.workers = 1;
  startServer(options);
  auto slow = std::async(std::launch::async, [&] { return CurlClient().get(url("/slow")); });
  ASSERT_TRUE(gate_.waitEntered(1));

  // The only worker is held: a route that may block waits for it...
  RawClient waiting(server_->port(), 300ms);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(waiting.readResponse());

  // ...while one that never blocks, and an unknown path, are answered by the I/O thread.
  const auto start = Clock::now();
  CurlClient other;
  const auto quick = other.get(url("/quick"));
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  EXPECT_EQ(other.get(url("/missing")).status, 404);
  EXPECT_LT(Clock::now() - start, 1s);

  gate_.open();
  EXPECT_EQ(slow.get().status, 200);
}

class TimeoutTest : public ServerTest {
 protected:
  static constexpr auto kTimeout = 500ms;
  void SetUp() override {
    Options options;
    options.readTimeout = kTimeout;
    startServer(options);
  }
};

TEST_F(TimeoutTest, StalledHalfRequestIsClosedWhileOthersAreServed) {
  const auto start = Clock::now();
  RawClient stalled(server_->port());
  ASSERT_TRUE(stalled.send("GET /echo HTTP/1.1\r\nHost: t\r\n"));
  CurlClient other;
  EXPECT_EQ(other.get(url("/echo")).status, 200);
  EXPECT_FALSE(stalled.closedWithin(kTimeout / 2));
  EXPECT_TRUE(stalled.closedWithin(3s));
  EXPECT_GE(Clock::now() - start, kTimeout);
  EXPECT_TRUE(noConnectionsWithin(1s));
}

TEST_F(TimeoutTest, IdleKeepAliveConnectionIsClosed) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(client.readResponse());
  EXPECT_TRUE(client.closedWithin(3s));
}

// The deadline covers the whole request: bytes that keep trickling in do not extend it.
TEST_F(TimeoutTest, TricklingClientIsClosedAtTheRequestDeadline) {
  RawClient client(server_->port());
  const std::string request = "GET /echo HTTP/1.1\r\nX-Slow: " + repeat('a', 200);
  const auto start = Clock::now();
  bool closed = false;
  for (char c : request) {
    if (!client.send(std::string(1, c)) || client.closedWithin(20ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, kTimeout * 3);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapGet503) {
  Options options;
  options.maxConnections = 2;
  options.idleShedAfter = 60s;  // no idle connection is closed to make room here
  startServer(options);
  RawClient first(server_->port());
  RawClient second(server_->port());
  for (RawClient* c : {&first, &second}) {
    ASSERT_TRUE(c->send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c->readResponse());
  }
  RawClient third(server_->port());
  const auto refused = third.readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(findHeader(refused->headers, "Connection"), "close");
  EXPECT_TRUE(third.closedWithin(2s));

  first.close();
  const auto deadline = Clock::now() + 2s;
  while (server_->openConnections() > 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  RawClient fourth(server_->port());
  ASSERT_TRUE(fourth.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = fourth.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Idle sockets cannot lock everybody out: near the cap, connections that wait for a request
// longer than idleShedAfter are closed, and new clients are served. The connections are spread
// over three loops, and every loop sheds, not only the first to find the server crowded.
TEST_F(ServerTest, IdleConnectionsMakeRoomNearTheCap) {
  Options options;
  options.ioThreads = 3;
  options.maxConnections = 8;
  options.idleShedAfter = 100ms;
  options.readTimeout = 30s;
  startServer(options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(idle.back()->readResponse());
  }
  // A client halfway through a request is not idle and keeps its connection.
  ASSERT_TRUE(idle.back()->send("GET /echo HTTP/1.1\r\n"));
  for (size_t i = 0; i + 1 < idle.size(); ++i) EXPECT_TRUE(idle[i]->closedWithin(3s)) << i;
  EXPECT_FALSE(idle.back()->closedWithin(300ms));
  ASSERT_TRUE(idle.back()->send("Host: t\r\n\r\n"));
  EXPECT_TRUE(idle.back()->readResponse());
  CurlClient next;
  EXPECT_EQ(next.get(url("/echo")).status, 200);
}

// Bodies held at once are bounded across connections, charged as their bytes arrive: a body
// that does not fit is answered 503, and the budget is free again once a request is answered.
TEST_F(ServerTest, BodiesPastTheBudgetGet503) {
  Options options;
  options.bodyBudget = 2 * 1024 * 1024;
  // All clients here share one address; what one address may hold, and the shedding of slow
  // holders for a body that does not fit, are tested on their own.
  options.bodyBudgetPerClient = 0;
  options.idleShedAfter = 60s;
  startServer(options);
  const std::string head = "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n";
  RawClient a(server_->port()), b(server_->port()), c(server_->port());
  ASSERT_TRUE(a.send(head + repeat('x', 1048576 - 1000)));
  ASSERT_TRUE(b.send(head + repeat('x', 1048576 - 1000)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send(head + repeat('x', 4000)));
  const auto refused = c.readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);

  ASSERT_TRUE(a.send(repeat('x', 1000)));
  const auto done = a.readResponse();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "1048576");
  RawClient d(server_->port());
  ASSERT_TRUE(d.send(head + repeat('x', 1048576)));
  const auto reply = d.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Chunked bodies are charged the same way.
  RawClient f(server_->port());
  ASSERT_TRUE(f.send(head + repeat('x', 1048576 - 1000)));
  std::this_thread::sleep_for(100ms);
  RawClient e(server_->port());
  ASSERT_TRUE(e.send("POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunked(1 << 20, 64 * 1024)));
  const auto chunkedRefused = e.readResponse();
  ASSERT_TRUE(chunkedRefused);
  EXPECT_EQ(chunkedRefused->status, 503);
}

TEST_F(ServerTest, ShutdownLetsTheRequestInFlightFinish) {
  startServer();
  auto slow = std::async(std::launch::async, [&] { return CurlClient().get(url("/slow")); });
  ASSERT_TRUE(gate_.waitEntered(1));
  RawClient idle(server_->port());
  ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.readResponse());

  auto stopped = std::async(std::launch::async, [&] { return server_->shutdown(); });
  EXPECT_TRUE(idle.closedWithin(2s));
  bool refused = false;
  for (auto deadline = Clock::now() + 2s; !refused && Clock::now() < deadline;) {
    refused = !RawClient(server_->port()).connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);

  gate_.open();
  const auto reply = slow.get();
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(findHeader(reply.headers, "Connection"), "close");
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}

TEST_F(ServerTest, ShutdownCutsOffWhatOutlastsTheGracePeriod) {
  Options options;
  options.shutdownGrace = 300ms;
  startServer(options);
  auto slow = std::async(std::launch::async, [&] { return CurlClient().get(url("/slow")); });
  ASSERT_TRUE(gate_.waitEntered(1));

  core::log::Capture log;
  const auto start = Clock::now();
  auto stopped = std::async(std::launch::async, [&] { return server_->shutdown(); });
  const auto reply = slow.get();
  EXPECT_EQ(reply.code, CURLE_GOT_NOTHING) << curl_easy_strerror(reply.code);
  EXPECT_GE(Clock::now() - start, options.shutdownGrace);
  // A handler that does not return does not hold shutdown past the grace period and a moment.
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(server_->handlersRunning(), 1u);
  bool named = false;
  for (const auto& entry : log.entries()) {
    if (entry.message == "request still running at shutdown") {
      named = *entry.field("path") == "/slow" && *entry.field("method") == "GET";
    }
  }
  EXPECT_TRUE(named);
  gate_.open();
  // Destroying the server waits for the handler.
  server_.reset();
}

// Password hashing runs on its own bounded pool: a full queue is answered at once, and cheap
// routes are served while every hashing thread is busy.
TEST_F(ServerTest, HeavyRoutesHaveABoundedPoolOfTheirOwn) {
  router_.post(
      "/hash",
      [this](web::Context& c) {
        gate_.pass();
        c.string(200, "hashed");
      },
      web::Blocking::kHeavy);
  Options options;
  options.heavyWorkers = 1;
  options.heavyQueue = 1;
  startServer(options);
  auto running =
      std::async(std::launch::async, [&] { return CurlClient().post(url("/hash"), ""); });
  ASSERT_TRUE(gate_.waitEntered(1));
  const std::string hash = "POST /hash HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
  RawClient queued(server_->port());
  ASSERT_TRUE(queued.send(hash));
  std::this_thread::sleep_for(200ms);
  // The second waits in the queue; the third finds it full and is answered at once.
  RawClient third(server_->port(), 2s);
  ASSERT_TRUE(third.send(hash));
  const auto busy = third.readResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(nlohmann::json::parse(busy->body),
            nlohmann::json::parse(
                R"({"error":"service_busy","message":"the server is busy; try again shortly"})"));
  EXPECT_EQ(findHeader(busy->headers, "Content-Type"), "application/json; charset=utf-8");
  const auto start = Clock::now();
  EXPECT_EQ(CurlClient().get(url("/echo")).status, 200);
  EXPECT_EQ(CurlClient().get(url("/quick")).status, 200);
  EXPECT_LT(Clock::now() - start, 2s);
  gate_.open();
  EXPECT_EQ(running.get().body, "hashed");
  const auto second = queued.readResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "hashed");
}

// A heavy route's gate decides before the request waits for a hashing thread: with the one
// thread busy and the queue full, requests the gate refuses get its answer at once (not the 503
// of a full queue), take no place in the queue and never reach the handler; the gate runs on the
// connection's thread or, when it may block, on a worker.
TEST_F(ServerTest, AGateRefusesBeforeTheHeavyQueue) {
  struct Case {
    const char* path;
    web::Blocking gateBlocking;
  };
  const Case cases[] = {{"/hash-gated-here", web::Blocking::kNever},
                        {"/hash-gated-on-a-worker", web::Blocking::kMay}};
  std::vector<std::unique_ptr<Gate>> holds;
  std::atomic<int> handled{0};
  for (const Case& c : cases) {
    Gate* hold = holds.emplace_back(std::make_unique<Gate>()).get();
    router_.post(c.path,
                 [hold, &handled](web::Context& ctx) {
                   handled.fetch_add(1);
                   hold->pass();
                   ctx.string(200, "hashed");
                 },
                 web::Blocking::kHeavy,
                 {[](web::Context& ctx) {
                    if (ctx.header("X-Over-Limit") != "1") return;
                    ctx.setHeader("Retry-After", "60");
                    ctx.json(429, nlohmann::json{{"error", "too_many_requests"}});
                  },
                  c.gateBlocking});
  }
  Options options;
  options.heavyWorkers = 1;
  options.heavyQueue = 1;
  startServer(options);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    handled = 0;
    const std::string request =
        std::string("POST ") + c.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n";
    auto running =
        std::async(std::launch::async, [&] { return CurlClient().post(url(c.path), "{}"); });
    ASSERT_TRUE(holds[i]->waitEntered(1));
    RawClient queued(server_->port());
    ASSERT_TRUE(queued.send(request + "\r\n{}"));
    std::this_thread::sleep_for(200ms);

    for (int n = 0; n < 5; ++n) {
      RawClient over(server_->port(), 2s);
      ASSERT_TRUE(over.send(request + "X-Over-Limit: 1\r\n\r\n{}"));
      const auto refused = over.readResponse();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 429);
      EXPECT_EQ(findHeader(refused->headers, "Retry-After"), "60");
    }
    // The queue still holds the one request it held, and is as full as before.
    RawClient full(server_->port(), 2s);
    ASSERT_TRUE(full.send(request + "\r\n{}"));
    const auto busy = full.readResponse();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);

    holds[i]->open();
    EXPECT_EQ(running.get().body, "hashed");
    const auto second = queued.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "hashed");
    EXPECT_EQ(handled.load(), 2) << "no refused request reached the handler";
  }
}

TEST(ServerStartTest, BadAddressesAreErrors) {
  web::Router router;
  Options options;
  options.host = "localhost";
  options.port = 0;
  const auto notIP = Server::start(router, options);
  ASSERT_FALSE(notIP);
  EXPECT_TRUE(core::Is(notIP.error(), ErrInvalidAddress)) << notIP.error().message();

  options.host = "127.0.0.1";
  auto first = Server::start(router, options);
  ASSERT_TRUE(first) << first.error().message();
  options.port = (*first)->port();
  const auto taken = Server::start(router, options);
  ASSERT_FALSE(taken);
  EXPECT_FALSE(core::Is(taken.error(), ErrInvalidAddress));
  EXPECT_NE(taken.error().message().find((*first)->address()), std::string::npos)
      << taken.error().message();
}

}  // namespace
}  // namespace havrel::server
