/*
 * Builds contexts as chains of nodes, where each node below the root holds a cancel flag, a
 * deadline or a value. Deriving a context adds a node that points to the current one and keeps it
 * alive. Queries walk from the newest node to the root, so they see all that was set above them
 * and nothing set on a child.
 */
#include "core/context.h"

namespace havrel::core {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::Node {
  enum class Kind { kBackground, kCancel, kDeadline, kValue };
  Kind kind = Kind::kBackground;
  std::shared_ptr<const Node> parent;
  // kCancel
  std::shared_ptr<std::atomic<bool>> canceled;
  // kDeadline
  Time deadline;
  // Each deadline is judged by the clock stored beside it, so one chain may mix clocks.
  std::shared_ptr<const Clock> clock;
  // kValue
  const ContextKey* key = nullptr;
  std::any value;
};

Context Context::background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

std::pair<Context, std::function<void()>> Context::withCancel() const {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::kCancel;
  node->parent = node_;
  node->canceled = std::make_shared<std::atomic<bool>>(false);
  auto flag = node->canceled;
  // The function owns the flag rather than the node, so it may be called repeatedly or after the
  // contexts are gone.
  return {Context(std::move(node)), [flag] { flag->store(true); }};
}

Context Context::withDeadline(Time deadline, std::shared_ptr<const Clock> clock) const {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::kDeadline;
  node->parent = node_;
  node->deadline = deadline;
  node->clock = std::move(clock);
  return Context(std::move(node));
}

Context Context::withTimeout(Duration timeout, std::shared_ptr<const Clock> clock) const {
  // The clock is read before it is moved into withDeadline, and it must not be null.
  const Time deadline = clock->now() + timeout;
  return withDeadline(deadline, std::move(clock));
}

Context Context::withValue(const ContextKey& key, std::any value) const {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::kValue;
  node->parent = node_;
  // Only the address is kept, so the key must outlive the contexts that use it.
  node->key = &key;
  node->value = std::move(value);
  return Context(std::move(node));
}

std::optional<Time> Context::deadline() const {
  std::optional<Time> earliest;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // A child cannot extend its parent's time: deadlines at 10 and 20 give 10 in either order.
    if (n->kind == Node::Kind::kDeadline && (!earliest || n->deadline < *earliest)) {
      earliest = n->deadline;
    }
  }
  return earliest;
}

std::optional<Duration> Context::remaining() const {
  std::optional<Duration> least;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind != Node::Kind::kDeadline) continue;
    // Time left is compared, not deadlines, as the clocks may differ. A deadline passed by 2 s
    // counts as zero, not as negative.
    const Duration left = std::max(Duration::zero(), n->deadline - n->clock->now());
    if (!least || left < *least) least = left;
  }
  return least;
}

std::optional<Error> Context::err() const {
  // Report the first reason met walking towards the root, like a cancellation that happened
  // below a deadline.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->kind == Node::Kind::kCancel && n->canceled->load()) return ErrCanceled;
    if (n->kind == Node::Kind::kDeadline && n->clock->now() >= n->deadline) {
      return ErrDeadlineExceeded;
    }
  }
  return std::nullopt;
}

const std::any* Context::value(const ContextKey& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The nearest node wins, so a child's value hides its parent's. The pointer leads into the
    // node and lasts only as long as a context holds it.
    if (n->kind == Node::Kind::kValue && n->key == &key) return &n->value;
  }
  return nullptr;
}

}  // namespace havrel::core
