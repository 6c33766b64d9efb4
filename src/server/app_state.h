// The state every request handler of the service shares: the store handle,
// the OTLP spool directory, the sending side of the event channel, the
// runtime's blocking pool (none: blocking work runs on the caller) and the
// slots that bound concurrent audits. Built once at start-up and never
// changed; handlers take cheap copies.
// Thread-safety: immutable after construction; the handles inside are
// themselves safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/async_slots.h"
#include "server/server_event.h"
#include "store/trace_store.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kf::server {

class OtlpSpoolFiles;

struct AppState {
  TraceStore store;
  std::shared_ptr<const std::string> spool_dir;
  EventSender events;
  // The runtime's blocking pool (not owned; the runtime outlives the router),
  // for CPU-bound or blocking jobs that must not hold an I/O thread: analyses,
  // gzip decoding and spool writes. Null: the jobs run in place.
  boost::asio::thread_pool* blocking = nullptr;
  // Takes the lines request handlers report for standard error (a failed
  // spool write, a rejected payload), one line without its line feed; may
  // be called from any thread. Empty: the lines are dropped.
  std::function<void(std::string_view)> log_line;
  // The audits that may run at once (POST /api/audit and /api/import); the
  // rest wait their turn. Shared by every copy of the state.
  std::shared_ptr<AsyncSlots> audit_slots =
      std::make_shared<AsyncSlots>(default_audit_slot_count());
  // Spool files made ahead (server/otlp/spool.h). Null: each spool write
  // makes its own file.
  std::shared_ptr<OtlpSpoolFiles> spool_files = nullptr;
};

}  // namespace kf::server
