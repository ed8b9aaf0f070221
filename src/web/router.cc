#include "web/router.h"

#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>

#include "core/log.h"
#include "web/url.h"

namespace havrel::web {
namespace {

std::atomic<Mode> currentMode{Mode::kRelease};

std::string joinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out += '/';
  out += relative;
  return out;
}

// Splits "/a/b/c" into its segments; the leading '/' is required and produces no segment, so "/"
// has none and "/a/" has "a" and "".
template <class Segments>
bool splitPath(std::string_view path, Segments& out) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  if (path.empty()) return true;
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// The segments of a request path, kept inline: no route is deeper than this, and serving should
// not allocate for it.
struct PathSegments {
  static constexpr size_t kMax = 32;
  std::array<std::string_view, kMax> items;
  size_t count = 0;
  bool overflow = false;

  void push_back(std::string_view s) {
    if (count == kMax) {
      overflow = true;
      return;
    }
    items[count++] = s;
  }
  std::span<std::string_view> view() { return {items.data(), count}; }
};

}  // namespace

void setMode(Mode mode) { currentMode.store(mode); }
Mode mode() { return currentMode.load(); }

struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::unique_ptr<Route> route;

  Node* staticChild(std::string_view segment) const {
    for (const auto& [s, child] : statics) {
      if (s == segment) return child.get();
    }
    return nullptr;
  }

  // Static segments win over a parameter; when the static branch leads nowhere the parameter
  // branch is tried.
  const Route* match(std::span<const std::string_view> segments, size_t i,
                     std::vector<std::pair<std::string_view, std::string_view>>& params) const {
    if (i == segments.size()) return route.get();
    if (const Node* child = staticChild(segments[i])) {
      if (const Route* found = child->match(segments, i + 1, params)) return found;
    }
    if (param && !segments[i].empty()) {
      params.emplace_back(param->paramName, segments[i]);
      if (const Route* found = param->match(segments, i + 1, params)) return found;
      params.pop_back();
    }
    return nullptr;
  }
};

RouterGroup RouterGroup::group(std::string_view relativePath) const {
  return RouterGroup(router_, joinPaths(basePath_, relativePath), handlers_, name_);
}

RouterGroup RouterGroup::named(std::string name) const {
  return RouterGroup(router_, basePath_, handlers_, std::move(name));
}

void RouterGroup::use(HandlerFunc middleware) { handlers_.push_back(std::move(middleware)); }

void RouterGroup::handle(std::string_view method, std::string_view relativePath,
                         HandlerFunc handler, Blocking blocking, Gate gate) {
  HandlersChain chain = handlers_;
  chain.push_back(std::move(handler));
  HandlersChain gateChain;
  if (gate.check) gateChain.push_back(std::move(gate.check));
  router_->addRoute(method, joinPaths(basePath_, relativePath),
                    {std::move(chain), blocking, std::move(gateChain), gate.blocking}, name_);
}

Router::Router() : RouterGroup(this, "", {}, ""), mode_(web::mode()) {}
Router::~Router() = default;

// Mounting is set-up code: a malformed or duplicate route is a programming error and throws.
void Router::addRoute(std::string_view method, const std::string& path, Route route,
                      const std::string& group) {
  std::vector<std::string_view> segments;
  if (!splitPath(path, segments)) throw std::logic_error("route path must start with '/': " + path);
  Node* root = nullptr;
  for (auto& [m, tree] : trees_) {
    if (m == method) root = tree.get();
  }
  if (root == nullptr) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    root = trees_.back().second.get();
  }
  Node* node = root;
  for (std::string_view segment : segments) {
    if (!segment.empty() && segment.front() == ':') {
      const std::string_view name = segment.substr(1);
      if (name.empty()) throw std::logic_error("unnamed path parameter in " + path);
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param->paramName = name;
      } else if (node->param->paramName != name) {
        throw std::logic_error("conflicting path parameter names in " + path);
      }
      node = node->param.get();
      continue;
    }
    Node* child = node->staticChild(segment);
    if (child == nullptr) {
      node->statics.emplace_back(std::string(segment), std::make_unique<Node>());
      child = node->statics.back().second.get();
    }
    node = child;
  }
  if (node->route)
    throw std::logic_error("route mounted twice: " + std::string(method) + " " + path);
  node->route = std::make_unique<Route>(std::move(route));
  mounted_.push_back({std::string(method), path, group});
  if (mode_ == Mode::kDebug) core::log::info("route mounted", {{"method", method}, {"path", path}});
}

Response Router::serve(const Request& request) const {
  Response response;
  serve(request, response);
  return response;
}

struct Router::Match {
  PathSegments split;
  std::vector<std::string> decoded;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  bool malformed = false;
};

