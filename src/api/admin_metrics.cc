// The user metrics endpoint: the installed provider's numbers, passed through.
#include "api/handler.h"
#include "service/metrics.h"

namespace havrel::api {

// Nothing is cached here: each admitted request calls Compute with its own context.
void handler::adminUsersMetrics(web::Context& c) {
  if (!metricsProvider) {
    return respondError(c, 503, "metrics_unavailable", "user metrics provider is not configured");
  }
  if (!requireAdminPermission(c, "admin.users.metrics.read")) return;
  const auto metrics = metricsProvider->Compute(c.ctx());
  if (!metrics) {
    // A missing dependency answers 503 and any other failure 500. Both carry the code
    // "metrics_unavailable", so a client has to look at the status to tell them apart.
    if (core::Is(metrics.error(), service::ErrUserRepositoryNotConfigured) ||
        core::Is(metrics.error(), service::ErrSubscriptionProviderNotConfigured)) {
      return respondError(c, 503, "metrics_unavailable",
                          "user metrics dependency is not available");
    }
    return respondError(c, 500, "metrics_unavailable", "failed to compute user metrics");
  }
  c.json(200, web::toJSON(*metrics));
}

}  // namespace havrel::api
