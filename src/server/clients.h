// What each client holds of the server (connections, body bytes, requests in flight), and which
// connections give way when the server or a client is crowded: those waiting for a request that
// sent the fewest bytes for the time they waited.
//
// A client is the TCP peer's address; an IPv6 peer counts by its /64 network, which one host
// commonly holds whole. The transport knows nothing of proxies: behind a reverse proxy every
// client shares the proxy's address, so the per-client bounds must then be raised or turned off.
//
// Thread-safe: connections of every I/O thread enter and leave, the accepting thread admits.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/http1.h"

namespace havrel::server {

struct ClientKey {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const ClientKey&) const = default;
};

// IPv4 (also written as IPv4-mapped IPv6) by the whole address, IPv6 by its first 64 bits.
ClientKey clientKeyOf(const boost::asio::ip::address& address);

struct ClientShare;

// The side of a connection that admission sees: whether it waits for a request, since when, and
// how many bytes of it have arrived. Written on the connection's thread, read on any.
class Occupant {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Occupant() = default;

  // Starts waiting for a request (or the rest of one) at `since`, with nothing of it received.
  void waiting(Clock::time_point since) {
    received_.store(0, std::memory_order_relaxed);
    since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Its request is being handled or answered: it is never shed then.
  void busy() { since_.store(kBusy, std::memory_order_relaxed); }
  // It only waits to close: the first to give way.
  void finished() {
    received_.store(0, std::memory_order_relaxed);
    since_.store(Clock::rep{0}, std::memory_order_relaxed);
  }
  // Only the connection's thread adds, so a load and a store suffice.
  void received(size_t n) {
    received_.store(received_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // Body bytes it holds of the budgets now.
  void holding(size_t bytes) { held_.store(bytes, std::memory_order_relaxed); }

 protected:
  // Called from any thread, with the registry locked: the connection should close, on its own
  // thread, if it still waits for a request when it gets to it, and otherwise call
  // Clients::spared. Must not call back into Clients.
  virtual void shed() = 0;

 private:
  friend class Clients;
  static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::max();

  std::atomic<Clock::rep> since_{kBusy};
  std::atomic<uint64_t> received_{0};
  std::atomic<size_t> held_{0};
  // The rest is touched only with the registry locked.
  ClientShare* share_ = nullptr;
  size_t index_ = 0;       // in Clients::occupants_
  size_t shareIndex_ = 0;  // in ClientShare::occupants
  bool entered_ = false;
  bool shedding_ = false;
};

// One client's holdings; it lives while the client has a connection.
struct ClientShare {
  ClientShare(const ClientKey& key, size_t bodyBytes) : key(key), bodies(bodyBytes) {}
  const ClientKey key;
  // The request bodies all its connections hold at once.
  ByteBudget bodies;
  // Requests read whole and not yet answered.
  std::atomic<size_t> requests{0};
  // With the registry locked:
  size_t connections = 0;
  size_t shedding = 0;
  std::vector<Occupant*> occupants;
};

struct ShareLimits {
  // All clients together.
  size_t maxConnections = 1;
  // Each client; zero means no bound of its own.
  size_t connectionsPerClient = 0;
  size_t bodyBytesPerClient = 0;
  size_t requestsPerClient = 0;
  // A connection is shed only after waiting this long for its request: a new client gets the
  // time to send one.
  std::chrono::steady_clock::duration grace = std::chrono::seconds(1);
};

class Clients {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Clients(ShareLimits limits);
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // A new connection from `key`: the share it counts against, or nothing when there is no room
  // for it (`serverFull` then says whether the server or the client was out of room). A client
  // at its share of connections makes room by shedding its own slowest waiting connection; when
  // the server is full, the slowest of a sample of the waiting connections of clients that hold
  // more than the newcomer's is shed, or, when none has waited the grace period, a waiting one of
  // a client that holds more than one beyond it.
  ClientShare* admit(const ClientKey& key, Clock::time_point now, bool& serverFull);
  // The admitted connection, once it can be shed.
  void enter(ClientShare* share, Occupant* occupant);
  // The admitted connection is gone (entered or not); its share may go with it.
  void leave(ClientShare* share, Occupant* occupant);
  // An occupant told to shed had a request in hand by then, and stays.
  void spared(Occupant* occupant);
  // The body budget is short: sheds the slowest of a sample of waiting connections that hold
  // some body bytes. False when none qualifies.
  bool shedForBodies(Clock::time_point now);

  // A request of `share` is read whole; false when the client already has its share of
  // requests in flight. Every true is followed by one endRequest.
  bool startRequest(ClientShare* share);
  void endRequest(ClientShare* share);

  const ShareLimits& limits() const { return limits_; }
  size_t connections() const;
  // Clients with a connection.
  size_t clients() const;

 private:
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const ClientKey& key) const;
  };

  // The slowest of `among` that may be shed now (all of them when few, else a random sample):
  // holding body bytes, if `holding`; of a client that holds more connections than `fairTo`, if
  // given, so no client takes a slot from one that holds fewer.
  Occupant* slowest(std::span<Occupant* const> among, Clock::time_point now, bool holding,
                    const ClientShare* fairTo = nullptr);
  // When no connection has waited long enough to be shed: the newest waiting connection of the
  // client holding the most connections (of a sample), if that holds more than one beyond what
  // `newcomer` holds. A flood from many addresses, each at its share and each connection shed
  // by its own successor as soon as it may be, would otherwise keep everyone else out.
  Occupant* newestOfHeaviest(const ClientShare* newcomer);
  void shedLocked(Occupant* occupant);

  const ShareLimits limits_;
  mutable std::mutex mu_;
  std::mt19937_64 random_;
  std::unordered_map<ClientKey, std::unique_ptr<ClientShare>, KeyHash> shares_;
  std::vector<Occupant*> occupants_;
  size_t connections_ = 0;
  size_t shedding_ = 0;
};

}  // namespace havrel::server
