#include "app/mail_smtp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/curl_init.h"
#include "app/mail_dir.h"
#include "app/password_file.h"
#include "core/context.h"
#include "core/email_address.h"
#include "core/log.h"
#include "core/random.h"

namespace havrel::app {
namespace {

// How long after curl's own time limit the watchdog cuts a transfer.
constexpr std::chrono::milliseconds kWatchdogGrace{100};
// How long a server that took the message may take to answer QUIT before it is cut off.
constexpr std::chrono::milliseconds kQuitWait{250};

bool isHostLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Host names of letters, digits and hyphens in dot-separated labels of 1 to 63 bytes, neither
// starting nor ending with a hyphen; IPv4 addresses pass as such names.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), isHostLabelByte)) {
      return false;
    }
    if (end == host.size()) return true;
    start = end + 1;
  }
}

struct Upload {
  std::string_view rest;  // of the message text, still to upload
  const core::Context* ctx = nullptr;
};

size_t readMessage(char* buffer, size_t size, size_t count, void* p) {
  auto* transfer = static_cast<Upload*>(p);
  const size_t n = std::min(size * count, transfer->rest.size());
  std::memcpy(buffer, transfer->rest.data(), n);
  transfer->rest.remove_prefix(n);
  return n;
}

// Ends a transfer whose caller has gone (cancelled) between curl's progress calls.
int checkUploadContext(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Upload*>(p)->ctx->done() ? 1 : 0;
}

// The sockets curl opens for one transfer. When curl closes a connection it says QUIT and waits
// for the reply without the transfer's time limit (two minutes, its default), so a server that
// stalls would hold the caller long past its deadline; the sender cuts the connection itself:
// shutdown() wakes curl from any wait at once, and the descriptor stays curl's to close (under the
// same lock, so a cut never reaches a number that was closed and handed out again).
class Sockets {
 public:
  static curl_socket_t open(void* p, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Sockets*>(p);
    std::lock_guard lock(self->mu_);
    if (self->cut_) return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0) self->open_.push_back(fd);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }
  static int close(void* p, curl_socket_t fd) {
    auto* self = static_cast<Sockets*>(p);
    std::lock_guard lock(self->mu_);
    std::erase(self->open_, fd);
    return ::close(fd);
  }
  // Ends every connection of the transfer and refuses new ones.
  void cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  std::vector<int> open_;
  bool cut_ = false;
};

// Cuts the transfer's connections once its deadline has passed or `ctx` is done, whichever comes
// first, until it is stopped; it looks every few milliseconds, as a context gives no signal.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(Sockets& sockets, const core::Context& ctx, std::chrono::milliseconds limit)
      : deadline_(Clock::now() + limit), thread_([this, &sockets, &ctx] {
          std::unique_lock lock(mu_);
          while (!stopped_) {
            const bool late = Clock::now() >= deadline_;
            if (late || ctx.done()) {
              timedOut_ = late;
              sockets.cut();
              return;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(20));
          }
        }) {}
  ~Watchdog() { stop(); }

  // Brings the deadline forward to `limit` from now, if that is earlier.
  void shorten(std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    deadline_ = std::min(deadline_, Clock::now() + limit);
  }

  // Returns whether the watchdog cut the connections because the time was up.
  bool stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return timedOut_;
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  Clock::time_point deadline_;
  bool stopped_ = false;
  bool timedOut_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

struct SMTPHandle {
  CURL* curl = curl_easy_init();
  curl_slist* recipients = nullptr;
  ~SMTPHandle() { close(); }
  void close() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl = nullptr;
    curl_slist_free_all(recipients);
    recipients = nullptr;
  }
};

// Printable ASCII only, so a server's or curl's text cannot break a log line, cut to `limit`.
std::string printable(std::string_view text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace

std::expected<SMTPServerURL, core::Error> parseSMTPServerURL(std::string_view url) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(core::Error(
        fmt::format("invalid SMTP server \"{}\": {} (want smtp://HOST:PORT or smtps://HOST:PORT)",
                    printable(url, 200), why)));
  };
  SMTPServerURL out;
  std::string_view rest = url;
  if (rest.starts_with("smtp://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("smtps://")) {
    out.implicitTLS = true;
    rest.remove_prefix(8);
  } else {
    return refuse("the scheme is not smtp:// or smtps://");
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return refuse("it has no port");
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port = rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    unsigned char buf[16];
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) return refuse("the IPv6 address is invalid");
  } else if (!isHostName(host)) {
    return refuse("the host is not a host name or an IP address");
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535) {
    return refuse("the port is not a number from 1 to 65535");
  }
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(value);
  return out;
}

std::expected<std::string, core::Error> readSMTPPasswordFile(const std::string& path) {
  return readPasswordFile(path, "SMTP");
}

