// Errors as values. An Error is a shared, immutable message with an optional cause. Copies share
// identity, so a named error (one process-wide value) is recognised with Is() however often it is
// copied or wrapped; its text is never compared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace havrel::core {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  const std::string& message() const { return rep_->message; }
  // The wrapped error, if this one wraps another.
  std::optional<Error> cause() const;

  // True when this error or any error in its cause chain is `target` (identity, not text).
  bool is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  friend Error wrap(const Error& cause, std::string_view context);
  friend Error wrapWithMessage(const Error& cause, std::string message);

  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.is(target); }
inline bool Is(const std::optional<Error>& err, const Error& target) {
  return err && err->is(target);
}

// "context: cause message", with `cause` reachable through Is().
Error wrap(const Error& cause, std::string_view context);
// An error with exactly `message` whose cause is `cause`.
Error wrapWithMessage(const Error& cause, std::string message);

}  // namespace havrel::core
