#include "server/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "server/clients.h"
#include "server/http1.h"

namespace havrel::server {

const core::Error ErrInvalidAddress("invalid listen address");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// A socket bound to its loop's executor type rather than the type-erased default, which would cost
// a copy and a destruction of a polymorphic executor on every operation.
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Written without waiting to a client the server has no room for.
constexpr std::string_view kNoRoom =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Retry-After: 1\r\nConnection: close\r\nContent-Length: 23\r\n\r\n503 Service Unavailable";
// After refusing a request, the rest of what the client sends is read and dropped for a while
// before closing: closing with unread input makes the kernel send a reset, which can destroy the
// refusal before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(2s);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
// An accept that failed for a reason other than a lack of descriptors is retried after this.
constexpr auto kAcceptRetry = 100ms;
// How long shutdown waits, after cutting connections off, for their handlers to return before it
// names them as stuck.
constexpr auto kCutOffWait = 1s;
// A body that does not fit the shared budget waits this long, at most, for others to give bytes
// back (the slowest holders are shed for it), polling at the shorter interval.
constexpr auto kRoomWait = 500ms;
constexpr auto kRoomPoll = 10ms;
// Refusals of a client over its share of connections are logged at most once in this time.
constexpr auto kShareWarnEvery = 10s;

size_t orCores(size_t n) {
  return n > 0 ? n : std::max<size_t>(1, std::thread::hardware_concurrency());
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Reply busyReply(unsigned version, bool keepAlive) {
  Reply out{.version = version, .keepAlive = keepAlive};
  out.response.status = 503;
  out.response.headers.add("Content-Type", "application/json; charset=utf-8");
  out.response.headers.add("Retry-After", "1");
  out.response.body =
      R"({"error":"service_busy","message":"the server is busy; try again shortly"})";
  return out;
}

// The shares of one client, from the options and the bounds they resolve to.
ShareLimits shareLimits(const Options& options, size_t maxConnections, size_t workers) {
  ShareLimits limits;
  limits.maxConnections = maxConnections;
  // Room for a browser's handful of parallel connections even under a small cap.
  limits.connectionsPerClient = options.maxConnectionsPerClient.value_or(
      std::max(maxConnections / 16, std::min<size_t>(maxConnections, 8)));
  limits.bodyBytesPerClient = options.bodyBudgetPerClient.value_or(
      std::max(options.bodyBudget / 8, std::min(options.maxBodyBytes, options.bodyBudget)));
  limits.requestsPerClient =
      options.maxRequestsPerClient.value_or(std::max<size_t>(8, 2 * workers));
  limits.grace = options.idleShedAfter;
  return limits;
}

// Threads for the heavy routes, with a queue that refuses work past its bound instead of growing.
// Its threads run at a lower priority, so the cheap requests of the other threads go first.
class HeavyPool {
 public:
  HeavyPool(size_t threads, size_t queue) : capacity_(queue) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~HeavyPool() { join(); }

  // False, without running `task`, when `capacity` tasks already wait.
  bool tryPost(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_ || stopping_) return false;
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }

  // Runs what is queued, then stops the threads.
  void join() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  size_t threads() const { return threads_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  void run() {
    // Per thread on Linux; failing to lower it only costs fairness.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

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
  size_t handlersRunning() const { return running_.load(); }
  size_t ioThreads() const { return loops_.size(); }
  size_t workers() const { return workers_; }
  size_t maxConnections() const { return maxConnections_; }

  // Routes one request and builds its reply; called on a worker, or on the I/O thread for a route
  // that never blocks.
  Reply handle(BeastRequest&& request, const std::string& remote, Clock::time_point received) {
    running_.fetch_add(1);
    Reply reply = respond(router_, std::move(request), remote, received);
    running_.fetch_sub(1);
    return reply;
  }
  void connectionClosed();
  web::Blocking blocking(const BeastRequest& request) const {
    return router_.blocking(view(request.method_string()), view(request.target()));
  }
  web::Router::Routing routing(const BeastRequest& request) const {
    return router_.routing(view(request.method_string()), view(request.target()));
  }
  // Runs a route's gate on `request`; the reply when the gate answered.
  std::optional<Reply> runGate(const web::HandlersChain& gate, const BeastRequest& request,
                               const std::string& remote, Clock::time_point received);

  const web::Router& router() const { return router_; }
  const Options& options() const { return options_; }
  Limits limits() const { return {options_.maxHeaderBytes, options_.maxBodyBytes}; }
  ByteBudget& bodyBudget() { return bodyBudget_; }
  Clients& clients() { return clients_; }
  bool draining() const { return draining_.load(); }
  asio::thread_pool& pool() { return pool_; }
  HeavyPool& heavy() { return heavy_; }

 private:
  void accept();
  void onAcceptError(const beast::error_code& ec);
  // The share a new connection counts against, or nothing when there is no room for it.
  ClientShare* admit(Socket& socket);
  void refuseNoRoom(int fd);
  void scheduleSweep(Loop& loop);
  // Runs `fn` on each loop's thread and waits until all have run it.
  template <class Fn>
  void onEveryLoop(Fn fn);
  bool waitForConnections(std::optional<Clock::time_point> deadline);
  void stopLoops();

  const web::Router& router_;
  const Options options_;
  const Clock::duration sweepInterval_;
  const size_t workers_;
  const size_t maxConnections_;
  // Above this many connections, idle ones are closed to make room.
  const size_t pressureMark_;
  // When a loop finds the server crowded, every loop sheds its idle connections in that sweep
  // round, until this time (Clock ticks): one loop's closing must not stop the others'.
  std::atomic<Clock::rep> shedUntil_{0};
  ByteBudget bodyBudget_;
  Clients clients_;
  asio::thread_pool pool_;
  HeavyPool heavy_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // Both live on loops_[0] and are declared after loops_ so they are destroyed before it.
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  tcp::endpoint endpoint_;
  size_t nextLoop_ = 0;  // touched only by the accepting loop
  // Held open so that, when the process runs out of descriptors, one can be freed to take a
  // waiting client off the queue and tell it there is no room. Touched only by the accepting loop.
  int spareFd_ = -1;
  bool acceptTrouble_ = false;     // touched only by the accepting loop
  Clock::time_point shareWarned_;  // touched only by the accepting loop

  std::atomic<size_t> open_{0};
  std::atomic<size_t> running_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> atCapacity_{false};
  std::mutex closedMu_;
  std::condition_variable closedCv_;

  std::mutex shutdownMu_;
  bool started_ = false;
  bool shutDown_ = false;
  bool loopsStopped_ = false;
  bool clean_ = true;
};

class Connection : public std::enable_shared_from_this<Connection>, public Occupant {
 public:
  Connection(Transport& transport, Loop& loop, Socket socket, ClientShare* share)
      : transport_(transport),
        loop_(loop),
        socket_(std::move(socket)),
        clientShare_(share),
        reader_(transport.limits(), &transport.bodyBudget(), &share->bodies) {}
  ~Connection() {
    // The share may go with leave(), so everything held of it is given back first.
    reader_.releaseBudget();
    endRequest();
    transport_.clients().leave(clientShare_, this);
    loop_.connections.erase(registration_);
    transport_.connectionClosed();
  }

  void start() {
    registration_ = loop_.connections.insert(loop_.connections.end(), this);
    transport_.clients().enter(clientShare_, this);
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

  // Waiting for a request of which nothing has arrived, since at least `idleFor` ago.
  bool idleSince(Clock::time_point now, Clock::duration idleFor) const {
    return state_ == State::kReading && reader_.idle() && now - readStarted_ >= idleFor;
  }

  // During shutdown: a connection waiting for a request that has not begun is closed at once.
  void closeIfIdle() {
    if (state_ == State::kReading && reader_.idle()) close();
  }

  // Logs the request whose handler is still running.
  void reportIfHandling(Clock::time_point now) const {
    if (state_ != State::kHandling) return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - handlingSince_).count();
    core::log::error("request still running at shutdown", {{"method", handlingMethod_},
                                                           {"path", handlingPath_},
                                                           {"remote", remote_},
                                                           {"runningMs", ms}});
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
    reader_.reset();
    if (transport_.draining() && reader_.idle()) return close();
    readStarted_ = Clock::now();
    deadline_ = readStarted_ + transport_.options().readTimeout;
    roomDeadline_.reset();
    waiting(readStarted_);
    onInput();
  }

  void readSome() {
    socket_.async_read_some(reader_.prepare(),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec == asio::error::eof) {
                                self->reader_.commitEnd();
                              } else if (ec) {
                                return self->close();
                              }
                              self->reader_.commit(n);
                              self->received(n);
                              self->onInput();
                            });
  }

  void onInput() {
    const RequestReader::Step step = reader_.parse();
    holding(reader_.held());
    switch (step) {
      case RequestReader::Step::kNeedMore:
        return readSome();
      case RequestReader::Step::kContinue:
        // The client asked to be told before it sends its body.
        asio::async_write(socket_, asio::buffer(kContinue),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->close();
                            self->onInput();
                          });
        return;
      case RequestReader::Step::kComplete:
        busy();
        if (!startRequest()) return refuseOverShare();
        return dispatch();
      case RequestReader::Step::kRefused:
        if (reader_.budgetShort() && waitForRoom()) return;
        return refuse(reader_.refusal());
      case RequestReader::Step::kClientLeft:
        // Between requests or in the middle of one: nobody to answer.
        return close();
    }
  }

