/*
 * Reads an agent's report from the request body and hands it to the registry, answering each
 * failure with its own status.
 */
#include "app/agent_reports.h"

#include "api/handler.h"
#include "api/route_docs.h"
#include "auth/context.h"

namespace havrel::app {

void mountAgentReportRoute(web::Router& router, std::shared_ptr<agent::Registry> registry) {
  web::RouterGroup internal =
      router.group("/api/internal").named(std::string(api::kAgentReportGroup));
  internal.use(auth::InternalAuthMiddleware());
  // The handler holds its own shared_ptr, which keeps the registry alive as long as the route.
  internal.post("/agents/report", [registry = std::move(registry)](web::Context& c) {
    auto report = agent::parseAgentReport(c.request().body);
    if (!report) {
      // Only an oversized body gets 413; other parse errors get 400.
      const int status = report.error().code == "report_too_large" ? 413 : 400;
      // The reader's codes are listed with the API's; one that is not is still a refused report.
      const auto code = api::ErrorCode::known(report.error().code);
      api::respondError(c, status, code.value_or(api::ErrorCode("invalid_report")),
                        report.error().message);
      return;
    }
    // The report is moved away here and must not be read afterwards.
    if (!registry->record(std::move(*report))) {
      api::respondError(c, 503, "agent_registry_full",
                        "the agent registry is full; try again once silent agents are dropped");
      return;
    }
    c.noContent(204);
  });
}

}  // namespace havrel::app