std::expected<std::shared_ptr<SMTPEmailSender>, core::Error> SMTPEmailSender::create(
    SMTPSettings settings, std::shared_ptr<const core::Clock> clock) {
  auto server = parseSMTPServerURL(settings.url);
  if (!server) return std::unexpected(server.error());
  if (auto ok = core::checkPlainAddress(settings.from); !ok) {
    return std::unexpected(core::wrap(ok.error(), "sender"));
  }
  if (settings.user.empty() != settings.password.empty()) {
    return std::unexpected(core::Error(settings.user.empty() ? "an SMTP password needs an SMTP user"
                                                             : "an SMTP user needs a password"));
  }
  if (std::any_of(settings.user.begin(), settings.user.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    return std::unexpected(core::Error("the SMTP user holds a control character"));
  }
  if (settings.timeout <= std::chrono::milliseconds::zero()) {
    return std::unexpected(core::Error("the SMTP timeout must be positive"));
  }
  if (auto err = initCurl()) return std::unexpected(*err);
  std::string domain = settings.from.substr(settings.from.find('@') + 1);
  return std::shared_ptr<SMTPEmailSender>(new SMTPEmailSender(
      std::move(settings), std::move(*server), std::move(domain), std::move(clock)));
}

core::Error SMTPEmailSender::failure(std::string_view what) const {
  std::string text = fmt::format("smtp server {}: {}", settings_.url, what);
  // Neither curl nor a server should repeat the password, but an error text must never hold it.
  if (!settings_.password.empty()) {
    for (size_t at = text.find(settings_.password); at != std::string::npos;
         at = text.find(settings_.password, at)) {
      text.replace(at, settings_.password.size(), "[redacted]");
    }
  }
  return core::Error(std::move(text));
}

std::expected<void, core::Error> SMTPEmailSender::Send(const core::Context& ctx,
                                                       const api::EmailMessage& message) {
  const std::string context = fmt::format("smtp server {}", settings_.url);
  if (const auto err = ctx.err()) return std::unexpected(core::wrap(*err, context));

  std::array<uint8_t, 16> idBytes;
  if (auto ok = core::randomBytes(idBytes); !ok) {
    return std::unexpected(core::wrap(ok.error(), context + ": no message ID"));
  }
  const std::string id = core::hexEncode(idBytes);
  // The From header names the configured sender, so receivers see the envelope's address.
  auto text =
      formatMessage(message, clock_->now(), id + "@" + domain_, "havrel-" + id, settings_.from);
  if (!text) return std::unexpected(core::wrap(text.error(), "message not sent"));
  const std::string data = std::move(*text);

  // The caller's deadline bounds the whole transfer, connecting included; curl's own timer
  // rounds up, so when it fires the deadline has passed.
  auto limit = settings_.timeout;
  bool limitIsCallers = false;
  if (const auto left = ctx.remaining()) {
    const auto callers = std::chrono::ceil<std::chrono::milliseconds>(*left);
    if (callers <= limit) {
      limit = callers;
      limitIsCallers = true;
    }
  }
  // Zero means "no timeout" to curl.
  limit = std::max(limit, std::chrono::milliseconds(1));

  Sockets sockets;
  SMTPHandle h;
  if (h.curl == nullptr) return std::unexpected(failure("no curl handle"));
  for (const std::string& to : message.To) {
    curl_slist* next = curl_slist_append(h.recipients, ("<" + to + ">").c_str());
    if (next == nullptr) return std::unexpected(failure("out of memory"));
    h.recipients = next;
  }
  const std::string envelopeFrom = "<" + settings_.from + ">";
  Upload transfer{.rest = data, .ctx = &ctx};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals are no timer on a threaded server
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, Sockets::open);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &sockets);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, Sockets::close);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &sockets);
  // Mail goes straight to the configured server, whatever proxy the environment names.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  const long tls =
      server_.implicitTLS || settings_.requireStartTLS ? CURLUSESSL_ALL : CURLUSESSL_NONE;
  curl_easy_setopt(c, CURLOPT_USE_SSL, tls);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings_.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelopeFrom.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, h.recipients);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readMessage);
  curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkUploadContext);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

  // curl's own timer ends most stalls; the watchdog, a little later, the waits it leaves open.
  Watchdog watchdog(sockets, ctx, limit + kWatchdogGrace);
  const CURLcode code = curl_easy_perform(c);
  long reply = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply) != CURLE_OK) reply = 0;
  // A failed transfer ends here, without the QUIT whose reply curl would wait for. After a
  // delivered message, closing says QUIT and waits a moment for the goodbye.
  if (code != CURLE_OK) {
    sockets.cut();
  } else {
    watchdog.shorten(kQuitWait);
  }
  h.close();
  const bool outOfTime = watchdog.stop();

  if (code == CURLE_OK) {
    core::log::info("email sent", {{"server", settings_.url}, {"recipients", message.To.size()}});
    return {};
  }
  if (const auto err = ctx.err()) return std::unexpected(core::wrap(*err, context));
  const bool timedOut = outOfTime || code == CURLE_OPERATION_TIMEDOUT;
  if (timedOut && limitIsCallers) {
    return std::unexpected(core::wrap(core::ErrDeadlineExceeded, context));
  }
  std::string detail;
  if (timedOut) {
    detail = fmt::format("no answer within {} ms", limit.count());
  } else {
    detail = curl_easy_strerror(code);
    if (errorText[0] != '\0') detail += fmt::format(" ({})", printable(errorText, 200));
    if (reply != 0) detail += fmt::format(", last reply {}", reply);
  }
  return std::unexpected(
      failure(fmt::format("sending to {} recipient{} failed: {}", message.To.size(),
                          message.To.size() == 1 ? "" : "s", detail)));
}

}  // namespace havrel::app