  void refuse(http::status status) {
    const BeastRequest& partial = reader_.request();
    logAccess(transport_.router(), view(partial.method_string()), view(partial.target()),
              static_cast<int>(status), readStarted_);
    lingerAfterWrite_ = true;
    write(plainReply(status, 11, false));
  }

  void dispatch() {
    state_ = State::kHandling;
    deadline_ = Clock::time_point::max();
    const BeastRequest& request = reader_.request();
    const web::Router::Routing routing = transport_.routing(request);
    const web::Blocking blocking = routing.blocking;
    // A route's gate decides first, before the request takes a place anywhere; one that never
    // blocks decides right here.
    const web::HandlersChain* gate = routing.gate;
    if (gate != nullptr && routing.gateBlocking == web::Blocking::kNever) {
      if (auto refused = transport_.runGate(*gate, request, remote_, Clock::now())) {
        return write(std::move(*refused));
      }
      gate = nullptr;
    }
    // A route that answers from memory is served right here: handing it to a worker would cost
    // more than the handler.
    if (blocking == web::Blocking::kNever && gate == nullptr) {
      return write(transport_.handle(reader_.release(), remote_, Clock::now()));
    }
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    handlingMethod_ = std::string(view(request.method_string()));
    handlingPath_ = transport_.router().loggedPath(view(request.target()));
    handlingSince_ = Clock::now();
    if (gate == nullptr) return queue(reader_.release(), blocking, version, keepAlive);
    // A gate that may wait runs on a worker, which then hands the request back to the loop to be
    // queued where it belongs. Every hop moves its reference on, so a worker never holds the last
    // one: the connection must be freed on its loop's thread.
    asio::post(transport_.pool(), [self = shared_from_this(), gate, blocking, version, keepAlive,
                                   request = reader_.release()]() mutable {
      auto refused = self->transport_.runGate(*gate, request, self->remote_, self->handlingSince_);
      if (refused) return writeFromWorker(std::move(self), std::move(*refused));
      asio::io_context& ioc = self->loop_.ioc;
      asio::post(ioc, [self = std::move(self), request = std::move(request), blocking, version,
                       keepAlive]() mutable {
        self->queue(std::move(request), blocking, version, keepAlive);
      });
    });
  }

