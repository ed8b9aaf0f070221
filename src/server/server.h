// The HTTP/1.1 transport: accepts connections, reads requests, hands each one to a web::Router on
// a worker pool and writes back what the router answered. It only moves bytes; every reply about
// the API's meaning comes from Router::serve.
//
// Threads: several I/O threads, each running its own event loop that owns the connections
// assigned to it, and a pool of worker threads on which Router::serve runs, so a handler that
// blocks (bcrypt takes tens of milliseconds) never stalls other connections. Routes mounted as
// web::Blocking::kNever, and requests no route matches, are served on the I/O thread instead. The
// methods of Server may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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
  // Zero means half the cores, at least one: the I/O threads only move bytes and answer the routes
  // that never block, and the rest of the cores are left to the workers, which run everything that
  // does (bcrypt above all).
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
  // Connections beyond this many are closed as soon as they are accepted.
  size_t maxConnections = 10'000;
  // A larger request header block is answered 431, a larger body 413.
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
};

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
  // Connections accepted and not yet closed.
  size_t openConnections() const;

  // Stops accepting, closes connections that wait for a request and have received none of it,
  // and lets the others finish their current request (answered with "Connection: close") for up
  // to the grace period; then closes whatever is left. Returns once every connection is gone and
  // the threads have stopped, which includes waiting for handlers still running. Returns false
  // when connections had to be cut off at the end of the grace period. Later calls return the
  // first call's result.
  bool shutdown();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace havrel::server
