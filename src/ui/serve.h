// Serves the portal: the page at each of its paths and the other files under a versioned name,
// with ETags, caching, gzip and the security headers every reply of the portal carries. Knows
// nothing of accounts: the pages talk to the API like any other client.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>

#include "ui/bundle.h"
#include "web/router.h"

namespace havrel::ui {

// The paths that serve index.html; the page's script shows the view a path names. A new view
// adds its path here. Anything else outside /assets/ stays a 404, so a mistyped API path never
// gets a page in place of a JSON error.
inline constexpr std::array<std::string_view, 5> kPagePaths = {"/", "/signin", "/signup", "/reset",
                                                               "/account"};

// Every reply of the portal carries these: nothing runs or loads from another origin or inline,
// no other site frames it, and the feed URL on the account page never leaks through a Referer.
// QR codes the page draws itself may come as data: images.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// Mounts GET and HEAD for kPagePaths (index.html, revalidated on every use) and for
// "/assets/<assetVersion>/<path>" of every other file (cached for a year). An asset folder of
// another version is a 404. Every reply: ETag (the file's hash; "-gzip" appended for the gzip
// body, as a different encoding needs a different tag), 304 to a matching If-None-Match, gzip when
// Accept-Encoding allows it (with Vary: Accept-Encoding on every reply of a file that has a gzip
// body). `bundle` must outlive the router.
void mountUI(web::Router& router, const Bundle& bundle = embeddedBundle());

// Whether an Accept-Encoding value accepts gzip: "gzip" or "x-gzip" with a nonzero weight, or
// else "*" with one.
bool acceptsGzip(std::string_view acceptEncoding);

// Whether an If-None-Match value names one of the tags (web/http.h).
using web::matchesETag;

}  // namespace havrel::ui
