#include "server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"

namespace havrel::server {

const core::Error ErrInvalidAddress("invalid listen address");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// A socket bound to its loop's executor type rather than the type-erased default, which would cost
// a copy and a destruction of a polymorphic executor on every operation.
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using Clock = std::chrono::steady_clock;
using BeastRequest = http::request<http::string_body>;
using namespace std::chrono_literals;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After refusing a request, the rest of what the client sends is read and dropped for a while
// before closing: closing with unread input makes the kernel send a reset, which can destroy the
// refusal before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(2s);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
// An accept that failed for lack of descriptors would fail again at once; wait a little first.
constexpr auto kAcceptRetry = 100ms;

size_t orCores(size_t n) {
  return n > 0 ? n : std::max<size_t>(1, std::thread::hardware_concurrency());
}

size_t orHalfTheCores(size_t n) { return n > 0 ? n : std::max<size_t>(1, orCores(0) / 2); }

std::string formatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The path part of a request target: the query string may carry tokens and stays out of logs.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Numbers on the per-request path are written by hand: the formatting library costs more than
// the rest of a small reply.
template <class Int>
void appendNumber(std::string& out, Int n) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, end);
}

// "12.345ms"
std::string formatMillis(int64_t micros) {
  std::string out;
  appendNumber(out, micros / 1000);
  out += '.';
  const int64_t fraction = micros % 1000;
  if (fraction < 100) out += '0';
  if (fraction < 10) out += '0';
  appendNumber(out, fraction);
  return out + "ms";
}

void logAccess(std::string_view method, std::string_view target, int status,
               Clock::time_point started) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
  core::log::info("request", {{"method", method},
                              {"path", pathOf(target)},
                              {"status", status},
                              {"duration", formatMillis(micros)}});
}