  // On the loop's thread: runs `request` where its route belongs, on a worker or in the heavy
  // pool's queue, answering 503 when that is full.
  void queue(BeastRequest request, web::Blocking blocking, unsigned version, bool keepAlive) {
    auto task = [self = shared_from_this(), request = std::move(request),
                 received = handlingSince_]() mutable {
      Reply reply = self->transport_.handle(std::move(request), self->remote_, received);
      writeFromWorker(std::move(self), std::move(reply));
    };
    if (blocking != web::Blocking::kHeavy) return asio::post(transport_.pool(), std::move(task));
    if (!transport_.heavy().tryPost(std::move(task))) {
      // The task, and the request with it, is gone; the refusal is written from here.
      logAccess(transport_.router(), handlingMethod_, handlingPath_, 503, handlingSince_);
      write(busyReply(version, keepAlive));
    }
  }

  // Hands `reply` to the connection's loop, and with it the worker's reference: the connection
  // must be freed on its loop's thread, so a worker keeps none.
  static void writeFromWorker(std::shared_ptr<Connection> self, Reply reply) {
    asio::io_context& ioc = self->loop_.ioc;
    asio::post(ioc, [self = std::move(self), reply = std::move(reply)]() mutable {
      self->write(std::move(reply));
    });
  }

  void write(Reply reply) {
    // Closed when the shutdown grace period ran out while the handler was busy.
    if (!socket_.is_open()) return;
    // The body is gone; its share of the budget is free for others.
    reader_.releaseBudget();
    holding(0);
    endRequest();
    busy();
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
    finished();
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    deadline_ =
        Clock::now() + std::min<Clock::duration>(kLingerTime, transport_.options().readTimeout);
    drain_.resize(4096);
    drainSome();
  }

