// Clients for the server tests: libcurl for ordinary requests and a raw socket for what curl
// cannot send (malformed requests, a request cut in half, pipelined requests). Both talk only to
// 127.0.0.1 and bound every call in time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace havrel::server::testing {

using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (any case) in `headers`.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);

struct RawResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
};

class RawClient {
 public:
  // Connects at once; connected() tells whether that worked. A `sendBuffer` size (bytes) turns
  // off the kernel's growth of the send buffer, so a large send() blocks until the server reads
  // instead of vanishing into the buffers of the loopback device. `from` is the local address to
  // connect from (127.0.0.2 is another client to the server); null lets the kernel choose.
  explicit RawClient(uint16_t port, std::chrono::milliseconds timeout = 5s, int sendBuffer = 0,
                     const char* from = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one response, its body framed by Content-Length. A reply to HEAD, or a 1xx, 204 or 304
  // status, has no body. Nothing when the connection ends or the time runs out first.
  std::optional<RawResponse> readResponse(bool head = false);
  // True when the server closes the connection within `within` (end of stream or reset);
  // anything it sends first is dropped.
  bool closedWithin(std::chrono::milliseconds within);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  HeaderList headers;
  // Connections curl opened for this request; 0 when it reused one.
  long newConnections = -1;
};

// One curl handle: requests made through the same client reuse its connection when the server
// keeps it open.
class CurlClient {
 public:
  CurlClient();
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  CurlReply get(const std::string& url, const std::vector<std::string>& headers = {});
  CurlReply post(const std::string& url, const std::string& body,
                 const std::vector<std::string>& headers = {});
  CurlReply del(const std::string& url, const std::vector<std::string>& headers = {});

 private:
  CurlReply perform(const std::string& url, const std::string* body,
                    const std::vector<std::string>& headers, const char* method = nullptr);
  CURL* handle_;
};

}  // namespace havrel::server::testing
