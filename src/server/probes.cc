// The health and readiness probes: public, so that supervisors and load
// balancers reach them without a token. Readiness answers within about a
// second: 503 "store busy" when the store does not answer in time.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace {

namespace asio = boost::asio;

// How long readiness waits for the store before it answers "store busy".
constexpr std::chrono::seconds kReadinessWait{1};

// One readiness check: the store's answer, and the timer that ends the wait
// for it early. Both are used on the handler's executor only.
struct ReadinessProbe {
  explicit ReadinessProbe(const asio::any_io_executor& executor) : timer(executor) {}
  std::optional<bool> healthy;
  asio::steady_timer timer;
};

asio::awaitable<void> check_store_health(std::shared_ptr<ReadinessProbe> probe, TraceStore store) {
  auto health = co_await async_wait(store.health_check());
  probe->healthy = static_cast<bool>(health);
  probe->timer.cancel();
}

}  // namespace

// g++ 12 false positive: in a unity batch it faults the coroutine frame's file-local members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
HandlerResult readyz_handler(RouteContext ctx) {
  // The check waits behind the store's queued work (a write may wait out
  // another process's lock for the whole busy timeout), so readiness waits
  // for it at most kReadinessWait; a late answer is dropped.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto probe = std::make_shared<ReadinessProbe>(executor);
  probe->timer.expires_after(kReadinessWait);
  asio::co_spawn(executor, check_store_health(probe, ctx.state.store), asio::detached);
  boost::system::error_code ignored;
  co_await probe->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!probe->healthy) {
    co_return make_response(503, kJsonContentType,
                            "{\"error\":\"store busy\",\"status\":\"unavailable\"}");
  }
  if (!*probe->healthy) {
    co_return make_response(503, kJsonContentType,
                            "{\"error\":\"sqlite health check failed\",\"status\":\"unavailable\"}");
  }
  co_return json_ok("{\"status\":\"ready\"}");
}
#pragma GCC diagnostic pop

}  // namespace kf::server