  void drainSome() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->close();
                              self->drainSome();
                            });
  }

  // Told from another thread to make room: closed if it still waits for a request by the time its
  // own thread gets to it.
  void shed() override {
    asio::post(loop_.ioc, [weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self) return;
      if (self->state_ == State::kReading || self->state_ == State::kLingering)
        return self->close();
      self->transport_.clients().spared(self.get());
    });
  }

  bool startRequest() {
    if (!holdsRequest_) holdsRequest_ = transport_.clients().startRequest(clientShare_);
    return holdsRequest_;
  }

  void endRequest() {
    if (holdsRequest_) transport_.clients().endRequest(clientShare_);
    holdsRequest_ = false;
  }

  // The client has its share of requests in flight on other connections: this one is answered
  // at once, and the connection stays usable.
  void refuseOverShare() {
    const BeastRequest& request = reader_.request();
    logAccess(transport_.router(), view(request.method_string()), view(request.target()), 503,
              readStarted_);
    state_ = State::kHandling;
    deadline_ = Clock::time_point::max();
    write(busyReply(request.version(), request.keep_alive()));
  }

  // The body does not fit the shared budget now: the slowest holders are shed and the body is
  // parsed again shortly, until the wait runs out. False when it has.
  bool waitForRoom() {
    const auto now = Clock::now();
    if (!roomDeadline_) roomDeadline_ = now + kRoomWait;
    if (now >= *roomDeadline_) return false;
    transport_.clients().shedForBodies(now);
    if (!roomTimer_) roomTimer_.emplace(loop_.ioc);
    roomTimer_->expires_after(kRoomPoll);
    roomTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->socket_.is_open()) return;
      self->onInput();
    });
    return true;
  }

  Transport& transport_;
  Loop& loop_;
  Socket socket_;
  ClientShare* const clientShare_;
  std::string remote_;  // written before the first request, then only read
  RequestReader reader_;
  std::string wire_;
  std::string drain_;
  std::list<Connection*>::iterator registration_;
  State state_ = State::kReading;
  Clock::time_point readStarted_;
  Clock::time_point deadline_ = Clock::time_point::max();
  // The request on a worker, for the shutdown report.
  std::string handlingMethod_;
  std::string handlingPath_;
  Clock::time_point handlingSince_;
  bool closeAfterWrite_ = false;
  bool lingerAfterWrite_ = false;
  size_t lingered_ = 0;
  // Holds one of the client's requests in flight.
  bool holdsRequest_ = false;
  std::optional<Clock::time_point> roomDeadline_;
  std::optional<asio::steady_timer> roomTimer_;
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
      maxConnections_(options_.maxConnections > 0 ? options_.maxConnections
                                                  : defaultMaxConnections()),
      pressureMark_(maxConnections_ - maxConnections_ / 8),
      bodyBudget_(options_.bodyBudget),
      clients_(shareLimits(options_, maxConnections_, workers_)),
      pool_(workers_),
      heavy_(orCores(options_.heavyWorkers),
             options_.heavyQueue > 0 ? options_.heavyQueue : 16 * orCores(options_.heavyWorkers)),
      loops_(makeLoops(orCores(options_.ioThreads))),
      acceptor_(loops_[0]->ioc),
      acceptRetry_(loops_[0]->ioc),
      spareFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

Transport::~Transport() {
  shutdown();
  // Handlers that outlived shutdown still hold their connections.
  waitForConnections(std::nullopt);
  stopLoops();
  pool_.join();
  heavy_.join();
  if (spareFd_ >= 0) ::close(spareFd_);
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
  // The spare descriptor's rescue accepts must never block.
  if (acceptor_.native_non_blocking(true, ec)) return fail("set non-blocking");
  endpoint_ = acceptor_.local_endpoint(ec);
  if (ec) return fail("local address");
  return {};
}

