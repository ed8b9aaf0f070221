#include "server/http1.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "core/log.h"

namespace havrel::server {
namespace {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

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

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ByteBudget::tryReserve(size_t n) {
  size_t used = used_.load();
  do {
    if (n > capacity_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void ByteBudget::release(size_t n) { used_.fetch_sub(n); }

RequestReader::RequestReader(Limits limits, ByteBudget* budget, ByteBudget* share)
    : limits_(limits), budget_(budget), share_(share), buffer_(limits.maxHeaderBytes) {
  chunkHeader_ = [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    onChunkHeader(size, view(extensions), ec);
  };
  reset();
}

RequestReader::~RequestReader() { releaseBudget(); }

void RequestReader::reset() {
  releaseBudget();
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(limits_.maxHeaderBytes));
  parser_->body_limit(limits_.maxBodyBytes);
  // The header is checked before any of the body is taken in.
  parser_->eager(false);
  parser_->on_chunk_header(chunkHeader_);
  chunkBytes_ = 0;
  extensionBytes_ = 0;
  headerChecked_ = false;
  continueSent_ = false;
  budgetShort_ = false;
}

bool RequestReader::reserve(size_t n) {
  if (n == 0) return true;
  if (share_ != nullptr && !share_->tryReserve(n)) return false;
  if (budget_ != nullptr && !budget_->tryReserve(n)) {
    if (share_ != nullptr) share_->release(n);
    budgetShort_ = true;
    return false;
  }
  return true;
}

void RequestReader::unreserve(size_t n) {
  if (n == 0) return;
  if (share_ != nullptr) share_->release(n);
  if (budget_ != nullptr) budget_->release(n);
}

void RequestReader::releaseBudget() {
  unreserve(reserved_);
  reserved_ = 0;
}

boost::asio::mutable_buffer RequestReader::prepare() {
  // Beast's own sizing: small reads for small requests, growing up to the limit.
  return buffer_.prepare(beast::read_size(buffer_, 64 * 1024));
}

void RequestReader::onChunkHeader(std::uint64_t size, std::string_view extensions,
                                  beast::error_code& ec) {
  chunkBytes_ += size;
  extensionBytes_ += extensions.size();
  if (chunkBytes_ + extensionBytes_ > limits_.maxBodyBytes) ec = http::error::body_limit;
}

RequestReader::Step RequestReader::refuse(http::status status) {
  refusal_ = status;
  return Step::kRefused;
}

RequestReader::Step RequestReader::afterHeader() {
  headerChecked_ = true;
  const BeastRequest& header = parser_->get();
  headerFields_ = static_cast<size_t>(std::distance(header.begin(), header.end()));
  if (auto status = framingRefusal(header.base())) return refuse(*status);
  // The budgets are charged as the body arrives (see parse), so a header that announces a large
  // body holds nothing; one that could never fit is refused before the client sends it.
  if (const auto length = parser_->content_length(); length && *length > 0) {
    if ((share_ != nullptr && *length > share_->capacity()) ||
        (budget_ != nullptr && *length > budget_->capacity())) {
      return refuse(http::status::service_unavailable);
    }
  }
  parser_->eager(true);
  if (!parser_->is_done() && header.version() >= 11 && !continueSent_ &&
      beast::iequals(header[http::field::expect], "100-continue")) {
    continueSent_ = true;
    return Step::kContinue;
  }
  return Step::kNeedMore;
}

RequestReader::Step RequestReader::parse() {
  budgetShort_ = false;
  for (;;) {
    if (parser_->is_header_done() && !headerChecked_) {
      if (const Step step = afterHeader(); step != Step::kNeedMore) return step;
    }
    if (parser_->is_done()) {
      // The parser adds a chunked body's trailer fields to the header's, past the checks above (a
      // second Host, say): a request with trailer fields is refused.
      const BeastRequest& done = parser_->get();
      if (static_cast<size_t>(std::distance(done.begin(), done.end())) != headerFields_) {
        return refuse(http::status::bad_request);
      }
      return Step::kComplete;
    }
    if (buffer_.size() == 0) break;
    // Body bytes are charged before the parser takes them, for as many as it might take; what it
    // did not take (chunk framing, the next request) is given back at once.
    size_t charged = 0;
    size_t bodyBefore = 0;
    if (headerChecked_) {
      charged = buffer_.size();
      if (const auto remaining = parser_->content_length_remaining()) {
        charged = static_cast<size_t>(std::min<std::uint64_t>(charged, *remaining));
      }
      if (!reserve(charged)) return refuse(http::status::service_unavailable);
      bodyBefore = parser_->get().body().size();
    }
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (headerChecked_) {
      const size_t took = std::min(charged, parser_->get().body().size() - bodyBefore);
      unreserve(charged - took);
      reserved_ += took;
    }
    if (ec == http::error::need_more) break;
    if (ec) {
      if (ec == http::error::header_limit) {
        return refuse(http::status::request_header_fields_too_large);
      }
      if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
      return refuse(http::status::bad_request);
    }
    if (used == 0) break;
  }
  if (ended_) return Step::kClientLeft;
  // The parser needs more than the buffer may hold: a header past its limit, or a chunk-size
  // line or trailer section that never ends.
  if (buffer_.size() == buffer_.max_size()) {
    return refuse(parser_->is_header_done() ? http::status::bad_request
                                            : http::status::request_header_fields_too_large);
  }
  return Step::kNeedMore;
}

std::optional<http::status> framingRefusal(const http::request_header<>& header) {
  size_t hosts = 0;
  bool contentLength = false;
  bool transferEncoding = false;
  size_t codings = 0;
  size_t chunked = 0;
  bool lastIsChunked = false;
  bool emptyCoding = false;
  for (const auto& field : header) {
    switch (field.name()) {
      case http::field::host:
        ++hosts;
        break;
      case http::field::content_length:
        contentLength = true;
        break;
      case http::field::transfer_encoding: {
        transferEncoding = true;
        std::string_view list = view(field.value());
        for (;;) {
          const size_t comma = list.find(',');
          const std::string_view coding = trimOWS(list.substr(0, comma));
          emptyCoding |= coding.empty();
          lastIsChunked =
              beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked");
          chunked += lastIsChunked ? 1 : 0;
          ++codings;
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
        break;
      }
      default:
        break;
    }
  }
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return http::status::bad_request;
  if (!transferEncoding) return std::nullopt;
  if (contentLength || header.version() < 11 || emptyCoding || !lastIsChunked || chunked != 1) {
    return http::status::bad_request;
  }
  if (codings > 1) return http::status::not_implemented;
  return std::nullopt;
}

Reply plainReply(http::status status, unsigned version, bool keepAlive) {
  Reply out{.version = version, .keepAlive = keepAlive};
  out.response.status = static_cast<int>(status);
  out.response.headers.add("Content-Type", "text/plain; charset=utf-8");
  out.response.body =
      fmt::format("{} {}", static_cast<unsigned>(status), view(http::obsolete_reason(status)));
  return out;
}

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

void logAccess(const web::Router& router, std::string_view method, std::string_view target,
               int status, Clock::time_point started) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
  core::log::info("request", {{"method", method},
                              {"path", router.loggedPath(target)},
                              {"status", status},
                              {"duration", formatMillis(micros)}});
}

Reply respond(const web::Router& router, BeastRequest&& in, const std::string& remote,
              Clock::time_point received) {
  const unsigned version = in.version();
  const bool head = in.method() == http::verb::head;
  const bool keepAlive = in.keep_alive();
  const web::Request request = toWebRequest(std::move(in), remote);
  Reply out{.version = version, .head = head, .keepAlive = keepAlive};
  try {
    router.serve(request, out.response);
    if (out.response.status < 100 || out.response.status > 999) {
      throw std::out_of_range(fmt::format("handler set status {}", out.response.status));
    }
    logAccess(router, request.method, request.target, out.response.status, received);
    return out;
  } catch (const std::exception& e) {
    core::log::error("request failed",
                     {{"err", e.what()}, {"path", router.loggedPath(request.target)}});
  } catch (...) {
    core::log::error("request failed",
                     {{"err", "unknown exception"}, {"path", router.loggedPath(request.target)}});
  }
  logAccess(router, request.method, request.target, 500, received);
  Reply failed = plainReply(http::status::internal_server_error, version, keepAlive);
  failed.head = head;
  return failed;
}

}  // namespace havrel::server
