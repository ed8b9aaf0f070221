// A mail sender that hands each message to an SMTP server over libcurl: smtp:// with STARTTLS
// (required unless turned off for a local relay) or smtps:// with TLS from the first byte, the
// server's certificate always verified, optional authentication with a password read from a file.
// The password never reaches a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/email.h"
#include "core/clock.h"
#include "core/error.h"

namespace havrel::app {

// An SMTP server's address as --mail names it: "smtp://HOST:PORT" or "smtps://HOST:PORT", HOST a
// host name, an IPv4 address or an IPv6 address in brackets, PORT 1 to 65535; nothing else (no
// user, path or query). The error says what is wrong, in one line.
struct SMTPServerURL {
  bool implicitTLS = false;  // smtps://
  std::string host;          // as written, brackets of an IPv6 address included
  uint16_t port = 0;
};
std::expected<SMTPServerURL, core::Error> parseSMTPServerURL(std::string_view url);

// readPasswordFile for the SMTP password.
std::expected<std::string, core::Error> readSMTPPasswordFile(const std::string& path);

struct SMTPSettings {
  std::string url;              // smtp://HOST:PORT or smtps://HOST:PORT (parseSMTPServerURL)
  std::string from;             // envelope sender and the address of the From header
  std::string user;             // empty: no authentication
  std::string password;         // used with `user`
  bool requireStartTLS = true;  // smtp:// only: refuse to go on in the clear
  // Bounds one Send, connecting included, when the caller's context leaves more time (or none).
  std::chrono::milliseconds timeout{30'000};
};

// Safe for concurrent Send calls: each call has its own curl handle and connection.
class SMTPEmailSender final : public api::EmailSender {
 public:
  // Checks the settings (the URL, the sender with checkPlainAddress, a password only with a user)
  // and readies libcurl; sends nothing.
  static std::expected<std::shared_ptr<SMTPEmailSender>, core::Error> create(
      SMTPSettings settings, std::shared_ptr<const core::Clock> clock = core::systemClock());

  // Delivers `message` (formatMessage's text, with a From header naming the sender) to every
  // recipient in one transaction; a refused recipient fails the whole message. The time limit is
  // the context's remaining time (or the settings' timeout, if shorter), and a cancelled context
  // stops the transfer. When the context's deadline passed or it was cancelled, the error wraps
  // core::ErrDeadlineExceeded / core::ErrCanceled; any other failure is a plain error naming the
  // server and what failed.
  std::expected<void, core::Error> Send(const core::Context& ctx,
                                        const api::EmailMessage& message) override;

  const SMTPSettings& settings() const { return settings_; }

 private:
  SMTPEmailSender(SMTPSettings settings, SMTPServerURL server, std::string domain,
                  std::shared_ptr<const core::Clock> clock)
      : settings_(std::move(settings)),
        server_(std::move(server)),
        domain_(std::move(domain)),
        clock_(std::move(clock)) {}

  core::Error failure(std::string_view what) const;

  const SMTPSettings settings_;
  const SMTPServerURL server_;
  const std::string domain_;  // of the sender, for Message-IDs
  const std::shared_ptr<const core::Clock> clock_;
};

}  // namespace havrel::app
