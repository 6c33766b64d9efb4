// The connection threads of a store. The writer: one operating-system thread
// that opens the database, then runs the requests of its queue one at a time
// in arrival order, and closes the database once every sender is gone and
// the queue has been drained. Requests sent through a group sender that wait
// back to back in the queue run as one group commit: one BEGIN IMMEDIATE ...
// COMMIT, so concurrent writers share one commit (run_grouped below).
// The readers (a file store may have some): threads that each own a
// read-only connection to the same file and take requests from one shared
// queue, so that under write-ahead logging a read never waits behind a write
// that waits for a lock. Threads are detached; a process-wide registry of
// running threads lets the process stop them before it exits
// (stop_store_threads in store/trace_store.h).
// Thread-safety: Channel and the functions here may be used from any thread;
// a Connection and run_grouped only from a step on its connection thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "store/sqlite.h"
#include "store/store_call.h"

namespace kf::store_detail {

// A reply a connection keeps between reads while the database is as it was
// when the reply was read: PRAGMA data_version changes with every commit of
// another connection, total_changes() with every row this connection
// inserts, changes or deletes (a rolled-back one too, which only costs a
// fresh read).
struct KeptReply {
  std::int64_t data_version = 0;
  std::int64_t changes = 0;
  // Shared with the replies that send it; none while nothing is kept.
  std::shared_ptr<const std::string> text;
};

// The replies a connection keeps.
enum class KeptKind { Listing, Dashboard, KbListing };
inline constexpr std::size_t kKeptKinds = 3;

// One connection thread's database and what it keeps between requests.
class Connection {
 public:
  // `writer` is the writer's queue when this connection only reads; none on
  // the writer itself.
  Connection(sqlite::Database db, std::shared_ptr<const Sender> writer)
      : db_(std::move(db)),
        writer_(std::move(writer)),
        handed_(std::make_shared<std::atomic<bool>>(false)) {}

  sqlite::Database& db() { return db_; }
  // Whether this is the writer's connection (the readers are read-only).
  bool writable() const { return writer_ == nullptr; }

  // Queues `work` on the writer's connection without waiting for it (a read
  // that found rows whose summaries are missing hands their filling over);
  // on the writer itself it does nothing, as the caller can write. While
  // one handed write of this connection waits or runs, others are dropped:
  // rows that cannot be filled would otherwise queue one per read.
  void hand_to_writer(std::move_only_function<void(sqlite::Database&)> work) const;
  // Runs `work` on the writer's connection and waits until it has run (or
  // the writer is gone); on the writer itself it runs it now. For writes a
  // read must see (lagging OTLP rows); the writer never waits for a reader.
  void run_on_writer(std::move_only_function<void(sqlite::Database&)> work);
  // The same, where `work` may let the reader go on before it has run to its
  // end by calling the function it is given (after that it must not touch
  // what the reader holds); the reader goes on at the work's end otherwise.
  void run_on_writer(
      std::move_only_function<void(sqlite::Database&, const std::function<void()>& release)> work);

  // The text of the reply `kind` while the database is unchanged since it
  // was kept, else what `read(db)` answers, which is kept when it succeeds;
  // either is shared, not copied.
  // The commits of others are read before the read, so none after it goes
  // unseen; this connection's own changes after it, as the read may write
  // missing summaries. Fails as the read fails.
  template <class Read>
  Result<std::shared_ptr<const std::string>> kept_or_read(KeptKind kind, Read&& read) {
    KeptReply& kept = kept_[static_cast<std::size_t>(kind)];
    const auto version = sqlite::first_integer(db_, "PRAGMA data_version");
    if (version && kept.text && kept.data_version == *version &&
        db_.total_changes() == kept.changes) {
      return kept.text;
    }
    kept.text.reset();
    auto answer = read(db_);
    if (!answer) return fail(std::move(answer.error()));
    auto text = std::make_shared<const std::string>(std::move(*answer));
    if (version) {
      kept.text = text;
      kept.data_version = *version;
      kept.changes = db_.total_changes();
    }
    return text;
  }

 private:
  sqlite::Database db_;
  std::shared_ptr<const Sender> writer_;
  // Whether a handed write waits or runs on the writer.
  std::shared_ptr<std::atomic<bool>> handed_;
  std::array<KeptReply, kKeptKinds> kept_;
};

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
  // The same at the front of the queue (a lane queues at its target's back,
  // as push does).
  void push_front(Request request);
  // The next request, waiting for one; none once the queue is closed and
  // empty.
  std::optional<Queued> pop();
  // The same, waiting at most `idle`: none with `timed_out` set when no
  // request came in that time.
  std::optional<Queued> pop_within(std::chrono::milliseconds idle, bool& timed_out);
  // The request at the front when it is grouped, without waiting; none when
  // the queue is empty or its front is not grouped.
  std::optional<Request> pop_grouped();
  // No further requests are taken; those queued are still handed out.
  void close();

 private:
  void enqueue(Request request, bool grouped, bool front = false);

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
// A group commit is written to the write-ahead log without flushing it
// (synchronous=NORMAL; the connection's other transactions are flushed, and
// with them every commit before): the grouped writes are the OTLP
// receiver's, whose requests are each on disk in a spool receipt before
// they are stored, and a commit that a power failure takes back leaves its
// receipts unlisted, so start-up recovery stores them again. A process that
// ends at any point loses nothing: the log's writes are the system's once
// made.
// Every request of a group is answered at its end, so a group holds no more
// than a large request or two: one commit then serves the many small
// requests that come together, while a large batch is not kept waiting
// behind the others (with commits not flushed, sharing one saves little for
// requests that large).
inline constexpr std::size_t kGroupMaxRequests = 64;
inline constexpr std::size_t kGroupMaxBytes = std::size_t{1} << 20;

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

// Work that a grouped unit leaves to the end of its group commit, so that
// what several units of one group would each do is done once: it runs
// after every unit of the group, just before the COMMIT, with `committing`
// true, and a failure loses the group (every unit fails); with `committing`
// false when the group is lost without it, so that it can let go of what it
// holds. Works run in the order deferred. False when `db` runs no group
// commit on this thread (nothing is deferred: the caller does it now).
bool defer_to_group_end(sqlite::Database& db,
                        std::move_only_function<Status(bool committing)> work);

// Starts `count` reader threads on the file `path`, which the writer has
// opened (and switched to write-ahead logging where the file system allows),
// taking requests from `channel`, each over a read-only connection with the
// busy timeout `busy_timeout_ms`; `writer` is the writer's queue, which the
// readers hand writes to. Each connection is opened, and reads the schema,
// before any thread starts; fails (starting none) when one cannot.
Status start_reader_threads(std::shared_ptr<Channel> channel, const std::string& path,
                            std::size_t count, int busy_timeout_ms,
                            std::shared_ptr<const Sender> writer);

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
