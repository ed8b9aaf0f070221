/*
 * Provides the sender that stands in when no mail delivery is configured.
 */
#include "api/email.h"

#include "core/log.h"

namespace havrel::api {

std::shared_ptr<EmailSender> noopEmailSender() {
  // Created on the first call and shared by all callers; C++ makes this initialisation
  // thread-safe.
  static const auto sender = std::make_shared<EmailSenderFunc>(
      [](const core::Context&, const EmailMessage& message) -> std::expected<void, core::Error> {
        core::log::warn("email sender not configured; suppressing email delivery",
                        {{"subject", message.Subject}});
        return {};
      });
  return sender;
}

}  // namespace havrel::api
