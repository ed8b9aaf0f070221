// The context of one request: an optional deadline, cancellation and request-scoped values.
//
// A Context is an immutable handle on a chain of nodes; deriving a child (withCancel,
// withDeadline, withValue) never changes the parent, and cancelling a parent cancels every child.
// Handles are cheap to copy and safe to share between threads.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace havrel::core {

// Reported by err() once the context was cancelled / once its deadline has passed.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A key for a context value; values are found by the key's address, so two keys never collide.
struct ContextKey {
  std::string_view name;
};

class Context {
 public:
  // The root context: no deadline, never cancelled, no values.
  static Context background();

  // A child that is cancelled when the returned function is called (or the parent is).
  std::pair<Context, std::function<void()>> withCancel() const;
  // A child whose deadline is the earlier of `deadline` and the parent's, read from `clock`.
  Context withDeadline(Time deadline, std::shared_ptr<const Clock> clock) const;
  Context withTimeout(Duration timeout, std::shared_ptr<const Clock> clock) const;
  Context withValue(const ContextKey& key, std::any value) const;

  // The earliest deadline on the chain, if any.
  std::optional<Time> deadline() const;
  // Time left until the deadline (zero when passed), or nothing when there is no deadline.
  std::optional<Duration> remaining() const;
  // ErrCanceled or ErrDeadlineExceeded once the context is done, else nothing.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // The nearest value stored under `key`, or null.
  const std::any* value(const ContextKey& key) const;
  template <class T>
  const T* valueAs(const ContextKey& key) const {
    const std::any* v = value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace havrel::core