void Transport::run() {
  std::lock_guard lock(shutdownMu_);
  started_ = true;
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

// Tells a client there is no room, without waiting for it, and closes.
void Transport::refuseNoRoom(int fd) {
  (void)::send(fd, kNoRoom.data(), kNoRoom.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void Transport::onAcceptError(const beast::error_code& ec) {
  if (!acceptTrouble_) {
    core::log::warn("accept failed; new clients are refused until it works again",
                    {{"err", ec.message()}, {"open", open_.load()}});
    acceptTrouble_ = true;
  }
  const bool noDescriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
  if (noDescriptors && spareFd_ >= 0) {
    // Free the spare, take the waiting client off the queue with it and tell it there is no
    // room, so it does not hang until its own timeout, then take the spare back.
    ::close(spareFd_);
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) refuseNoRoom(fd);
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return accept();
  }
  acceptRetry_.expires_after(kAcceptRetry);
  acceptRetry_.async_wait([this](beast::error_code ec) {
    if (!ec && acceptor_.is_open()) accept();
  });
}

void Transport::accept() {
  Loop& target = *loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  acceptor_.async_accept(target.ioc, [this, &target](beast::error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) return onAcceptError(ec);
    if (acceptTrouble_) {
      core::log::info("accepting connections again", {{"open", open_.load()}});
      acceptTrouble_ = false;
    }
    if (ClientShare* share = admit(socket)) {
      atCapacity_.store(false);
      open_.fetch_add(1);
      asio::post(target.ioc, [this, &target, share, socket = std::move(socket)]() mutable {
        std::make_shared<Connection>(*this, target, std::move(socket), share)->start();
      });
    } else {
      beast::error_code ignored;
      const int fd = socket.release(ignored);
      if (fd >= 0) refuseNoRoom(fd);
    }
    accept();
  });
}

ClientShare* Transport::admit(Socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return nullptr;
  const auto now = Clock::now();
  bool serverFull = false;
  ClientShare* share = clients_.admit(clientKeyOf(peer.address()), now, serverFull);
  if (share != nullptr) return share;
  if (serverFull) {
    if (!atCapacity_.exchange(true)) {
      core::log::warn("connection limit reached; refusing new connections with 503",
                      {{"limit", maxConnections_}});
    }
  } else if (now - shareWarned_ >= kShareWarnEvery) {
    shareWarned_ = now;
    core::log::warn("a client holds its share of connections; refusing its new ones with 503",
                    {{"client", peer.address().to_string()},
                     {"share", clients_.limits().connectionsPerClient}});
  }
  return nullptr;
}

void Transport::scheduleSweep(Loop& loop) {
  loop.sweepTimer.expires_after(sweepInterval_);
  loop.sweepTimer.async_wait([this, &loop](beast::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    if (open_.load() >= pressureMark_) {
      shedUntil_.store((now + sweepInterval_).time_since_epoch().count());
    }
    const bool crowded = now.time_since_epoch().count() < shedUntil_.load();
    // close() only cancels; no connection leaves the list while it is walked.
    for (Connection* connection : loop.connections) {
      if (crowded && connection->idleSince(now, options_.idleShedAfter)) {
        connection->close();
      } else {
        connection->expireIfDue(now);
      }
    }
    scheduleSweep(loop);
  });
}

std::optional<Reply> Transport::runGate(const web::HandlersChain& gate, const BeastRequest& request,
                                        const std::string& remote, Clock::time_point received) {
  // The body stays where it is: a gate judges by who asks and for what, not by what is sent.
  web::Request in;
  in.method = std::string(view(request.method_string()));
  in.target = std::string(view(request.target()));
  for (const auto& field : request) {
    in.headers.add(std::string(view(field.name_string())), std::string(view(field.value())));
  }
  in.remoteAddress = remote;
  Reply out{.version = request.version(),
            .head = request.method() == http::verb::head,
            .keepAlive = request.keep_alive()};
  try {
    if (!router_.runGate(gate, in, out.response)) return std::nullopt;
  } catch (const std::exception& e) {
    core::log::error("gate failed", {{"err", e.what()}, {"path", router_.loggedPath(in.target)}});
    out = plainReply(http::status::internal_server_error, request.version(), request.keep_alive());
  }
  logAccess(router_, in.method, in.target, out.response.status, received);
  return out;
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

void Transport::stopLoops() {
  std::lock_guard lock(shutdownMu_);
  if (!started_ || loopsStopped_) return;
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->ioc.stop();
    loop->thread.join();
  }
  loopsStopped_ = true;
}

bool Transport::shutdown() {
  {
    std::lock_guard lock(shutdownMu_);
    if (!started_ || shutDown_) return clean_;
    shutDown_ = true;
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
      // A handler holds its connection until it returns; one that does not is not waited for.
      if (!waitForConnections(Clock::now() + kCutOffWait)) {
        const auto now = Clock::now();
        onEveryLoop([now](Loop& loop) {
          for (Connection* connection : loop.connections) connection->reportIfHandling(now);
        });
        return false;
      }
    }
  }
  stopLoops();
  return clean_;
}

}  // namespace

size_t defaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 10'000;
  const size_t files = static_cast<size_t>(limit.rlim_cur);
  return std::max<size_t>(1, files - std::min<size_t>(64, files / 2));
}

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
size_t Server::maxConnections() const { return impl_->transport.maxConnections(); }
size_t Server::connectionsPerClient() const {
  return impl_->transport.clients().limits().connectionsPerClient;
}
size_t Server::openConnections() const { return impl_->transport.openConnections(); }
size_t Server::handlersRunning() const { return impl_->transport.handlersRunning(); }
bool Server::shutdown() { return impl_->transport.shutdown(); }

}  // namespace havrel::server
