/*
 * Gives handlers access to one request and fills in its response. The reply methods end in
 * writeHeader, where the first status wins, and next walks the handler chain with an index kept on
 * the context.
 */
#include "web/context.h"

namespace havrel::web {
namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

}  // namespace

Context::Context(const Request& request, Response& response)
    : request_(request), response_(response), ctx_(request.context) {
  const std::string_view target = request_.target;
  // Only the first '?' splits: "/a?b=1?c" has the path "/a" and the query "b=1?c".
  const size_t q = target.find('?');
  path_ = target.substr(0, q);
  if (q != std::string_view::npos) rawQuery_ = target.substr(q + 1);
}

std::string Context::param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return v;
  }
  return {};
}

const QueryParams& Context::queryParams() const {
  // Parsed on first use and kept, so later lookups share one result.
  if (!query_) query_ = parseQuery(rawQuery_);
  return *query_;
}

// The first of repeated keys wins. A missing key and an empty value both give an empty string;
// hasQuery tells them apart.
std::string Context::query(std::string_view key) const {
  for (const auto& [k, v] : queryParams()) {
    if (k == key) return v;
  }
  return {};
}

bool Context::hasQuery(std::string_view key) const {
  for (const auto& [k, v] : queryParams()) {
    if (k == key) return true;
  }
  return false;
}

std::string Context::header(std::string_view name) const {
  return std::string(request_.headers.get(name).value_or(std::string_view{}));
}

std::optional<std::string> Context::cookie(std::string_view name) const {
  for (std::string_view header : request_.headers.getAll("Cookie")) {
    for (const auto& [n, v] : parseCookieHeader(header)) {
      if (n == name) return percentDecode(v, true);
    }
  }
  return std::nullopt;
}

void Context::setHeader(std::string name, std::string value) {
  response_.headers.set(std::move(name), std::move(value));
}

void Context::setCookie(const Cookie& cookie) {
  // Added rather than set, so that several cookies each keep their own header.
  response_.headers.add("Set-Cookie", cookie.toHeaderValue());
}

void Context::writeHeader(int status) {
  if (written_) return;
  written_ = true;
  response_.status = status;
}

void Context::json(int status, const nlohmann::json& value) {
  // The empty body settles the content type and status first; the JSON is then rendered into the
  // response body.
  data(status, kJSONContentType, {});
  renderJSON(value, response_.body);
}

void Context::json(int status, const nlohmann::ordered_json& value) {
  data(status, kJSONContentType, {});
  renderJSON(value, response_.body);
}

void Context::renderedJSON(int status, std::string_view rendered) {
  data(status, kJSONContentType, rendered);
}

JSONWriter Context::jsonWriter(int status) {
  data(status, kJSONContentType, {});
  return JSONWriter(response_.body);
}

void Context::string(int status, std::string_view text) {
  data(status, "text/plain; charset=utf-8", text);
}

void Context::data(int status, std::string_view contentType, std::string_view bytes) {
  // A Content-Type the handler has already set is kept.
  if (!response_.headers.has("Content-Type")) {
    response_.headers.add("Content-Type", std::string(contentType));
  }
  writeHeader(status);
  // Bytes are appended even when an earlier call has fixed the status.
  response_.body += bytes;
}

void Context::noContent(int status) { writeHeader(status); }

void Context::redirect(int status, std::string_view location) {
  response_.headers.set("Location", std::string(location));
  writeHeader(status);
}

void Context::next() {
  // A handler that calls next runs the rest of the chain inside that call, and the outer loop then
  // finds the index past the end. One that merely returns does not stop the chain; that takes
  // abort.
  ++index_;
  while (!aborted_ && chain_ != nullptr && index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

void Context::abort() { aborted_ = true; }

bool Context::isAborted() const { return aborted_; }

void Context::set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers to the stored value itself, so a later set of the same key changes what it
// shows.
const std::any* Context::get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace havrel::web