const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  Match& match) const {
  if (!splitPath(path, match.split)) {
    match.malformed = true;
    return nullptr;
  }
  const std::span<std::string_view> segments = match.split.view();
  if (path.find('%') != std::string_view::npos) {
    match.decoded.reserve(segments.size());  // no reallocation below: the views point into it
    for (auto& segment : segments) {
      auto d = percentDecode(segment, false);
      if (!d) {
        match.malformed = true;
        return nullptr;
      }
      match.decoded.push_back(std::move(*d));
      segment = match.decoded.back();
    }
  }
  if (match.split.overflow) {
    // Deeper than any route, so no match; but a broken escape past the segments kept is still
    // the client's error, as it is anywhere else in the path.
    match.malformed = path.find('%') != std::string_view::npos && !percentDecode(path, false);
    return nullptr;
  }
  for (const auto& [m, tree] : trees_) {
    if (m == method) return tree->match(segments, 0, match.params);
  }
  return nullptr;
}

Blocking Router::blocking(std::string_view method, std::string_view target) const {
  Match match;
  const Route* route = find(method, target.substr(0, target.find('?')), match);
  return route != nullptr ? route->blocking : Blocking::kNever;
}

Router::Routing Router::routing(std::string_view method, std::string_view target) const {
  Match match;
  const Route* route = find(method, target.substr(0, target.find('?')), match);
  if (route == nullptr) return {};
  return {.blocking = route->blocking,
          .gate = route->gate.empty() ? nullptr : &route->gate,
          .gateBlocking = route->gateBlocking};
}

bool Router::runGate(const HandlersChain& gate, const Request& request, Response& response) const {
  Context c(request, response);
  c.chain_ = &gate;
  c.index_ = static_cast<size_t>(-1);
  try {
    c.next();
  } catch (const std::exception& e) {
    if (mode_ == Mode::kTest) throw;
    core::log::error("gate failed", {{"err", e.what()}, {"path", loggedPath(c.path_)}});
    if (!c.written()) c.string(500, "500 Internal Server Error");
  }
  if (!c.written()) return false;
  refuseBrokenHeaders(response, c.path_);
  return true;
}

void Router::serve(const Request& request, Response& response) const {
  Context c(request, response);
  Match match;
  const Route* route = find(request.method, c.path_, match);
  if (match.malformed) {
    c.string(400, "400 Bad Request");
    return;
  }
  if (route == nullptr) {
    c.string(404, "404 page not found");
    return;
  }
  c.params_.reserve(match.params.size());
  for (const auto& [name, value] : match.params) c.params_.emplace_back(name, std::string(value));

  c.chain_ = &route->chain;
  c.index_ = static_cast<size_t>(-1);
  try {
    c.next();
  } catch (const std::exception& e) {
    if (mode_ == Mode::kTest) throw;
    core::log::error("handler failed", {{"err", e.what()}, {"path", loggedPath(c.path_)}});
    if (!c.written()) c.string(500, "500 Internal Server Error");
  }
  refuseBrokenHeaders(response, c.path_);
}

// A header field a handler set with a line break or NUL in it must never be sent: it would let
// whoever chose the value add header fields or a body of their own. The whole reply is replaced.
// The value itself stays out of the log: it may be a token.
void Router::refuseBrokenHeaders(Response& response, std::string_view path) const {
  for (const auto& [name, value] : response.headers.fields()) {
    if (isFieldName(name) && isFieldValue(value)) continue;
    core::log::error("handler set a header field that cannot be sent; answering 500",
                     {{"field", isFieldValue(name) ? name : std::string("(unprintable)")},
                      {"path", loggedPath(path)}});
    response = Response{};
    response.status = 500;
    response.headers.add("Content-Type", "text/plain; charset=utf-8");
    response.body = "500 Internal Server Error";
    return;
  }
}

void Router::redactPathsUnder(std::string prefix) {
  redactedPrefixes_.push_back(std::move(prefix));
}

std::string Router::loggedPath(std::string_view target) const {
  const std::string_view path = target.substr(0, target.find('?'));
  if (redactedPrefixes_.empty()) return std::string(path);
  // Compared as find() matches, after escapes are decoded: "/%73ub/<token>" reaches the route
  // under "/sub/". A prefix further on reaches no route, but a broken client may still have sent
  // a secret after it.
  std::optional<std::string> decoded;
  if (path.find('%') != std::string_view::npos) decoded = percentDecode(path, false);
  const std::string_view compared = decoded ? std::string_view(*decoded) : path;
  for (const auto& prefix : redactedPrefixes_) {
    const size_t at = compared.find(prefix);
    if (at == std::string_view::npos || compared.size() == at + prefix.size()) continue;
    return at == 0 ? prefix + "<redacted>" : std::string("<redacted>");
  }
  return std::string(path);
}

}  // namespace havrel::web
