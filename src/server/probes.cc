// The health and readiness probes: public, so that supervisors and load
// balancers reach them without a token. Readiness reads the store through a
// reading connection, queued ahead of the reads waiting there, so a busy
// writer (a long queue of audits, another process's lock) does not make it
// fail: it answers 503 only when the store cannot be read. A store without
// readers (in memory, or a file its readers could not open) is read by its
// writer, and the probe then waits for the write in hand.
#include "core/json/json_writer.h"
#include "core/version.h"
#include "server/handlers.h"
#include "store/store_awaitable.h"

namespace kf::server {

HandlerResult healthz_handler(RouteContext) {
  std::string body = "{\"service\":\"kestrelfin\",\"status\":\"ok\",\"version\":";
  json::append_escaped(body, kToolVersion);
  body += '}';
  co_return json_ok(std::move(body));
}

HandlerResult readyz_handler(RouteContext ctx) {
  auto health = co_await async_wait(ctx.state.store.health_check());
  if (!health) {
    co_return make_response(503, kJsonContentType,
                            "{\"error\":\"sqlite health check failed\",\"status\":\"unavailable\"}");
  }
  co_return json_ok("{\"status\":\"ready\"}");
}

}  // namespace kf::server
