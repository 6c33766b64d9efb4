// The state every request handler of the service shares: the store handle,
// the OTLP spool directory and the sending side of the event channel. Built
// once at start-up and never changed; handlers take cheap copies.
// Thread-safety: immutable after construction; the handles inside are
// themselves safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "server/server_event.h"
#include "store/trace_store.h"

namespace kf::server {

struct AppState {
  TraceStore store;
  std::shared_ptr<const std::string> spool_dir;
  EventSender events;
};

}  // namespace kf::server
