#include "ui/serve.h"

#include <memory>
#include <string>

namespace havrel::ui {
namespace {

constexpr std::string_view kPageCaching = "no-cache";
constexpr std::string_view kAssetCaching = "public, max-age=31536000, immutable";

constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The weight of one Accept-Encoding element's parameters: 1 without "q", 0 for a q of zero,
// nothing for a q that is no qvalue ("0", "0.", "0.000", "1", "1.0" and so on).
std::optional<bool> nonzeroWeight(std::string_view parameters) {
  bool nonzero = true;
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    const std::string_view parameter = trimOWS(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon + 1);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !equalsIgnoringCase(trimOWS(parameter.substr(0, equals)), "q")) {
      continue;
    }
    const std::string_view q = trimOWS(parameter.substr(equals + 1));
    if (q.empty() || (q[0] != '0' && q[0] != '1') || q.size() > 5) return std::nullopt;
    if (q.size() > 1 && q[1] != '.') return std::nullopt;
    bool fractionZero = true;
    for (const char ch : q.substr(std::min<size_t>(q.size(), 2))) {
      if (ch < '0' || ch > '9') return std::nullopt;
      if (ch != '0') fractionZero = false;
    }
    if (q[0] == '1' && !fractionZero) return std::nullopt;
    nonzero = q[0] == '1' || !fractionZero;
  }
  return nonzero;
}

// One file at one URL; the handler answers from these alone.
struct Served {
  const File* file;
  std::string_view caching;
  std::string etag;      // "\"<hash>\""
  std::string gzipETag;  // "\"<hash>-gzip\""
};

void serveFile(const Served& served, web::Context& c) {
  const File& file = *served.file;
  for (const auto& [name, value] : kSecurityHeaders) {
    c.setHeader(std::string(name), std::string(value));
  }
  c.setHeader("Cache-Control", std::string(served.caching));
  const bool compressible = !file.gzip.empty();
  if (compressible) c.setHeader("Vary", "Accept-Encoding");
  const bool gzip = compressible && acceptsGzip(c.header("Accept-Encoding"));
  c.setHeader("ETag", gzip ? served.gzipETag : served.etag);
  if (const auto ifNoneMatch = c.request().headers.get("If-None-Match");
      ifNoneMatch && matchesETag(*ifNoneMatch, {served.etag, served.gzipETag})) {
    c.noContent(304);
    return;
  }
  if (gzip) c.setHeader("Content-Encoding", "gzip");
  c.data(200, file.contentType, gzip ? file.gzip : file.body);
}

// An entity tag: `hash` and `suffix` in double quotes.
std::string entityTag(std::string_view hash, std::string_view suffix) {
  std::string tag;
  tag.reserve(hash.size() + suffix.size() + 2);
  tag += '"';
  tag += hash;
  tag += suffix;
  tag += '"';
  return tag;
}

void mountFile(web::Router& router, std::string_view path, const File& file,
               std::string_view caching) {
  auto served = std::make_shared<const Served>(Served{
      .file = &file,
      .caching = caching,
      .etag = entityTag(file.hash, ""),
      .gzipETag = entityTag(file.hash, "-gzip"),
  });
  const web::HandlerFunc handler = [served](web::Context& c) { serveFile(*served, c); };
  // The transport leaves the body out of a reply to HEAD and keeps its headers.
  router.handle("GET", path, handler, web::Blocking::kNever);
  router.handle("HEAD", path, handler, web::Blocking::kNever);
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  bool gzip = false;
  bool any = false;
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    const std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? "" : acceptEncoding.substr(comma + 1);
    const size_t semicolon = element.find(';');
    const std::string_view coding = trimOWS(element.substr(0, semicolon));
    const bool named = equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip");
    if (!named && coding != "*") continue;
    // An element whose weight cannot be read does not count.
    const auto weight =
        nonzeroWeight(semicolon == std::string_view::npos ? "" : element.substr(semicolon + 1));
    if (!weight) continue;
    // gzip refused by name stays refused, whatever "*" says.
    if (named && !*weight) return false;
    if (named) gzip = true;
    if (!named && *weight) any = true;
  }
  return gzip || any;
}

void mountUI(web::Router& router, const Bundle& bundle) {
  std::string assets = "/assets/";
  assets += bundle.assetVersion;
  assets += '/';
  for (const File& file : bundle.files) {
    if (file.path == "index.html") {
      for (const std::string_view page : kPagePaths) mountFile(router, page, file, kPageCaching);
    } else if (file.path.ends_with(".html")) {
      // Another page is no asset: its references to the asset folder change with every version,
      // so it may not be cached for long, and no path serves it yet.
      continue;
    } else {
      std::string path = assets;
      path += file.path;
      mountFile(router, path, file, kAssetCaching);
    }
  }
}

}  // namespace havrel::ui