// Framing belongs to the transport: a handler's own values for these would contradict the body
// actually sent.
bool isFramingField(const std::string& name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

web::Request toWebRequest(BeastRequest&& in, const std::string& remote) {
  web::Request out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  for (const auto& field : in) {
    out.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(in.body());
  out.tls = false;
  out.remoteAddress = remote;
  return out;
}

// A reply on its way to the wire: what the router answered and how the request asked to be
// answered.
struct Reply {
  web::Response response;
  unsigned version = 11;
  bool head = false;
  bool keepAlive = true;
};

Reply plainReply(http::status status, unsigned version, bool keepAlive) {
  Reply out{.version = version, .keepAlive = keepAlive};
  out.response.status = static_cast<int>(status);
  out.response.headers.add("Content-Type", "text/plain; charset=utf-8");
  out.response.body =
      fmt::format("{} {}", static_cast<unsigned>(status), view(http::obsolete_reason(status)));
  return out;
}

// The bytes of `reply`: status line, the handler's header fields, the framing fields that belong
// to the transport, and the body.
std::string serialize(const Reply& reply) {
  const web::Response& r = reply.response;
  std::string out;
  out.reserve(128 + r.body.size());
  out += "HTTP/";
  out += static_cast<char>('0' + reply.version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + reply.version % 10);
  out += ' ';
  appendNumber(out, r.status);
  out += ' ';
  out += view(http::obsolete_reason(static_cast<http::status>(r.status)));
  out += "\r\n";
  for (const auto& [name, value] : r.headers.fields()) {
    if (isFramingField(name)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // HTTP/1.1 keeps a connection by default and HTTP/1.0 closes it; say so when that changes.
  if (reply.version >= 11 && !reply.keepAlive) out += "Connection: close\r\n";
  if (reply.version < 11 && reply.keepAlive) out += "Connection: keep-alive\r\n";
  // These statuses carry no body, and 1xx and 204 not even a Content-Length (RFC 9110, 8.6).
  const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
  if (!bodiless) {
    out += "Content-Length: ";
    appendNumber(out, r.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  // A reply to HEAD announces the length of the body it leaves out.
  if (!bodiless && !reply.head) out += r.body;
  return out;
}

class Connection;

// One I/O thread with its event loop and the connections that live on it. A connection is only
// ever touched on its loop's thread, so the list needs no lock.
struct Loop {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  // One timer per loop closes connections past their deadline, instead of a timer per read.
  asio::steady_timer sweepTimer{ioc};
  std::list<Connection*> connections;
  std::thread thread;
};

// Everything the server shares between its loops, its workers and the caller of shutdown().
class Transport {
 public:
  Transport(const web::Router& router, Options options);
  ~Transport();

  std::expected<void, core::Error> listen();
  void run();
  bool shutdown();

  std::string address() const { return formatEndpoint(endpoint_); }
  uint16_t port() const { return endpoint_.port(); }
  size_t openConnections() const { return open_.load(); }
  size_t ioThreads() const { return loops_.size(); }
  size_t workers() const { return workers_; }

  // Routes one request and builds its reply; called on a worker, or on the I/O thread for a route
  // that never blocks.
  Reply handle(BeastRequest&& request, const std::string& remote, Clock::time_point received) const;
  void connectionClosed();
  web::Blocking blocking(const BeastRequest& request) const {
    return router_.blocking(view(request.method_string()), view(request.target()));
  }

  const Options& options() const { return options_; }
  bool draining() const { return draining_.load(); }
  asio::thread_pool& pool() { return pool_; }

 private:
  void accept();
  void scheduleSweep(Loop& loop);
  // Runs `fn` on each loop's thread and waits until all have run it.
  template <class Fn>
  void onEveryLoop(Fn fn);
  bool waitForConnections(std::optional<Clock::time_point> deadline);

  const web::Router& router_;
  const Options options_;
  const Clock::duration sweepInterval_;
  const size_t workers_;
  asio::thread_pool pool_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // Both live on loops_[0] and are declared after loops_ so they are destroyed before it.
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  tcp::endpoint endpoint_;
  size_t nextLoop_ = 0;  // touched only by the accepting loop

  std::atomic<size_t> open_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> atCapacity_{false};
  std::mutex closedMu_;
  std::condition_variable closedCv_;

  std::mutex shutdownMu_;
  bool running_ = false;
  bool stopped_ = false;
  bool clean_ = true;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Transport& transport, Loop& loop, Socket socket)
      : transport_(transport), loop_(loop), socket_(std::move(socket)) {}
  ~Connection() {
    loop_.connections.erase(registration_);
    transport_.connectionClosed();
  }

  void start() {
    registration_ = loop_.connections.insert(loop_.connections.end(), this);
    beast::error_code ec;
    const tcp::endpoint remote = socket_.remote_endpoint(ec);
    if (ec) return close();
    remote_ = formatEndpoint(remote);
    socket_.set_option(tcp::no_delay(true), ec);
    readRequest();
  }

  void expireIfDue(Clock::time_point now) {
    if (deadline_ <= now) close();
  }

  // During shutdown: a connection waiting for a request that has not begun is closed at once.
  void closeIfIdle() {
    if (state_ == State::kReading && buffer_.size() == 0 && parser_ && !parser_->got_some()) {
      close();
    }
  }

  // Pending operations end with an error, and with the last of them the connection is freed.
  void close() {
    deadline_ = Clock::time_point::max();
    beast::error_code ignored;
    socket_.close(ignored);
  }

 private:
  enum class State { kReading, kHandling, kWriting, kLingering };

  void readRequest() {
    state_ = State::kReading;
    if (transport_.draining() && buffer_.size() == 0) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(transport_.options().maxHeaderBytes));
    parser_->body_limit(transport_.options().maxBodyBytes);
    readStarted_ = Clock::now();
    deadline_ = readStarted_ + transport_.options().readTimeout;
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    if (parser_->is_done()) return dispatch();
    const BeastRequest& request = parser_->get();
    // A client that asked to be told before sending its body waits for this line.
    if (request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->onReadError(ec);
                       self->dispatch();
                     });
  }

  void onReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return refuse(http::status::request_header_fields_too_large);
    }
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    // The client went away (between requests or in the middle of one): nobody to answer.
    const bool clientLeft = ec == http::error::end_of_stream ||
                            ec == http::error::partial_message || ec == http::error::short_read;
    if (ec.category() == http::make_error_code(http::error::bad_method).category() && !clientLeft) {
      return refuse(http::status::bad_request);
    }
    close();
  }

  void refuse(http::status status) {
    const BeastRequest& partial = parser_->get();
    logAccess(view(partial.method_string()), view(partial.target()), static_cast<int>(status),
              readStarted_);
    lingerAfterWrite_ = true;
    write(plainReply(status, 11, false));
  }

  void dispatch() {
    state_ = State::kHandling;
    deadline_ = Clock::time_point::max();
    const BeastRequest& request = parser_->get();
    // A route that answers from memory is served right here: handing it to a worker would cost
    // more than the handler.
    if (transport_.blocking(request) == web::Blocking::kNever) {
      return write(transport_.handle(parser_->release(), remote_, Clock::now()));
    }
    asio::post(transport_.pool(), [self = shared_from_this(), request = parser_->release(),
                                   received = Clock::now()]() mutable {
      Reply reply = self->transport_.handle(std::move(request), self->remote_, received);
      asio::io_context& ioc = self->loop_.ioc;
      // The connection must be freed on its loop's thread, so the worker keeps no reference.
      asio::post(ioc, [self = std::move(self), reply = std::move(reply)]() mutable {
        self->write(std::move(reply));
      });
    });
  }

  void write(Reply reply) {
    // Closed when the shutdown grace period ran out while the handler was busy.
    if (!socket_.is_open()) return;
    if (transport_.draining()) reply.keepAlive = false;
    closeAfterWrite_ = !reply.keepAlive;
    wire_ = serialize(reply);
    state_ = State::kWriting;
    deadline_ = Clock::now() + transport_.options().writeTimeout;
    asio::async_write(
        socket_, asio::buffer(wire_),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    if (ec) return close();
    if (lingerAfterWrite_) return linger();
    if (closeAfterWrite_) {
      beast::error_code ignored;
      socket_.shutdown(Socket::shutdown_send, ignored);
      return close();
    }
    readRequest();
  }

  void linger() {
    state_ = State::kLingering;
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    deadline_ =
        Clock::now() + std::min<Clock::duration>(kLingerTime, transport_.options().readTimeout);
    buffer_.clear();
    drainSome();
  }

  void drainSome() {
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->close();
                              self->drainSome();
                            });
  }

  Transport& transport_;
  Loop& loop_;
  Socket socket_;
  std::string remote_;  // written before the first request, then only read
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string wire_;
  std::list<Connection*>::iterator registration_;
  State state_ = State::kReading;
  Clock::time_point readStarted_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool closeAfterWrite_ = false;
  bool lingerAfterWrite_ = false;
  size_t lingered_ = 0;
};

