// The HTTP/1.1 transport: accepts connections, reads requests, hands each one to a web::Router on
// a worker pool and writes back what the router answered. It only moves bytes; every reply about
// the API's meaning comes from Router::serve.
//
// Threads: several I/O threads, each running its own event loop that owns the connections
// assigned to it, and a pool of worker threads on which Router::serve runs, so a handler that
// blocks never stalls other connections. Routes mounted as web::Blocking::kNever, and requests no
// route matches, are served on the I/O thread instead. Routes mounted as web::Blocking::kHeavy
// (password hashing) run on a pool of their own, at a lower scheduling priority and with a bounded
// queue, so a flood of sign-ins neither delays cheap requests nor piles up without end. The
// methods of Server may be called from any thread.
//
// Every byte held for a client is bounded: the unparsed input of a connection by the header limit,
// each body by the body limit, the bodies of all connections together by a budget charged as the
// bytes arrive, and the connections by a cap tied to the open-file limit. Each client address
// gets a share of the connections, the body budget and the requests in flight, well below the
// whole. When the server is crowded, the connections waiting for a request that sent the fewest
// bytes for the time they waited are closed first, to make room for a newcomer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "web/router.h"

namespace havrel::server {

// Reported by Server::start when `Options::host` is not an IP address.
extern const core::Error ErrInvalidAddress;

struct Options {
  // An IPv4 or IPv6 literal; port 0 picks a free port (see Server::port).
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  // Zero means one per core. The I/O threads only move bytes and answer the routes that never
  // block; everything that may block runs on the workers, and bcrypt at a lower priority, so a
  // loop with bytes to move gets the CPU first. A loop per core answers more requests than one
  // per two cores, even with the load generator on the same cores (bench/all).
  size_t ioThreads = 0;
  // Zero means one per core.
  size_t workers = 0;
  // The time a client has to send one whole request, counted from when the connection starts
  // waiting for it (so it also bounds an idle keep-alive connection); then it is closed.
  std::chrono::milliseconds readTimeout{30'000};
  // The time a client has to take in one reply.
  std::chrono::milliseconds writeTimeout{30'000};
  // How long shutdown() lets requests in flight finish before it closes their connections.
  std::chrono::milliseconds shutdownGrace{10'000};
  // Connections beyond this many get a 503 and are closed as soon as they are accepted, unless the
  // slowest of the connections that have waited for a request longer than `idleShedAfter` can be
  // closed to make room. Zero means defaultMaxConnections(). When the count nears the cap,
  // connections that have waited that long for a request of which nothing arrived are closed.
  size_t maxConnections = 0;
  std::chrono::milliseconds idleShedAfter{1'000};
  // A larger request header block is answered 431, a larger body 413. The header limit also bounds
  // a chunk-size line and a trailer section; chunk extensions count against the body limit.
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
  // The request bodies held at once by all connections together; a request whose body does not fit
  // is answered 503.
  size_t bodyBudget = 64 * 1024 * 1024;
  // Threads for web::Blocking::kHeavy routes (zero: one per core), and how many such requests may
  // wait for one (zero: 16 per thread); a request past that is answered 503 "service_busy".
  size_t heavyWorkers = 0;
  size_t heavyQueue = 0;

  // What one client (the peer's address; an IPv6 peer by its /64) may hold at once, so that no
  // single client exhausts what all share. Nothing means the default; zero means no bound of its
  // own, which suits a server behind a reverse proxy, where every client has the proxy's address.
  // Connections: by default a sixteenth of maxConnections. A client at its share makes room by
  // losing its own slowest connection waiting for a request (after idleShedAfter), or gets a 503.
  std::optional<size_t> maxConnectionsPerClient;
  // Request bodies: by default an eighth of bodyBudget, but room for one largest body; a body past
  // it is answered 503.
  std::optional<size_t> bodyBudgetPerClient;
  // Requests read and not yet answered, over all its connections: by default twice the workers,
  // at least 8; one more is answered 503 "service_busy".
  std::optional<size_t> maxRequestsPerClient;
};

// The connection cap that fits the open-file limit of the process: the soft RLIMIT_NOFILE less
// what the rest of the process may need (up to 64 descriptors, at most half of the limit).
size_t defaultMaxConnections();

class Server {
 public:
  // Binds, listens and starts the threads. `router` must outlive the server. Errors:
  // ErrInvalidAddress, or the bind/listen failure (address in use, permission).
  static std::expected<std::unique_ptr<Server>, core::Error> start(const web::Router& router,
                                                                   Options options);
  // Shuts down (see shutdown) if that has not happened yet.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address as "host:port" ("[::1]:8080" for IPv6), with the port actually chosen.
  std::string address() const;
  uint16_t port() const;
  // The threads actually started, with zero in Options resolved.
  size_t ioThreads() const;
  size_t workers() const;
  size_t maxConnections() const;
  // The connections one client may hold, with the default resolved; zero when unbounded.
  size_t connectionsPerClient() const;
  // Connections accepted and not yet closed.
  size_t openConnections() const;
  // Requests whose handler is running now.
  size_t handlersRunning() const;

  // Stops accepting, closes connections that wait for a request and have received none of it,
  // and lets the others finish their current request (answered with "Connection: close") for up
  // to the grace period; then closes whatever is left. Returns true when everything finished in
  // the grace period, false when connections had to be cut off. A handler that has not returned
  // a moment after the cut-off is logged ("request still running at shutdown", naming it) and
  // not waited for: shutdown returns false and handlersRunning() is not zero; the caller should
  // then end the process, as destroying the server waits for those handlers. Later calls return
  // the first call's result.
  bool shutdown();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace havrel::server
