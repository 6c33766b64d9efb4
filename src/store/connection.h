// The connection thread of a store: one operating-system thread that opens
// the database, then runs the requests of its queue one at a time in arrival
// order, and closes the database once every sender is gone and the queue has
// been drained. The thread is detached; a process-wide registry of running
// threads lets the process stop them before it exits (stop_store_threads in
// store/trace_store.h).
// Thread-safety: Channel and the functions here may be used from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "store/store_call.h"

namespace kf::store_detail {

// The unbounded first-in first-out request queue of one connection thread:
// many senders, one receiver.
class Channel {
 public:
  // Queues `request`, or runs it with nullptr on the calling thread when the
  // queue has been closed.
  void push(Request request);
  // The next request, waiting for one; none once the queue is closed and
  // empty.
  std::optional<Request> pop();
  // No further requests are taken; those queued are still handed out.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool closed_ = false;
};

// How the database open went, written by the connection thread before it
// answers any request.
struct OpenOutcome {
  std::optional<Error> failure;
};

// Starts the connection thread of a new store over the file `path`, or over
// a private in-memory database when `path` is none. The thread opens the
// database first; when that fails it records the failure in `outcome`,
// closes the queue and ends, so the first request (the open's own) sees the
// failure with a null database. Fails when the thread cannot be started.
Status start_connection_thread(std::shared_ptr<Channel> channel, std::optional<std::string> path,
                               std::shared_ptr<OpenOutcome> outcome);

}  // namespace kf::store_detail
