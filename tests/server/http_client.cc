/*
 * Sends HTTP requests and parses the replies, either through libcurl or by hand over a TCP socket.
 * On the socket path, fill() appends what one recv() yields to pending_, and readResponse() cuts
 * one response off its front, so the start of a following pipelined response waits there for the
 * next call. On the curl path, get(), post() and del() go through perform(), which configures the
 * handle afresh and lets two callbacks fill the reply while the transfer runs. Neither class locks
 * its state, so calls on one client must not overlap.
 */
#include "server/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace havrel::server::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The result goes to poll(), which takes a negative timeout as "wait forever", so a passed
// deadline is clamped to 0 and poll() just checks once.
int remainingMillis(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The result is a view into `s` and lives no longer than its bytes. CR and LF are cut at the back
// because curl passes header lines with their line end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void initCurlOnce() {
  // A function-local static is initialized once, even when several threads construct their first
  // client together.
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialized;
}

// Curl aborts the transfer when a callback returns a count other than the one it was given, so the
// full size is returned.
size_t collectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  const std::string_view line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    static_cast<HeaderList*>(out)->emplace_back(std::string(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
  } else if (line.starts_with("HTTP/")) {
    // A new status line: a 100 Continue before the final reply, whose headers count alone.
    static_cast<HeaderList*>(out)->clear();
  }
  return size * count;
}

}  // namespace

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The sizes must match first: strncasecmp() compares just n.size() bytes, so "Content" would
    // otherwise match "Content-Length".
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

RawClient::RawClient(uint16_t port, std::chrono::milliseconds timeout, int sendBuffer,
                     const char* from)
    : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (sendBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  if (from != nullptr) {
    // The port stays 0, so the kernel picks a free one for the given address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close();
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawClient::~RawClient() { close(); }

// Resetting fd_ lets the destructor run after an explicit close(). pending_ is kept, so a response
// already received can still be read.
void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. The kernel may take just part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

// Does one poll() and one recv(). Timeout, end of stream and error all give false.
bool RawClient::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, remainingMillis(deadline)) <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<RawResponse> RawClient::readResponse(bool head) {
  // One deadline covers head and body, so a server that trickles bytes cannot stretch the wait.
  const auto deadline = Clock::now() + timeout_;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  const std::string block = pending_.substr(0, end);
  pending_.erase(0, end + 4);

  RawResponse response;
  size_t lineEnd = block.find("\r\n");
  const std::string_view statusLine = std::string_view(block).substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the status digits at offsets 9 to 11.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return std::nullopt;
  std::from_chars(statusLine.data() + 9, statusLine.data() + 12, response.status);
  // The last header line has no CRLF in `block`, so its lineEnd is npos and ends the loop after
  // that line is handled.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = block.find("\r\n", start);
    const std::string_view line = std::string_view(block).substr(
        start, lineEnd == std::string::npos ? std::string_view::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  }

  const bool bodiless =
      head || response.status < 200 || response.status == 204 || response.status == 304;
  if (bodiless) return response;
  // Without a Content-Length the length stays 0 and the body comes back empty.
  size_t length = 0;
  if (auto value = findHeader(response.headers, "Content-Length")) {
    std::from_chars(value->data(), value->data() + value->size(), length);
  }
  while (pending_.size() < length) {
    if (!fill(deadline)) return std::nullopt;
  }
  response.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return response;
}

bool RawClient::closedWithin(std::chrono::milliseconds within) {
  if (fd_ < 0) return true;
  const auto deadline = Clock::now() + within;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // poll() also wakes for end of stream and reset; recv() then tells these from data. Data does
    // not renew the deadline.
    if (::poll(&p, 1, remainingMillis(deadline)) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

CurlClient::CurlClient() {
  initCurlOnce();
  handle_ = curl_easy_init();
}

CurlClient::~CurlClient() { curl_easy_cleanup(handle_); }

CurlReply CurlClient::get(const std::string& url, const std::vector<std::string>& headers) {
  return perform(url, nullptr, headers);
}

CurlReply CurlClient::post(const std::string& url, const std::string& body,
                           const std::vector<std::string>& headers) {
  // A pointer tells an empty body from none: post() with "" still sends a POST.
  return perform(url, &body, headers);
}

CurlReply CurlClient::del(const std::string& url, const std::vector<std::string>& headers) {
  return perform(url, nullptr, headers, "DELETE");
}

CurlReply CurlClient::perform(const std::string& url, const std::string* body,
                              const std::vector<std::string>& headers, const char* method) {
  CurlReply reply;
  // A reset keeps the handle's open connections.
  curl_easy_reset(handle_);
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_PROXY, "");
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply.headers);
  if (body != nullptr) {
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes. Curl does not copy POSTFIELDS, so `body`
    // must outlive the transfer.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body->data());
  }
  if (method != nullptr) curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method);
  // Curl uses the list without copying it, so it is freed after curl_easy_perform() returns.
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
  reply.code = curl_easy_perform(handle_);
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply.newConnections);
  curl_slist_free_all(list);
  return reply;
}

}  // namespace havrel::server::testing
