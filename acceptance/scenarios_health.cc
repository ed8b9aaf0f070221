/*
 * Requests /healthz from a router with default options and expects status 200 and a JSON object
 * whose "status" is "ok".
 */
#include "acceptance/scenarios.h"

namespace havrel::acceptance {

void TestHealthzEndpoint(Scenario& t) {
  const auto router = newAPI();
  const web::Response rec = serve(*router, newRequest("GET", "/healthz"));
  if (rec.status != 200) t.fatalf("expected healthz endpoint to return 200, got %d", rec.status);

  auto body = decodeStringMap(rec.body);
  if (!body) t.fatalf("failed to decode healthz response: %v", body.error());
  // A missing key reads as an empty string and so fails too.
  if ((*body)["status"] != "ok") t.fatalf("expected health status 'ok', got %q", (*body)["status"]);
}

}  // namespace havrel::acceptance
