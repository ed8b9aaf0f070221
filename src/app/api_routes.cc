/*
 * Builds the OpenAPI document before mounting anything, so an inconsistent description leaves the
 * router untouched; then come the account routes, the report route and the route that serves the
 * document.
 */
#include "app/api_routes.h"

#include "api/route_docs.h"
#include "app/agent_reports.h"
#include "ops/openapi.h"

namespace havrel::app {

std::expected<void, core::Error> mountAPI(web::Router& router,
                                          const std::shared_ptr<api::handler>& h,
                                          std::shared_ptr<agent::Registry> agents) {
  const auto document = ops::buildOpenAPI(api::apiDescription());
  if (!document) {
    return std::unexpected(core::wrap(document.error(), "the API's description is inconsistent"));
  }
  api::mountRoutes(router, h);
  mountAgentReportRoute(router, std::move(agents));
  return ops::mountOpenAPI(router, *document);
}

}  // namespace havrel::app
