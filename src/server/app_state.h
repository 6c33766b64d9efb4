// The state every request handler of the service shares: the store handle,
// the OTLP spool directory, the sending side of the event channel and the
// runtime's blocking pool (none: blocking work runs on the caller). Built
// once at start-up and never changed; handlers take cheap copies.
// Thread-safety: immutable after construction; the handles inside are
// themselves safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "server/server_event.h"
#include "store/trace_store.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kf::server {

struct AppState {
  TraceStore store;
  std::shared_ptr<const std::string> spool_dir;
  EventSender events;
  // Where analyses and other CPU-bound or blocking jobs run, so that they
  // hold no I/O thread; owned by the runtime, which outlives the router.
  boost::asio::thread_pool* blocking = nullptr;
};

}  // namespace kf::server
