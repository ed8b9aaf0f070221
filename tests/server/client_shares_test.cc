// What one client address may hold of the server, and who gives way when it is crowded: the
// bookkeeping on its own (Clients), then a real Server on 127.0.0.1 with clients connecting from
// other loopback addresses (127.0.0.2, 127.0.0.3, ...), each a client of its own to the server.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/clients.h"
#include "server/http_client.h"
#include "server/server.h"
#include "support/handler_gate.h"
#include "web/router.h"

namespace havrel::server {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::findHeader;
using testing::RawClient;
using SharesClock = std::chrono::steady_clock;

// An occupant that records being told to shed.
class FakeOccupant : public Occupant {
 public:
  bool told = false;

 protected:
  void shed() override { told = true; }
};

ClientKey keyOf(const char* address) { return clientKeyOf(boost::asio::ip::make_address(address)); }

TEST(ClientKeyTest, IPv6CountsByItsNetworkAndMappedIPv4AsIPv4) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "127.0.0.1", false},
      {"::", "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(keyOf(c.a) == keyOf(c.b), c.same);
  }
}

// The connection that gives way for a newcomer of the same client: among those waiting for a
// request at least the grace period, the one that received the fewest bytes for the time it
// waited, the one that waited longer of two equally slow; never one with a request in hand.
TEST(ClientsTest, TheSlowestWaitingConnectionGivesWay) {
  struct Holder {
    std::chrono::milliseconds waited;  // negative: busy with a request
    size_t received;
    bool finished = false;
  };
  const struct {
    const char* name;
    std::vector<Holder> holders;
    std::optional<size_t> shed;  // nothing: the newcomer is refused
  } cases[] = {
      {"idle beats one byte", {{2000ms, 1}, {1500ms, 0}, {3000ms, 4000}}, 1},
      {"one byte in a long wait beats one in a short",
       {{1200ms, 1}, {5000ms, 1}, {2000ms, 100}},
       1},
      {"same rate: the longer wait", {{2000ms, 20}, {4000ms, 40}, {1000ms, 10}}, 1},
      {"finished first", {{2000ms, 0}, {0ms, 0, true}, {3000ms, 0}}, 1},
      {"too young to shed", {{500ms, 0}, {900ms, 0}, {10ms, 0}}, std::nullopt},
      {"busy never", {{-1ms, 0}, {-1ms, 0}, {500ms, 0}}, std::nullopt},
      {"busy and young skipped", {{-1ms, 0}, {1100ms, 5000}, {500ms, 0}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clients clients({.maxConnections = 100, .connectionsPerClient = c.holders.size(), .grace = 1s});
    const auto now = SharesClock::now();
    const ClientKey key = keyOf("192.0.2.1");
    std::vector<std::unique_ptr<FakeOccupant>> holders;
    std::vector<ClientShare*> shares;
    bool full = false;
    for (const Holder& h : c.holders) {
      holders.push_back(std::make_unique<FakeOccupant>());
      ClientShare* share = clients.admit(key, now, full);
      ASSERT_NE(share, nullptr);
      shares.push_back(share);
      clients.enter(share, holders.back().get());
      if (h.finished) {
        holders.back()->finished();
      } else if (h.waited.count() >= 0) {
        holders.back()->waiting(now - h.waited);
        holders.back()->received(h.received);
      }
    }
    ClientShare* newcomer = clients.admit(key, now, full);
    EXPECT_FALSE(full) << "the client, not the server, is out of room";
    EXPECT_EQ(newcomer != nullptr, c.shed.has_value());
    for (size_t i = 0; i < holders.size(); ++i) {
      EXPECT_EQ(holders[i]->told, c.shed == i) << i;
    }
    // Another address is not held by this client's share.
    ClientShare* other = clients.admit(keyOf("192.0.2.2"), now, full);
    EXPECT_NE(other, nullptr);
    if (other) clients.leave(other, nullptr);
    if (newcomer) clients.leave(newcomer, nullptr);
    for (size_t i = 0; i < holders.size(); ++i) clients.leave(shares[i], holders[i].get());
    EXPECT_EQ(clients.connections(), 0u);
    EXPECT_EQ(clients.clients(), 0u);
  }
}

// When the server is full, a newcomer from anywhere makes the slowest connection give way; a
// connection told to shed that turned busy is spared, and its room is counted again.
TEST(ClientsTest, AFullServerShedsForANewcomerOrRefusesIt) {
  Clients clients({.maxConnections = 3, .connectionsPerClient = 0, .grace = 1s});
  const auto now = SharesClock::now();
  std::vector<std::unique_ptr<FakeOccupant>> holders;
  std::vector<ClientShare*> shares;
  bool full = false;
  const char* addresses[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  const size_t received[] = {300, 2, 50};
  for (size_t i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<FakeOccupant>());
    shares.push_back(clients.admit(keyOf(addresses[i]), now, full));
    ASSERT_NE(shares.back(), nullptr);
    clients.enter(shares.back(), holders.back().get());
    holders.back()->waiting(now - 2s);
    holders.back()->received(received[i]);
  }
  ClientShare* first = clients.admit(keyOf("198.51.100.1"), now, full);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(holders[1]->told);
  EXPECT_FALSE(holders[0]->told || holders[2]->told);

  // The one told got a request in hand before it closed: it stays, and the server is full.
  holders[1]->busy();
  clients.spared(holders[1].get());
  holders[0]->busy();
  holders[2]->busy();
  EXPECT_EQ(clients.admit(keyOf("198.51.100.2"), now, full), nullptr);
  EXPECT_TRUE(full);

  clients.leave(shares[0], holders[0].get());
  clients.leave(first, nullptr);
  ClientShare* second = clients.admit(keyOf("198.51.100.2"), now, full);
  EXPECT_NE(second, nullptr);
  clients.leave(second, nullptr);
  for (size_t i = 1; i < 3; ++i) clients.leave(shares[i], holders[i].get());
  EXPECT_EQ(clients.connections(), 0u);
  EXPECT_EQ(clients.clients(), 0u);
}

// A full server takes a slot only from a client holding more than the newcomer's: a flood from
// many addresses cannot shed the connections of clients holding fewer; and when none has waited
// long enough, the newest of the heaviest client gives way to a client with none.
TEST(ClientsTest, AFullServerTakesSlotsOnlyFromHeavierClients) {
  Clients clients({.maxConnections = 4, .connectionsPerClient = 0, .grace = 1s});
  const auto now = SharesClock::now();
  bool full = false;
  struct Held {
    const char* from;
    std::chrono::milliseconds waited;
  };
  const Held held[] = {
      {"192.0.2.1", 5000ms}, {"192.0.2.2", 300ms}, {"192.0.2.2", 200ms}, {"192.0.2.2", 100ms}};
  std::vector<std::unique_ptr<FakeOccupant>> holders;
  std::vector<ClientShare*> shares;
  for (const Held& h : held) {
    holders.push_back(std::make_unique<FakeOccupant>());
    shares.push_back(clients.admit(keyOf(h.from), now, full));
    ASSERT_NE(shares.back(), nullptr);
    clients.enter(shares.back(), holders.back().get());
    holders.back()->waiting(now - h.waited);
  }
  // 192.0.2.2 holds three: the long wait of 192.0.2.1's only one is not for it to take.
  EXPECT_EQ(clients.admit(keyOf("192.0.2.2"), now, full), nullptr);
  EXPECT_TRUE(full);
  for (const auto& h : holders) EXPECT_FALSE(h->told);
  // A client with none takes the idle one of 192.0.2.1 first...
  ClientShare* first = clients.admit(keyOf("198.51.100.1"), now, full);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(holders[0]->told);
  clients.leave(shares[0], holders[0].get());
  // ...then, with none waiting long enough, the newest of the client that holds the most.
  ClientShare* second = clients.admit(keyOf("198.51.100.2"), now, full);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(holders[3]->told);
  EXPECT_FALSE(holders[1]->told || holders[2]->told);
  for (ClientShare* s : {first, second}) clients.leave(s, nullptr);
  for (size_t i = 1; i < holders.size(); ++i) clients.leave(shares[i], holders[i].get());
  EXPECT_EQ(clients.connections(), 0u);
}

TEST(ClientsTest, RequestsInFlightAreBoundedPerClient) {
  Clients clients({.maxConnections = 10, .requestsPerClient = 2});
  bool full = false;
  const auto now = SharesClock::now();
  ClientShare* a = clients.admit(keyOf("192.0.2.1"), now, full);
  ClientShare* b = clients.admit(keyOf("192.0.2.2"), now, full);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(clients.startRequest(a));
  EXPECT_TRUE(clients.startRequest(a));
  EXPECT_FALSE(clients.startRequest(a));
  EXPECT_TRUE(clients.startRequest(b));
  clients.endRequest(a);
  EXPECT_TRUE(clients.startRequest(a));
  clients.endRequest(a);
  clients.endRequest(a);
  clients.endRequest(b);
  clients.leave(a, nullptr);
  clients.leave(b, nullptr);
}

using SharesGate = ::havrel::testing::HandlerGate;

constexpr size_t kMiB = 1024 * 1024;

std::string postHead(size_t length) {
  return "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class SharesTest : public ::testing::Test {
 protected:
  SharesTest() {
    router_.post("/size",
                 [](web::Context& c) { c.string(200, std::to_string(c.request().body.size())); });
    router_.get("/peer", [](web::Context& c) { c.string(200, c.request().remoteAddress); });
    router_.get("/held", [this](web::Context& c) {
      gate_.pass();
      c.string(200, "released");
    });
  }

  void TearDown() override {
    gate_.open();
    if (server_) server_->shutdown();
  }

  void startServer(Options options) {
    options.host = "127.0.0.1";
    options.port = 0;
    auto started = Server::start(router_, std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }

  std::unique_ptr<RawClient> connect(const char* from) {
    auto client = std::make_unique<RawClient>(server_->port(), 5s, 0, from);
    EXPECT_TRUE(client->connected()) << from;
    return client;
  }

  // The status of one request sent whole on a new connection from `from`; 0 when none came.
  int statusOf(const char* from, const std::string& request) {
    auto client = connect(from);
    if (!client->send(request)) return 0;
    const auto reply = client->readResponse();
    return reply ? reply->status : 0;
  }

  int getFrom(const char* from) {
    return statusOf(from, "GET /peer HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }

  bool openConnectionsWithin(size_t n, std::chrono::milliseconds within) {
    for (const auto deadline = SharesClock::now() + within; SharesClock::now() < deadline;) {
      if (server_->openConnections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return server_->openConnections() == n;
  }

  web::Router router_;
  SharesGate gate_;
  std::unique_ptr<Server> server_;
};

// A header that announces a large body holds nothing of the budgets until the body comes: many
// of them, from one client and from several, leave room for everyone's bodies.
TEST_F(SharesTest, AnnouncedBodiesHoldNothing) {
  Options options;
  options.bodyBudget = 2 * kMiB;
  startServer(options);
  std::vector<std::unique_ptr<RawClient>> announcers;
  for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    announcers.push_back(connect(from));
    ASSERT_TRUE(announcers.back()->send(postHead(kMiB)));
  }
  std::this_thread::sleep_for(100ms);
  const std::string body = postHead(kMiB) + std::string(kMiB, 'x');
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(statusOf(from, body), 200);
  }
  // The announcers still get their bodies in.
  ASSERT_TRUE(announcers[0]->send(std::string(kMiB, 'x')));
  const auto reply = announcers[0]->readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(kMiB));
}

// The bytes of bodies one client holds are bounded by its share, and given back when its
// requests are answered or its connections close; another client is served meanwhile.
TEST_F(SharesTest, BodyBytesPastTheClientShareGet503) {
  Options options;
  options.maxBodyBytes = 2 * kMiB;
  options.bodyBudget = 8 * kMiB;
  options.bodyBudgetPerClient = kMiB;
  startServer(options);
  const std::string part(600 * 1024, 'x');
  auto first = connect("127.0.0.3");
  ASSERT_TRUE(first->send(postHead(kMiB) + part));
  std::this_thread::sleep_for(100ms);
  auto second = connect("127.0.0.3");
  // Sent in parts: the refusal comes after the share runs out, with the rest still unsent.
  ASSERT_TRUE(second->send(postHead(kMiB) + part));
  const auto refused = second->readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(findHeader(refused->headers, "Connection"), "close");

  const std::string whole = postHead(kMiB) + std::string(kMiB, 'x');
  EXPECT_EQ(statusOf("127.0.0.2", whole), 200);
  // A body larger than the share could never fit and is refused before it is sent.
  EXPECT_EQ(statusOf("127.0.0.2", postHead(kMiB + 1)), 503);

  struct Release {
    const char* name;
    bool answer;  // finish the body and get the answer, or close mid-body
  };
  for (const Release how : {Release{"answered", true}, Release{"closed", false}}) {
    SCOPED_TRACE(how.name);
    if (!first) {
      first = connect("127.0.0.3");
      ASSERT_TRUE(first->send(postHead(kMiB) + part));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(statusOf("127.0.0.3", whole), 503) << "the share is held again";
    }
    if (how.answer) {
      ASSERT_TRUE(first->send(std::string(kMiB - part.size(), 'x')));
      const auto done = first->readResponse();
      ASSERT_TRUE(done);
      EXPECT_EQ(done->body, std::to_string(kMiB));
    }
    first.reset();
    // Closing is seen by the server a moment later.
    int status = 0;
    for (const auto deadline = SharesClock::now() + 3s;
         status != 200 && SharesClock::now() < deadline;) {
      status = statusOf("127.0.0.3", whole);
    }
    EXPECT_EQ(status, 200);
  }
}

// With the shared budget short, the slowest connection holding body bytes is closed to let a
// newcomer's body in, instead of refusing the newcomer.
TEST_F(SharesTest, AShortBodyBudgetShedsTheSlowestHolder) {
  Options options;
  options.bodyBudget = 2 * kMiB;
  options.bodyBudgetPerClient = 0;
  options.idleShedAfter = 200ms;
  startServer(options);
  auto fast = connect("127.0.0.3");
  auto slow = connect("127.0.0.4");
  ASSERT_TRUE(fast->send(postHead(kMiB) + std::string(kMiB - 1, 'x')));
  ASSERT_TRUE(slow->send(postHead(kMiB) + std::string(kMiB / 2, 'x')));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(statusOf("127.0.0.2", postHead(kMiB) + std::string(kMiB, 'x')), 200);
  EXPECT_TRUE(slow->closedWithin(2s));
  // The faster holder was not touched and finishes.
  ASSERT_TRUE(fast->send("x"));
  const auto done = fast->readResponse();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
}

// One address's connections past its share are refused while another address is served; a
// client at its share makes room for a new connection of its own by losing its slowest one, once
// that has waited long enough; and the share comes back as connections close.
TEST_F(SharesTest, ConnectionsPastTheClientShareAreRefusedOrMakeRoom) {
  Options options;
  options.maxConnections = 16;
  options.maxConnectionsPerClient = 3;
  options.idleShedAfter = 300ms;
  startServer(options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect("127.0.0.3"));
    ASSERT_TRUE(held.back()->send("G"));
  }
  // None of them has waited long enough to give way.
  RawClient refused(server_->port(), 2s, 0, "127.0.0.3");
  const auto reply = refused.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_TRUE(refused.closedWithin(2s));
  EXPECT_EQ(getFrom("127.0.0.2"), 200);

  held[0]->close();
  EXPECT_TRUE(openConnectionsWithin(2, 2s));
  EXPECT_EQ(getFrom("127.0.0.3"), 200);
  EXPECT_TRUE(openConnectionsWithin(2, 2s));

  // One of the two left sends a second byte: the other is the slowest and gives way.
  ASSERT_TRUE(held[1]->send("E"));
  held.push_back(connect("127.0.0.3"));
  ASSERT_TRUE(held.back()->send("G"));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(getFrom("127.0.0.3"), 200);
  EXPECT_TRUE(held[2]->closedWithin(2s));
  EXPECT_FALSE(held[1]->closedWithin(100ms));
  EXPECT_FALSE(held[3]->closedWithin(100ms));
}

// Connections that each sent one byte fill every slot, from several addresses: a newcomer is
// served by closing the slowest of them, and while the flood keeps reconnecting, another
// address is still served.
TEST_F(SharesTest, OneByteFloodDoesNotLockOthersOut) {
  Options options;
  options.maxConnections = 12;
  options.maxConnectionsPerClient = 4;
  options.idleShedAfter = 200ms;
  options.readTimeout = 30s;
  startServer(options);
  const char* flooders[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<RawClient>> flood;
  for (const char* from : flooders) {
    for (int i = 0; i < 4; ++i) {
      flood.push_back(connect(from));
      ASSERT_TRUE(flood.back()->send("G"));
    }
  }
  EXPECT_TRUE(openConnectionsWithin(12, 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(getFrom("127.0.0.2"), 200);
  size_t closed = 0;
  for (auto& f : flood) closed += f->closedWithin(50ms) ? 1 : 0;
  EXPECT_EQ(closed, 1u);

  // The flood keeps every slot it can get, reconnecting as soon as one is lost.
  std::atomic<bool> stop = false;
  std::thread flooder([&] {
    std::vector<std::unique_ptr<RawClient>> mine;
    while (!stop) {
      for (const char* from : flooders) {
        auto c = std::make_unique<RawClient>(server_->port(), 200ms, 0, from);
        if (c->send("G") && !c->closedWithin(5ms)) mine.push_back(std::move(c));
      }
      std::erase_if(mine, [](const auto& c) { return c->closedWithin(0ms); });
    }
  });
  int served = 0;
  const int tries = 10;
  for (int i = 0; i < tries; ++i) {
    served += getFrom("127.0.0.2") == 200 ? 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  flooder.join();
  EXPECT_EQ(served, tries);
}

// Requests read whole and not yet answered are bounded per client: one over it is answered 503
// on a connection that stays usable, and others are served.
TEST_F(SharesTest, RequestsInFlightPastTheClientShareGet503) {
  Options options;
  options.maxRequestsPerClient = 1;
  options.workers = 2;
  startServer(options);
  auto holder = connect("127.0.0.3");
  ASSERT_TRUE(holder->send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.waitEntered(1));

  auto second = connect("127.0.0.3");
  ASSERT_TRUE(second->send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto busy = second->readResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(nlohmann::json::parse(busy->body)["error"], "service_busy");
  EXPECT_EQ(getFrom("127.0.0.2"), 200);

  gate_.open();
  const auto released = holder->readResponse();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");
  ASSERT_TRUE(second->send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto again = second->readResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_TRUE(again->body.starts_with("127.0.0.3:")) << again->body;
}

}  // namespace
}  // namespace havrel::server
