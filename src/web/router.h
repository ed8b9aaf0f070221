// The HTTP router: route groups with prefixes and middleware, path parameters, and serve(), the
// one entry through which the network server and in-process callers hand it requests.
//
// Routes and middleware are mounted before the first request; after that the router is only read
// and serve() may run on many threads at once. A route carries the middleware its group had when
// the route was mounted; a sub-group starts with a copy of its parent's middleware.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"
#include "web/http.h"

namespace havrel::web {

// kDebug logs every mounted route; kTest lets an exception thrown by a handler reach the caller
// of serve(), so a test sees it; kRelease (the default) answers it with a 500 and logs it.
enum class Mode { kDebug, kRelease, kTest };
// The mode routers created from now on start in.
void setMode(Mode mode);
Mode mode();

// Whether a route's handlers may wait on something slow: a store, a mail server. A transport runs
// the routes that may on threads set aside for waiting, and may answer the others on the thread
// that read the request. Only a route that answers from memory is kNever. A route that hashes a
// password (tens of milliseconds of CPU each) is kHeavy: a transport runs it apart, so a flood of
// them cannot delay the rest, and may refuse it when too many already wait.
enum class Blocking { kMay, kNever, kHeavy };

// A cheap first look at a request that a transport runs before the request waits for a thread of
// its route, so that what can be refused at once (a client over a rate limit) never takes a
// place in a queue. The check sees the method, target, header fields and remote address, not the
// body nor path parameters. When it writes a reply, that is the answer and the route's handlers
// never run; when it writes nothing, the request goes on as if it had not run. Handlers must not
// rely on it: in-process serve() does not run it. `blocking` says where it may run: kNever on the
// thread that read the request, kMay only where waiting is allowed.
struct Gate {
  HandlerFunc check;
  Blocking blocking = Blocking::kNever;
};

class Router;

// A route as it was mounted: its method, its path pattern (":name" for a parameter) and the name
// of the group that mounted it. Documentation and tests compare what is served with what is
// described through this list.
struct MountedRoute {
  std::string method;
  std::string path;
  std::string group;
  friend bool operator==(const MountedRoute&, const MountedRoute&) = default;
};

class RouterGroup {
 public:
  // A sub-group below this one's prefix (an empty `relativePath` keeps the prefix), named as this
  // one until it is given a name of its own.
  RouterGroup group(std::string_view relativePath) const;
  // A copy of this group under `name`, which the routes it mounts are listed with. The router
  // itself is the group named "".
  RouterGroup named(std::string name) const;
  // Adds middleware for the routes mounted on this group from now on.
  void use(HandlerFunc middleware);

  // The middleware the group has now runs before `handler`; `blocking` speaks for all of them.
  // A `gate` with a check is the route's Gate.
  void handle(std::string_view method, std::string_view relativePath, HandlerFunc handler,
              Blocking blocking = Blocking::kMay, Gate gate = {});
  void get(std::string_view path, HandlerFunc h, Blocking b = Blocking::kMay) {
    handle("GET", path, std::move(h), b);
  }
  void post(std::string_view path, HandlerFunc h, Blocking b = Blocking::kMay, Gate g = {}) {
    handle("POST", path, std::move(h), b, std::move(g));
  }
  void put(std::string_view path, HandlerFunc h, Blocking b = Blocking::kMay) {
    handle("PUT", path, std::move(h), b);
  }
  void patch(std::string_view path, HandlerFunc h, Blocking b = Blocking::kMay) {
    handle("PATCH", path, std::move(h), b);
  }
  void del(std::string_view path, HandlerFunc h, Blocking b = Blocking::kMay) {
    handle("DELETE", path, std::move(h), b);
  }

  const std::string& basePath() const { return basePath_; }
  const std::string& name() const { return name_; }

 protected:
  RouterGroup(Router* router, std::string basePath, HandlersChain handlers, std::string name)
      : router_(router),
        basePath_(std::move(basePath)),
        handlers_(std::move(handlers)),
        name_(std::move(name)) {}

 private:
  Router* router_;
  std::string basePath_;
  HandlersChain handlers_;
  std::string name_;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes `request` through its chain and returns what the handlers wrote. An unknown method or
  // path gets 404 "404 page not found"; a path with a broken %-escape gets 400. A reply with a
  // header field that cannot be sent (a name that is not a token, a value with CR, LF or NUL) is
  // replaced by a 500 and logged.
  Response serve(const Request& request) const;
  void serve(const Request& request, Response& response) const;

  // How serving `method` and `target` would block: as its route was mounted, and kNever when no
  // route matches (the reply is a fixed text).
  Blocking blocking(std::string_view method, std::string_view target) const;

  // How serving `method` and `target` would block, and the gate of its route, from one look-up.
  struct Routing {
    Blocking blocking = Blocking::kNever;
    const HandlersChain* gate = nullptr;  // none when the route has no gate
    Blocking gateBlocking = Blocking::kNever;
  };
  Routing routing(std::string_view method, std::string_view target) const;
  // Runs the gate `gate` (of a Routing) on `request`: true when it answered, the reply being in
  // `response`. A gate that throws is answered 500 as serve() answers a handler that throws.
  bool runGate(const HandlersChain& gate, const Request& request, Response& response) const;

  // Paths that start with `prefix` carry a secret after it (a token in the path): loggedPath shows
  // them as the prefix and "<redacted>", also when escapes spell the prefix, and a path that holds
  // the prefix further on as "<redacted>". Called while routes are mounted, before serving.
  void redactPathsUnder(std::string prefix);

  // Every route mounted so far, in the order it was mounted.
  const std::vector<MountedRoute>& routes() const { return mounted_; }
  // The path of `target` as a log line may show it: the query dropped, a secret part redacted.
  std::string loggedPath(std::string_view target) const;

 private:
  friend class RouterGroup;
  struct Node;
  struct Route {
    HandlersChain chain;
    Blocking blocking;
    HandlersChain gate{};  // the gate's check alone, or empty
    Blocking gateBlocking = Blocking::kNever;
  };
  // The route for `path`, with its parameters; nullptr when none matches or the path is malformed
  // (then `malformed` is set).
  struct Match;
  const Route* find(std::string_view method, std::string_view path, Match& match) const;
  void addRoute(std::string_view method, const std::string& path, Route route,
                const std::string& group);
  void refuseBrokenHeaders(Response& response, std::string_view path) const;

  Mode mode_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // one per method
  std::vector<std::string> redactedPrefixes_;
  std::vector<MountedRoute> mounted_;
};

}  // namespace havrel::web
