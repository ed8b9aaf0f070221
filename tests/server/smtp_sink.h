// A small SMTP server for the tests: it listens on 127.0.0.1 on a free port, speaks enough of
// RFC 5321 for a client that sends mail (EHLO/HELO, MAIL FROM, RCPT TO, DATA with its dots
// unstuffed, RSET, NOOP, QUIT, and AUTH PLAIN and STARTTLS when told to offer them) and records
// every message it takes with its envelope. Told so, it refuses a recipient with 550, says nothing
// at all, takes a message's text and never answers its final dot, refuses a message once it has
// its text (which it keeps apart, so a test can still read it), or never answers QUIT. Each
// connection has a thread of its own and lives at most kConnectionLifetime; stop() (or the
// destructor) ends them all.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/base64.h"

namespace havrel::server::testing {

// Standard base64; "" for text that is not.
inline std::string decodeBase64Text(std::string_view text) {
  return ::havrel::testing::decodeBase64(text).value_or("");
}

class SMTPSink {
 public:
  enum class Mode {
    kAccept,          // takes every message
    kSilent,          // accepts connections and never says a word
    kStallAfterData,  // takes a message's text, then never answers its final dot
    kRejectText,      // takes a message's text, then refuses it with 554
    kStallAtQuit,     // takes every message, then never answers QUIT
  };

  struct Message {
    std::string helo;
    std::string from;
    std::vector<std::string> to;
    std::string data;  // as sent, dots unstuffed, CRLF line ends, without the final "."
  };

  static constexpr std::chrono::seconds kConnectionLifetime{30};

  explicit SMTPSink(Mode mode = Mode::kAccept) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SMTPSink() { stop(); }
  SMTPSink(const SMTPSink&) = delete;
  SMTPSink& operator=(const SMTPSink&) = delete;

  bool running() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

  // Settings for the connections that start after the call.
  void setMode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  // Every RCPT TO naming `address` gets 550.
  void refuseRecipient(std::string address) {
    std::lock_guard lock(mu_);
    refused_.insert(std::move(address));
  }
  void acceptAllRecipients() {
    std::lock_guard lock(mu_);
    refused_.clear();
  }
  // EHLO offers STARTTLS; a STARTTLS command gets 220 and then the connection is closed, since
  // the sink speaks no TLS.
  void offerStartTLS() {
    std::lock_guard lock(mu_);
    offerStartTLS_ = true;
  }
  // EHLO offers AUTH PLAIN, and MAIL FROM needs a successful AUTH with this user and password.
  void requireAuth(std::string user, std::string password) {
    std::lock_guard lock(mu_);
    authUser_ = std::move(user);
    authPassword_ = std::move(password);
    authRequired_ = true;
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The messages refused after their text (kRejectText).
  std::vector<Message> rejected() const {
    std::lock_guard lock(mu_);
    return rejected_;
  }
  // Every command line received, on every connection, in order of arrival (message text not
  // included; AUTH lines as sent, base64 and all).
  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // The decoded AUTH PLAIN responses: authorisation identity, user and password joined by NULs.
  std::vector<std::string> authentications() const {
    std::lock_guard lock(mu_);
    return authentications_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  bool waitForMessages(size_t count, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, within, [&] { return messages_.size() >= count; });
  }
  bool hasCommand(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(commands_.begin(), commands_.end(), [&](const std::string& c) {
      return upper(c.substr(0, prefix.size())) == upper(std::string(prefix));
    });
  }

  // Closes the listener and every connection, and waits for their threads.
  void stop() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(sessions_);
    }
    for (std::thread& t : sessions) t.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  static std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  // The address between "<" and ">" after a command's colon.
  static std::string pathOf(std::string_view line) {
    const size_t open = line.find('<');
    const size_t close = line.find('>', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) return "";
    return std::string(line.substr(open + 1, close - open - 1));
  }

  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      ++connections_;
      sessions_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // One connection: its own reading buffer, bounded by the sink's lifetime and stop().
  class Conn {
   public:
    Conn(int fd, const std::atomic<bool>& stopping)
        : fd_(fd),
          stopping_(stopping),
          deadline_(std::chrono::steady_clock::now() + kConnectionLifetime) {}

    bool send(std::string_view text) {
      while (!text.empty()) {
        const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // The next line without its CRLF (or LF); nothing once the peer closes or time is up.
    std::optional<std::string> line() {
      while (true) {
        if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
          std::string out = buffer_.substr(0, end);
          buffer_.erase(0, end + 1);
          if (out.ends_with('\r')) out.pop_back();
          return out;
        }
        if (!fill()) return std::nullopt;
      }
    }
    // Reads and drops whatever comes until the peer closes or time is up.
    void drain() {
      while (fill()) buffer_.clear();
    }

   private:
    bool fill() {
      while (!stopping_ && std::chrono::steady_clock::now() < deadline_) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0) return false;
        if (ready == 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      return false;
    }

    int fd_;
    const std::atomic<bool>& stopping_;
    std::chrono::steady_clock::time_point deadline_;
    std::string buffer_;
  };

