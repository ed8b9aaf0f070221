/*
 * Builds errors as shared nodes linked to their causes, so wrapping adds a node and leaves the
 * cause unchanged.
 */
#include "core/error.h"

namespace havrel::core {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

std::optional<Error> Error::cause() const {
  if (!rep_->cause) return std::nullopt;
  // Shares the existing node instead of copying its text, so the cause keeps its identity.
  return Error(rep_->cause);
}

bool Error::is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Addresses are compared, so two errors built separately from the same text do not match.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error wrap(const Error& cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return wrapWithMessage(cause, std::move(message));
}

Error wrapWithMessage(const Error& cause, std::string message) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(message), cause.rep_}));
}

}  // namespace havrel::core
