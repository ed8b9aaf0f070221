// Where havrel-server's proxy agents send their status: POST /api/internal/agents/report, behind
// the internal service token, kept by an agent::Registry.
#pragma once

#include <memory>

#include "agent/registry.h"
#include "web/router.h"

namespace havrel::app {

// Mounts the report route on `router`. A report is answered 204 once kept; a refused one gets 400
// (413 when the body is over 64 KiB) with {"error", "message"}; a new agent that finds the
// registry full gets 503 "agent_registry_full".
void mountAgentReportRoute(web::Router& router, std::shared_ptr<agent::Registry> registry);

}  // namespace havrel::app
