// Every route havrel-server serves besides the portal's: the account API, the agents' status
// reports and the API's OpenAPI document, which is built here once from its description.
#pragma once

#include <expected>
#include <memory>

#include "agent/registry.h"
#include "api/handler.h"
#include "core/error.h"
#include "web/router.h"

namespace havrel::app {

// Mounts the API of `h` (api::mountRoutes), the report route of `agents` (mountAgentReportRoute)
// and GET /api/openapi.json. Errors: the description cannot be made into a document, which is a
// mistake in the description (api/route_docs.cc) and is caught by its tests.
std::expected<void, core::Error> mountAPI(web::Router& router,
                                          const std::shared_ptr<api::handler>& h,
                                          std::shared_ptr<agent::Registry> agents);

}  // namespace havrel::app
