// What a handler or middleware sees of one request: path parameters, query, headers, cookies,
// the JSON body, the reply it writes, and the chain it runs in.
//
// A Context lives for one request on one thread. Writing a reply does not stop the chain; a
// middleware that refuses a request writes its reply and calls abort().
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/json.h"
#include "web/url.h"

namespace havrel::web {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

class Context {
 public:
  Context(const Request& request, Response& response);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& request() const { return request_; }
  Response& response() { return response_; }
  // The request's context (deadline, cancellation, values); middleware may replace it.
  const core::Context& ctx() const { return ctx_; }
  void setCtx(core::Context ctx) { ctx_ = std::move(ctx); }

  std::string_view method() const { return request_.method; }
  // The path as sent, without the query string.
  std::string_view path() const { return path_; }
  bool isTLS() const { return request_.tls; }

  // The decoded value of path parameter `name` (":name" in the route), or "".
  std::string param(std::string_view name) const;
  // The first value of query parameter `key`, or "" when absent.
  std::string query(std::string_view key) const;
  // Whether `key` appears in the query string at all, even with an empty value.
  bool hasQuery(std::string_view key) const;
  const QueryParams& queryParams() const;
  // The first value of request header `name`, or "" when absent.
  std::string header(std::string_view name) const;
  // The percent-decoded value of cookie `name`; nothing when absent or undecodable.
  std::optional<std::string> cookie(std::string_view name) const;

  // Decodes the body into `out` (see bindJSON in web/json.h).
  template <class T>
  std::expected<void, core::Error> bindJSON(T& out) const {
    return web::bindJSON(request_.body, out);
  }

  void setHeader(std::string name, std::string value);
  void setCookie(const Cookie& cookie);
  // Writes `value` as JSON ("application/json; charset=utf-8"). The status of the first write
  // wins; later writes append to the body, as on a real connection.
  void json(int status, const nlohmann::json& value);
  void json(int status, const nlohmann::ordered_json& value);
  // The same for JSON rendered beforehand, for a reply that never changes.
  void renderedJSON(int status, std::string_view rendered);
  // The same, written by the caller through the returned writer straight into the body.
  JSONWriter jsonWriter(int status);
  void string(int status, std::string_view text);
  void data(int status, std::string_view contentType, std::string_view bytes);
  // A reply without a body (204 and the like).
  void noContent(int status);
  // A redirect to `location` (307 and the like).
  void redirect(int status, std::string_view location);
  bool written() const { return written_; }

  // Runs the rest of the chain, then returns to the caller.
  void next();
  // Stops the chain: no handler after the current one runs.
  void abort();
  bool isAborted() const;

  // Values handed from middleware to handlers.
  void set(std::string key, std::any value);
  const std::any* get(std::string_view key) const;

 private:
  friend class Router;
  void writeHeader(int status);

  const Request& request_;
  Response& response_;
  core::Context ctx_;
  std::string_view path_;
  std::string_view rawQuery_;
  mutable std::optional<QueryParams> query_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  const HandlersChain* chain_ = nullptr;
  size_t index_ = 0;
  bool aborted_ = false;
  bool written_ = false;
};

}  // namespace havrel::web
