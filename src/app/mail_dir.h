// A mail sender that delivers nothing over the network: it writes each message as one RFC 5322
// file into a folder, so a person running the service locally can read the codes it sends.
// Message bodies go only into those files, never into the log.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/email.h"
#include "core/clock.h"
#include "core/email_address.h"
#include "core/error.h"

namespace havrel::app {

// The address rule the API checks too, so that the senders refuse no address it took.
using core::checkPlainAddress;
using core::isPlainAddress;

// `message` as RFC 5322 text with CRLF line ends and MIME parts in quoted-printable; the subject
// is an RFC 2047 encoded word when it is not plain printable ASCII. Every line, header lines
// included, is at most 998 bytes: the To line is folded between recipients. Fails when there is no
// recipient, a recipient is not a plain address (checkPlainAddress), the message ID is not
// printable ASCII without "<", ">" and spaces or would make its line too long, or the boundary of a
// two-part message is not 1 to 70 letters, digits and "'()+_,-./:=?".
// The From header is "Havrel <fromAddress>"; `fromAddress` is the service's own setting, not
// checked here.
std::expected<std::string, core::Error> formatMessage(
    const api::EmailMessage& message, core::Time date, std::string_view messageID,
    std::string_view boundary, std::string_view fromAddress = "no-reply@localhost");

// Safe for concurrent Send calls: each message gets its own file (".eml"), written under a
// hidden temporary name and renamed once complete, so a reader never sees half a message.
class DirEmailSender final : public api::EmailSender {
 public:
  // Creates `dir` when it is missing; fails when it cannot or the folder is not writable.
  static std::expected<std::shared_ptr<DirEmailSender>, core::Error> open(
      std::filesystem::path dir, std::shared_ptr<const core::Clock> clock = core::systemClock());

  std::expected<void, core::Error> Send(const core::Context& ctx,
                                        const api::EmailMessage& message) override;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  DirEmailSender(std::filesystem::path dir, std::shared_ptr<const core::Clock> clock)
      : dir_(std::move(dir)), clock_(std::move(clock)) {}

  std::filesystem::path dir_;
  std::shared_ptr<const core::Clock> clock_;
};

}  // namespace havrel::app
