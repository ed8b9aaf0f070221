// HTTP/1.1 message handling of the transport, apart from sockets: reading one request out of the
// bytes a client sent, within limits on every byte held for it; the framing rules a request must
// meet before it is served; and the bytes of a reply. A connection feeds this what it reads; the
// fuzz target feeds it arbitrary bytes the same way.
//
// Nothing here is shared between threads: a RequestReader belongs to one connection.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
// Beast's parser returns boost::none from a boost::optional, which g++ 12 takes for an
// uninitialized read when it inlines it (-Wmaybe-uninitialized, a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"
#include "web/router.h"

namespace havrel::server {

namespace http = boost::beast::http;
using BeastRequest = http::request<http::string_body>;

// Beast's text as a standard view of the same bytes.
inline std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// A byte budget shared by many readers (the bodies all connections hold at once, or all those of
// one client). Reservations are all or nothing. Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(size_t capacity) : capacity_(capacity) {}
  bool tryReserve(size_t n);
  void release(size_t n);
  size_t used() const { return used_.load(); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::atomic<size_t> used_{0};
};

struct Limits {
  // The request line and header fields; also bounds every other byte held unparsed: one
  // chunk-size line with its extensions, the trailer section.
  size_t maxHeaderBytes = 16 * 1024;
  // The body, and for a chunked body also its chunk extensions.
  size_t maxBodyBytes = 1024 * 1024;
};

// Reads requests one after another from what a connection receives. For each request: prepare()
// and commit() hand it bytes, parse() says what happened.
class RequestReader {
 public:
  enum class Step {
    kNeedMore,   // read more bytes, then call parse() again
    kContinue,   // the header is in and the client waits for "100 Continue" before the body
    kComplete,   // request() is whole
    kRefused,    // refusal() is the status to answer before closing the connection
    kClientLeft  // the input ended in the middle of a request (or after commitEnd())
  };

  // `budget` and `share` (either may be null: the bodies of every connection, and of this client's
  // connections) are charged for the body bytes this reader holds, as they arrive, until
  // releaseBudget(). A body that does not fit is refused with 503; what is merely announced
  // (a Content-Length, a chunk size) holds nothing.
  RequestReader(Limits limits, ByteBudget* budget, ByteBudget* share = nullptr);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts the next request; bytes of it already received stay.
  void reset();
  // Where the next bytes from the client go. Empty only when parse() has already refused.
  boost::asio::mutable_buffer prepare();
  void commit(size_t n) { buffer_.commit(n); }
  // The client closed its side.
  void commitEnd() { ended_ = true; }
  Step parse();

  // True before any byte of the current request arrived (an idle keep-alive connection).
  bool idle() const { return buffer_.size() == 0 && !parser_->got_some(); }
  // The request so far: after kComplete whole, after kRefused as much as was parsed.
  const BeastRequest& request() const { return parser_->get(); }
  BeastRequest release() { return parser_->release(); }
  http::status refusal() const { return refusal_; }
  // After a 503 refusal: true when the shared budget was short (not this client's share), so the
  // body might fit once others give bytes back. parse() may then be called again and goes on
  // where it stopped, as nothing of the refused bytes was taken.
  bool budgetShort() const { return budgetShort_; }
  // Body bytes the current request holds of the budgets.
  size_t held() const { return reserved_; }
  // Returns what the current request holds of the shared budget.
  void releaseBudget();

 private:
  Step refuse(http::status status);
  Step afterHeader();
  // Charges the budgets for `n` more body bytes; on failure neither is charged.
  bool reserve(size_t n);
  void unreserve(size_t n);
  void onChunkHeader(std::uint64_t size, std::string_view extensions, boost::beast::error_code& ec);

  const Limits limits_;
  ByteBudget* const budget_;
  ByteBudget* const share_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Beast keeps a reference to the callback, so it lives here.
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      chunkHeader_;
  size_t reserved_ = 0;
  size_t chunkBytes_ = 0;
  size_t extensionBytes_ = 0;
  bool headerChecked_ = false;
  // Fields of the header section as checked; trailer fields would add to them.
  size_t headerFields_ = 0;
  bool continueSent_ = false;
  bool budgetShort_ = false;
  bool ended_ = false;
  http::status refusal_ = http::status::bad_request;
};

// Why a parsed request header cannot be served as it is framed, or nothing when it can: 400 for a
// missing or repeated Host in HTTP/1.1 (repeated in 1.0), a Transfer-Encoding that does not end in
// exactly one "chunked" or comes with a Content-Length or in HTTP/1.0; 501 for a transfer coding
// other than chunked. A body framed any other way could be read as the start of the next request.
std::optional<http::status> framingRefusal(const http::request_header<>& header);

// A reply on its way to the wire: what the router answered and how the request asked to be
// answered.
struct Reply {
  web::Response response;
  unsigned version = 11;
  bool head = false;
  bool keepAlive = true;
};

// "503 Service Unavailable" and the like, as text, with the status's own reason.
Reply plainReply(http::status status, unsigned version, bool keepAlive);

// The bytes of `reply`: status line, the handler's header fields, the framing fields that belong
// to the transport, and the body.
std::string serialize(const Reply& reply);

// Routes one request through `router` and builds its reply; a handler that throws or sets an
// impossible status gets a 500. Logs the access line.
Reply respond(const web::Router& router, BeastRequest&& request, const std::string& remote,
              std::chrono::steady_clock::time_point received);

// The access log line of one request; the query string and the secrets `router` marks in paths
// stay out of it.
void logAccess(const web::Router& router, std::string_view method, std::string_view target,
               int status, std::chrono::steady_clock::time_point started);

}  // namespace havrel::server
