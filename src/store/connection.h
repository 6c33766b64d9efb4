// The connection thread of a store: one operating-system thread that opens
// the database, then runs the requests of its queue one at a time in arrival
// order, and closes the database once every sender is gone and the queue has
// been drained. Requests sent through a group sender that wait back to back
// in the queue run as one group commit: one BEGIN IMMEDIATE ... COMMIT, so
// concurrent writers share one sync to disk (run_grouped below). The thread
// is detached; a process-wide registry of running threads lets the process
// stop them before it exits (stop_store_threads in store/trace_store.h).
// Thread-safety: Channel and the functions here may be used from any thread,
// run_grouped only from a step on the connection thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "store/store_call.h"

namespace kf::store_detail {

// One queued request, and whether it came through a group sender.
struct Queued {
  Request request;
  bool grouped = false;
};

// The unbounded first-in first-out request queue of one connection thread:
// many senders, one receiver. A lane (the second constructor) has no queue
// of its own: it queues into its target's, marked as grouped.
class Channel {
 public:
  Channel() = default;
  // A lane into `target`'s queue, in arrival order among all its requests.
  // It holds `keep` (the target's own sender), so calls pending on the lane
  // keep the connection thread serving as any other call does.
  Channel(std::shared_ptr<Channel> target, std::shared_ptr<const Sender> keep)
      : target_(std::move(target)), keep_(std::move(keep)) {}

  // Queues `request`, or runs it with nullptr on the calling thread when the
  // queue (or the lane) has been closed.
  void push(Request request);
  // The next request, waiting for one; none once the queue is closed and
  // empty.
  std::optional<Queued> pop();
  // The request at the front when it is grouped, without waiting; none when
  // the queue is empty or its front is not grouped.
  std::optional<Request> pop_grouped();
  // No further requests are taken; those queued are still handed out.
  void close();

 private:
  void enqueue(Request request, bool grouped);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  bool closed_ = false;
  std::shared_ptr<Channel> target_;
  std::shared_ptr<const Sender> keep_;
};

// A sender whose requests go into `channel` (the queue behind `sender`)
// marked as grouped: their steps write through run_grouped.
std::shared_ptr<const Sender> group_sender(std::shared_ptr<Channel> channel,
                                           std::shared_ptr<const Sender> sender);

// The bounds of one group commit: it takes no further request once it holds
// this many, or once its requests' texts add up to this many bytes, so one
// transaction does not grow without end.
inline constexpr std::size_t kGroupMaxRequests = 64;
inline constexpr std::size_t kGroupMaxBytes = std::size_t{8} << 20;

// Runs `unit`, the writes of one grouped request, and answers once the
// group's transaction has ended:
//   - the unit runs inside the group's open transaction, in a SAVEPOINT of
//     its own: its failure rolls back only its own statements and fails it
//     alone;
//   - then the grouped requests waiting right behind it in the queue run,
//     each through run_grouped in turn (nested in this call), up to the
//     bounds above, and the last of them commits;
//   - a failed BEGIN or COMMIT, or a failure after which SQLite rolled the
//     whole transaction back, fails every unit of the group.
// `bytes` counts toward kGroupMaxBytes. Outside a group (a step sent through
// a plain sender) the unit runs in a BEGIN IMMEDIATE transaction of its own.
Status run_grouped(sqlite::Database& db, std::size_t bytes, std::move_only_function<Status()> unit);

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