  void serve(int fd) {
    Conn conn(fd, stopping_);
    Mode mode;
    bool offerStartTLS, authRequired;
    std::string expectedAuth;
    {
      std::lock_guard lock(mu_);
      mode = mode_;
      offerStartTLS = offerStartTLS_;
      authRequired = authRequired_;
      expectedAuth = std::string(1, '\0') + authUser_ + '\0' + authPassword_;
    }
    if (mode == Mode::kSilent) return conn.drain();
    if (!conn.send("220 sink.test ESMTP ready\r\n")) return;

    std::string helo;
    bool authenticated = false;
    std::optional<Message> current;
    const auto record = [&](const std::string& line) {
      std::lock_guard lock(mu_);
      commands_.push_back(line);
    };
    while (auto line = conn.line()) {
      record(*line);
      const std::string verb = upper(line->substr(0, line->find(' ')));
      if (verb == "EHLO") {
        helo = line->size() > 5 ? line->substr(5) : "";
        std::vector<std::string> lines = {"sink.test greets " + helo, "8BITMIME"};
        if (offerStartTLS) lines.push_back("STARTTLS");
        if (authRequired) lines.push_back("AUTH PLAIN");
        std::string reply;
        for (size_t i = 0; i < lines.size(); ++i) {
          reply += (i + 1 < lines.size() ? "250-" : "250 ") + lines[i] + "\r\n";
        }
        if (!conn.send(reply)) return;
      } else if (verb == "HELO") {
        helo = line->size() > 5 ? line->substr(5) : "";
        if (!conn.send("250 sink.test\r\n")) return;
      } else if (verb == "STARTTLS" && offerStartTLS) {
        conn.send("220 2.0.0 ready to start TLS\r\n");
        return;
      } else if (verb == "AUTH" && authRequired) {
        std::string response;
        const std::string rest = line->size() > 10 ? line->substr(11) : "";
        if (upper(line->substr(0, 10)) != "AUTH PLAIN") {
          if (!conn.send("504 5.5.4 mechanism not supported\r\n")) return;
          continue;
        }
        if (rest.empty()) {
          if (!conn.send("334 \r\n")) return;
          auto next = conn.line();
          if (!next) return;
          record(*next);
          response = *next;
        } else {
          response = rest;
        }
        const std::string decoded = decodeBase64Text(response);
        {
          std::lock_guard lock(mu_);
          authentications_.push_back(decoded);
        }
        authenticated = decoded == expectedAuth;
        if (!conn.send(authenticated ? "235 2.7.0 accepted\r\n"
                                     : "535 5.7.8 authentication credentials invalid\r\n")) {
          return;
        }
      } else if (verb == "MAIL") {
        if (authRequired && !authenticated) {
          if (!conn.send("530 5.7.0 authentication required\r\n")) return;
          continue;
        }
        current = Message{.helo = helo, .from = pathOf(*line)};
        if (!conn.send("250 2.1.0 ok\r\n")) return;
      } else if (verb == "RCPT") {
        if (!current) {
          if (!conn.send("503 5.5.1 MAIL first\r\n")) return;
          continue;
        }
        const std::string to = pathOf(*line);
        bool refused;
        {
          std::lock_guard lock(mu_);
          refused = refused_.contains(to);
        }
        if (refused) {
          if (!conn.send("550 5.1.1 no such mailbox\r\n")) return;
          continue;
        }
        current->to.push_back(to);
        if (!conn.send("250 2.1.5 ok\r\n")) return;
      } else if (verb == "DATA") {
        if (!current || current->to.empty()) {
          if (!conn.send("503 5.5.1 RCPT first\r\n")) return;
          continue;
        }
        if (!conn.send("354 end with <CRLF>.<CRLF>\r\n")) return;
        bool ended = false;
        while (auto text = conn.line()) {
          if (*text == ".") {
            ended = true;
            break;
          }
          current->data += (text->starts_with('.') ? text->substr(1) : *text) + "\r\n";
        }
        if (!ended) return;
        if (mode == Mode::kStallAfterData) return conn.drain();
        if (mode == Mode::kRejectText) {
          {
            std::lock_guard lock(mu_);
            rejected_.push_back(std::move(*current));
          }
          current.reset();
          if (!conn.send("554 5.6.0 message refused\r\n")) return;
          continue;
        }
        {
          std::lock_guard lock(mu_);
          messages_.push_back(std::move(*current));
          changed_.notify_all();
        }
        current.reset();
        if (!conn.send("250 2.0.0 queued\r\n")) return;
      } else if (verb == "RSET") {
        current.reset();
        if (!conn.send("250 2.0.0 ok\r\n")) return;
      } else if (verb == "NOOP") {
        if (!conn.send("250 2.0.0 ok\r\n")) return;
      } else if (verb == "QUIT") {
        if (mode == Mode::kStallAtQuit) return conn.drain();
        conn.send("221 2.0.0 bye\r\n");
        return;
      } else {
        if (!conn.send("500 5.5.2 command not recognised\r\n")) return;
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Mode mode_;
  std::set<std::string> refused_;
  bool offerStartTLS_ = false;
  bool authRequired_ = false;
  std::string authUser_, authPassword_;
  std::vector<std::thread> sessions_;
  std::vector<Message> messages_;
  std::vector<Message> rejected_;
  std::vector<std::string> commands_;
  std::vector<std::string> authentications_;
  int connections_ = 0;
};

}  // namespace havrel::server::testing
