// The router's cost per request next to the cost of the reply it serves. BM_RenderOnly builds and
// renders the health reply with no router; BM_ServeThroughGroup serves the same reply through a
// group with two pass-through middleware. Their difference is the router's overhead.
#include <benchmark/benchmark.h>

#include "web/json.h"
#include "web/router.h"

namespace havrel::web {
namespace {

void healthReply(Context& c) { c.json(200, nlohmann::json{{"status", "ok"}}); }

void BM_RenderOnly(benchmark::State& state) {
  for (auto _ : state) {
    Response response;
    response.headers.add("Content-Type", "application/json; charset=utf-8");
    renderJSON(nlohmann::json{{"status", "ok"}}, response.body);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_RenderOnly);

void BM_ServeThroughGroup(benchmark::State& state) {
  Router router;
  RouterGroup api = router.group("/api");
  api.use([](Context& c) { c.next(); });
  api.use([](Context& c) { c.next(); });
  api.get("/healthz", healthReply);
  // Neighbours, so matching walks a realistic tree rather than a single route.
  for (const char* path :
       {"/session", "/users", "/admin/users/:userId", "/admin/blacklist/:email"}) {
    api.get(path, healthReply);
  }
  const Request request{.method = "GET", .target = "/api/healthz"};
  for (auto _ : state) {
    Response response = router.serve(request);
    benchmark::DoNotOptimize(response);
  }
  if (router.serve(request).body != R"({"status":"ok"})") state.SkipWithError("wrong reply");
}
BENCHMARK(BM_ServeThroughGroup);

}  // namespace
}  // namespace havrel::web

BENCHMARK_MAIN();
