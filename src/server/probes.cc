// The health and readiness probes: public, so that supervisors and load
// balancers reach them without a token. Readiness reads the store through a
// reading connection, queued ahead of the reads waiting there, so a busy
// writer (a long queue of audits, another process's lock) does not make it
// fail: it answers 503 only when the store cannot be read. A store without
// readers (in memory, or a file its readers could not open) is read by its
// writer, and the probe then waits for the write in hand. Readiness also
// asks the OTLP spool, on the blocking pool, whether it can take a receipt
// now (a probe file), since no batch is acknowledged while it cannot.
#include "core/json/json_writer.h"
#include "core/version.h"
#include "server/handlers.h"
#include "server/otlp/spool.h"
#include "server/runtime.h"
#include "store/store_awaitable.h"

namespace kf::server {

HandlerResult healthz_handler(RouteContext) {
  std::string body = "{\"service\":\"kestrelfin\",\"status\":\"ok\",\"version\":";
  json::append_escaped(body, kToolVersion);
  body += '}';
  co_return json_ok(std::move(body));
}

// The spool probe, as a named job: g++ 12 destroys a lambda temporary of a
// co_await expression twice.
struct SpoolProbeJob {
  const std::string* spool_dir;
  Status operator()() const { return probe_otlp_spool(*spool_dir); }
};

HandlerResult readyz_handler(RouteContext ctx) {
  auto health = co_await async_wait(ctx.state.store.health_check());
  if (!health) {
    co_return make_response(
        503, kJsonContentType,
        "{\"error\":\"sqlite health check failed\",\"status\":\"unavailable\"}");
  }
  if (ctx.state.spool_dir) {
    const SpoolProbeJob job{ctx.state.spool_dir.get()};
    auto probed = co_await run_blocking_caught(ctx.state.blocking, job);
    if (!probed.value || !*probed.value) {
      // The root cause alone (the system's reason, as "Permission
      // denied"): the paths above it stay on the server.
      const std::string why = probed.value ? probed.value->error().chain().back() : probed.failure;
      std::string body = "{\"error\":";
      json::append_escaped(body, "durable OTLP spool is unavailable: " + why);
      body += ",\"status\":\"not ready\"}";
      co_return make_response(503, kJsonContentType, std::move(body));
    }
  }
  co_return json_ok("{\"status\":\"ready\"}");
}

}  // namespace kf::server