std::vector<std::unique_ptr<Loop>> makeLoops(size_t n) {
  std::vector<std::unique_ptr<Loop>> loops;
  for (size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

Transport::Transport(const web::Router& router, Options options)
    : router_(router),
      options_(std::move(options)),
      sweepInterval_(std::clamp<Clock::duration>(
          std::min(options_.readTimeout, options_.writeTimeout) / 8, 10ms, 1s)),
      workers_(orCores(options_.workers)),
      pool_(workers_),
      loops_(makeLoops(orHalfTheCores(options_.ioThreads))),
      acceptor_(loops_[0]->ioc),
      acceptRetry_(loops_[0]->ioc) {}

Transport::~Transport() {
  shutdown();
  pool_.join();
}

std::expected<void, core::Error> Transport::listen() {
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(options_.host, ec);
  if (ec) {
    return std::unexpected(core::wrapWithMessage(
        ErrInvalidAddress,
        fmt::format("invalid listen address \"{}\": not an IP address", options_.host)));
  }
  const tcp::endpoint wanted(address, options_.port);
  const auto fail = [&](std::string_view what) {
    return std::unexpected(core::Error(
        fmt::format("cannot listen on {}: {}: {}", formatEndpoint(wanted), what, ec.message())));
  };
  if (acceptor_.open(wanted.protocol(), ec)) return fail("open");
  if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec)) return fail("set option");
  if (acceptor_.bind(wanted, ec)) return fail("bind");
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  endpoint_ = acceptor_.local_endpoint(ec);
  if (ec) return fail("local address");
  return {};
}

void Transport::run() {
  std::lock_guard lock(shutdownMu_);
  running_ = true;
  asio::post(loops_[0]->ioc, [this] { accept(); });
  for (auto& loop : loops_) {
    scheduleSweep(*loop);
    loop->thread = std::thread([&ioc = loop->ioc] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          core::log::error("event loop failed", {{"err", e.what()}});
        }
      }
    });
  }
}

void Transport::accept() {
  Loop& target = *loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  acceptor_.async_accept(target.ioc, [this, &target](beast::error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      core::log::warn("accept failed", {{"err", ec.message()}});
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](beast::error_code ec) {
        if (!ec && acceptor_.is_open()) accept();
      });
      return;
    }
    if (open_.load() >= options_.maxConnections) {
      beast::error_code ignored;
      socket.close(ignored);
      if (!atCapacity_.exchange(true)) {
        core::log::warn("connection limit reached; closing new connections",
                        {{"limit", options_.maxConnections}});
      }
    } else {
      atCapacity_.store(false);
      open_.fetch_add(1);
      asio::post(target.ioc, [this, &target, socket = std::move(socket)]() mutable {
        std::make_shared<Connection>(*this, target, std::move(socket))->start();
      });
    }
    accept();
  });
}

