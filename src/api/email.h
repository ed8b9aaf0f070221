// Outgoing mail: the message the API composes and the interface of whatever delivers it. Senders
// are called from request threads, several at once, and must be safe for that.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace havrel::api {

struct EmailMessage {
  std::vector<std::string> To;
  std::string Subject;
  std::string PlainBody;
  std::string HTMLBody;
};

class EmailSender {
 public:
  virtual ~EmailSender() = default;
  // Delivers `message`, honouring the deadline and cancellation of `ctx`.
  virtual std::expected<void, core::Error> Send(const core::Context& ctx,
                                                const EmailMessage& message) = 0;
};

// Makes a plain function an EmailSender; without a function, Send does nothing and succeeds.
class EmailSenderFunc final : public EmailSender {
 public:
  using Func =
      std::function<std::expected<void, core::Error>(const core::Context&, const EmailMessage&)>;
  explicit EmailSenderFunc(Func fn = nullptr) : fn_(std::move(fn)) {}
  std::expected<void, core::Error> Send(const core::Context& ctx,
                                        const EmailMessage& message) override {
    if (!fn_) return {};
    return fn_(ctx, message);
  }

 private:
  Func fn_;
};

// The default sender: delivers nothing, logs a warning naming the subject, reports success.
std::shared_ptr<EmailSender> noopEmailSender();

}  // namespace havrel::api
