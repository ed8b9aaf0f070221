#include "api/handler.h"
#include "core/log.h"
#include "core/text.h"
#include "web/url.h"

namespace havrel::api {

std::optional<std::string> handler::siteOrigin(const web::Context& c) const {
  const auto base = feedBaseURL(c);
  if (!base) return std::nullopt;
  return web::originOf(*base);
}

// A browser sends the session cookie with whatever another site makes it send: a form posted to
// a sign-out, a script's fetch with credentials. The cookie's SameSite=Lax keeps it off most of
// those, but not off requests from a sibling host of the same site, nor in every browser; the
// Origin header names the page that asked, so a state change it did not ask for is refused here,
// before the route looks at the session. A token in the query does not exempt a request: routes
// that never read the query would still serve the cookie's session.
void handler::refuseCrossSiteRequest(web::Context& c) {
  const std::string_view method = c.method();
  if (method == "GET" || method == "HEAD") return;
  const auto origin = c.request().headers.get("Origin");
  if (!origin) return;
  if (!core::trimSpace(c.header("Authorization")).empty()) return;
  if (!c.cookie(kSessionCookieName)) return;
  const auto site = siteOrigin(c);
  if (site && web::originOf(core::trimSpace(*origin)) == site) return;
  core::log::warn("refused a request another site sent with the session cookie",
                  {{"origin", *origin}, {"site", site.value_or("")}});
  respondError(c, 403, "cross_site_request",
               "requests from another site cannot act with this site's session");
  c.abort();
}

}  // namespace havrel::api