void Transport::scheduleSweep(Loop& loop) {
  loop.sweepTimer.expires_after(sweepInterval_);
  loop.sweepTimer.async_wait([this, &loop](beast::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    // close() only cancels; no connection leaves the list while it is walked.
    for (Connection* connection : loop.connections) connection->expireIfDue(now);
    scheduleSweep(loop);
  });
}

Reply Transport::handle(BeastRequest&& in, const std::string& remote,
                        Clock::time_point received) const {
  const unsigned version = in.version();
  const bool head = in.method() == http::verb::head;
  const bool keepAlive = in.keep_alive();
  const web::Request request = toWebRequest(std::move(in), remote);
  Reply out{.version = version, .head = head, .keepAlive = keepAlive};
  try {
    router_.serve(request, out.response);
    if (out.response.status < 100 || out.response.status > 999) {
      throw std::out_of_range(fmt::format("handler set status {}", out.response.status));
    }
    logAccess(request.method, request.target, out.response.status, received);
    return out;
  } catch (const std::exception& e) {
    core::log::error("request failed", {{"err", e.what()}, {"path", pathOf(request.target)}});
  } catch (...) {
    core::log::error("request failed",
                     {{"err", "unknown exception"}, {"path", pathOf(request.target)}});
  }
  logAccess(request.method, request.target, 500, received);
  Reply failed = plainReply(http::status::internal_server_error, version, keepAlive);
  failed.head = head;
  return failed;
}

void Transport::connectionClosed() {
  if (open_.fetch_sub(1) == 1) {
    std::lock_guard lock(closedMu_);
    closedCv_.notify_all();
  }
}

template <class Fn>
void Transport::onEveryLoop(Fn fn) {
  std::vector<std::future<void>> done;
  for (auto& loop : loops_) {
    auto ran = std::make_shared<std::promise<void>>();
    done.push_back(ran->get_future());
    asio::post(loop->ioc, [fn, ran, &loop = *loop] {
      fn(loop);
      ran->set_value();
    });
  }
  for (auto& f : done) f.wait();
}

bool Transport::waitForConnections(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(closedMu_);
  const auto none = [this] { return open_.load() == 0; };
  if (!deadline) {
    closedCv_.wait(lock, none);
    return true;
  }
  return closedCv_.wait_until(lock, *deadline, none);
}

bool Transport::shutdown() {
  std::lock_guard lock(shutdownMu_);
  if (!running_ || stopped_) return clean_;
  const auto deadline = Clock::now() + options_.shutdownGrace;
  draining_.store(true);
  asio::post(loops_[0]->ioc, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
  });
  onEveryLoop([](Loop& loop) {
    for (Connection* connection : loop.connections) connection->closeIfIdle();
  });
  clean_ = waitForConnections(deadline);
  if (!clean_) {
    core::log::warn("shutdown grace period over; closing connections", {{"open", open_.load()}});
    onEveryLoop([](Loop& loop) {
      for (Connection* connection : loop.connections) connection->close();
    });
    // Handlers still running hold their connection until they return.
    waitForConnections(std::nullopt);
  }
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->ioc.stop();
    loop->thread.join();
  }
  stopped_ = true;
  return clean_;
}

}  // namespace

struct Server::Impl {
  Impl(const web::Router& router, Options options) : transport(router, std::move(options)) {}
  Transport transport;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::expected<std::unique_ptr<Server>, core::Error> Server::start(const web::Router& router,
                                                                  Options options) {
  auto impl = std::make_unique<Impl>(router, std::move(options));
  if (auto listening = impl->transport.listen(); !listening) {
    return std::unexpected(listening.error());
  }
  impl->transport.run();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::address() const { return impl_->transport.address(); }
uint16_t Server::port() const { return impl_->transport.port(); }
size_t Server::ioThreads() const { return impl_->transport.ioThreads(); }
size_t Server::workers() const { return impl_->transport.workers(); }
size_t Server::openConnections() const { return impl_->transport.openConnections(); }
bool Server::shutdown() { return impl_->transport.shutdown(); }

}  // namespace havrel::server
