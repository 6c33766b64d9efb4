#include "store/connection.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "store/span_rows.h"
#include "store/sqlite.h"
#include "store/trace_store.h"

namespace kf::store_detail {
namespace {

// Every running connection thread, so the process can stop them before it
// exits. Never destroyed: detached threads may still use it while static
// objects are being torn down.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<Channel>> channels;
  std::size_t running = 0;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void stop_at_exit() { stop_store_threads(); }

void register_thread(const std::shared_ptr<Channel>& channel) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(stop_at_exit); });
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.channels, [](const std::weak_ptr<Channel>& c) { return c.expired(); });
  r.channels.push_back(channel);
  ++r.running;
}

void unregister_thread() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  --r.running;
  r.cv.notify_all();
}

// The group commit the connection thread is running; the units' steps reach
// it through t_group (run_grouped).
struct Group {
  Group(Connection& k, Channel& c) : conn(&k), db(k.db()), channel(c) {}

  Connection* conn;
  sqlite::Database& db;
  Channel& channel;
  std::size_t requests = 0;
  std::size_t bytes = 0;
  // Why the group's writes cannot commit (BEGIN failed, or a unit's failure
  // took the whole transaction with it): it takes no further unit and every
  // unit left answers this.
  std::optional<Error> lost;
  // How the transaction ended, once it has.
  std::optional<Status> ended;
  // What the units left to the end (defer_to_group_end).
  std::vector<std::move_only_function<Status(bool)>> at_end;
};

thread_local Group* t_group = nullptr;

// How long the writer waits for a request before it writes the rows that
// lag their parts.
constexpr std::chrono::milliseconds kIdleCatchUp{200};

// The group's statements of its transaction and savepoints are run from the
// connection's kept statements: parsing them again at each use took a
// twentieth of the writer's time.
constexpr std::string_view kUnitSavepoint = "SAVEPOINT grouped_unit";
constexpr std::string_view kUnitRelease = "RELEASE grouped_unit";
constexpr std::string_view kUnitRollback = "ROLLBACK TO grouped_unit";

// Commits the group's transaction the first time it is called (rolls it back
// when lost or when COMMIT fails) and answers how it ended.
Status end_group(Group& g) {
  if (!g.ended) {
    // A work may defer no further one; each runs once.
    auto at_end = std::move(g.at_end);
    for (auto& work : at_end) {
      const bool committing = !g.lost;
      Status done = work(committing);
      if (committing && !done) {
        g.lost = std::move(done.error());
      }
    }
    Status s;
    if (g.lost) {
      static_cast<void>(sqlite::execute_bound(g.db, "ROLLBACK", {}));
      s = fail(*g.lost);
    } else {
      s = sqlite::execute_bound(g.db, "COMMIT", {});
      if (!s) static_cast<void>(sqlite::execute_bound(g.db, "ROLLBACK", {}));
    }
    g.ended = std::move(s);
  }
  return *g.ended;
}

// Runs `unit` in a savepoint of the group's transaction. A failure is rolled
// back to the savepoint; when SQLite has already rolled the whole
// transaction back (it does for some errors, and for RAISE(ROLLBACK)), the
// savepoint is gone with the earlier units' writes and the group is lost.
Status run_in_savepoint(Group& g, std::move_only_function<Status()>& unit) {
  if (auto s = sqlite::execute_bound(g.db, kUnitSavepoint, {}); !s) return s;
  Status s = unit();
  if (s) s = sqlite::execute_bound(g.db, kUnitRelease, {});
  if (!s) {
    auto undone = sqlite::execute_bound(g.db, kUnitRollback, {});
    if (undone) undone = sqlite::execute_bound(g.db, kUnitRelease, {});
    if (!undone) {
      g.lost = Error::with_cause("rolled back with a failed write of the same commit", s.error());
    }
  }
  return s;
}

// Runs the grouped request at the front of the queue, if the group may take
// it (its step continues the group, nested); the innermost call ends the
// transaction, and every level answers how it ended.
Status run_rest_of_group(Group& g) {
  if (!g.lost && !g.ended && g.requests < kGroupMaxRequests && g.bytes < kGroupMaxBytes) {
    if (auto next = g.channel.pop_grouped()) next->run(g.conn);
  }
  return end_group(g);
}

// Opens a group commit with `first`, a grouped request just popped.
void run_group(Channel& channel, Connection& conn, Request first) {
  sqlite::Database& db = conn.db();
  Group g(conn, channel);
  // The group's commit is written to the log but not flushed (see
  // kGroupMaxRequests); every other transaction of the connection is.
  static_cast<void>(sqlite::execute_bound(db, "PRAGMA synchronous=NORMAL", {}));
  if (auto s = sqlite::execute_bound(db, "BEGIN IMMEDIATE", {}); !s) g.lost = std::move(s.error());
  t_group = &g;
  first.run(&conn);
  t_group = nullptr;
  // A step that did not write through run_grouped leaves the group open.
  static_cast<void>(end_group(g));
  static_cast<void>(sqlite::execute_bound(db, "PRAGMA synchronous=FULL", {}));
}

// The checkpoints of a file store's write-ahead log, run on a thread and
// connection of their own so that the writer does not wait for them: the
// writer's commits ask for one each time the log has grown by
// kCheckpointFrames frames, and the writer checkpoints itself only once it
// holds kWriterCheckpointFrames (a checkpoint beside the writer rarely
// copies the whole log, so the log starts again from its head only after
// one of the writer's own). Asking at every commit past the mark would run
// a checkpoint, with its two flushes, per commit while the writer keeps
// ahead of it. Each checkpoint copies every page written since the last
// one, and the pages that each commit writes again (the tables' and
// indexes' last pages) once per checkpoint: at 1,000 frames they added
// about 4% to what a batched OTLP load wrote.
class Checkpointer {
 public:
  static constexpr int kCheckpointFrames = 4000;
  static constexpr int kWriterCheckpointFrames = 16000;

  // The thread starts with the first checkpoint asked for: a command's
  // short-lived store never has one.
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Called after each commit of the writer, which is `writer`.
  void committed(sqlite::Database& writer, int frames) {
    // Fewer frames than at the last ask: the log has started again.
    if (frames < asked_at_) asked_at_ = 0;
    if (frames >= kWriterCheckpointFrames) {
      static_cast<void>(writer.checkpoint_passive());
      return;
    }
    if (frames < asked_at_ + kCheckpointFrames) return;
    asked_at_ = frames;
    {
      std::lock_guard lock(mu_);
      wanted_ = true;
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          // No thread to be had: the writer checkpoints as SQLite would.
          wanted_ = false;
        }
      }
    }
    if (!thread_.joinable()) {
      static_cast<void>(writer.checkpoint_passive());
      return;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::optional<sqlite::Database> db;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return wanted_ || stop_; });
      if (stop_) return;
      wanted_ = false;
      lock.unlock();
      if (!db) {
        // A connection learns that the file is in write-ahead logging at its
        // first read; until then a checkpoint does nothing.
        auto opened = sqlite::Database::open(path_);
        if (opened && opened->execute_batch("SELECT count(*) FROM sqlite_master")) {
          db.emplace(std::move(*opened));
        }
      }
      if (db) static_cast<void>(db->checkpoint_passive());
      lock.lock();
    }
  }

  std::string path_;
  // The log's frames when a checkpoint was last asked for (writer's side).
  int asked_at_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stop_ = false;
  std::thread thread_;
};

void serve(std::shared_ptr<Channel> channel, std::optional<std::string> path,
           std::shared_ptr<OpenOutcome> outcome) {
  {
    auto db = path ? sqlite::Database::open(*path) : sqlite::Database::open_in_memory();
    if (!db) {
      outcome->failure = std::move(db.error());
      channel->close();
      // The open's own request, and anything queued, answer without a database.
      while (auto item = channel->pop()) item->request.run(nullptr);
    } else {
      Connection conn(std::move(*db), nullptr);
      // Declared after the connection: it ends, and lets go of its own,
      // before the writer's closes.
      std::optional<Checkpointer> checkpoints;
      if (path) {
        checkpoints.emplace(*path);
        conn.db().on_wal_commit(
            [&checkpoints, &conn](int frames) { checkpoints->committed(conn.db(), frames); });
      }
      for (;;) {
        // Rows that OTLP writes left lagging their parts are written again
        // once no request has come for a while.
        bool idle = false;
        auto item =
            lagging_rows_written() ? channel->pop_within(kIdleCatchUp, idle) : channel->pop();
        if (idle) {
          static_cast<void>(catch_up_rows(conn.db()));
          continue;
        }
        if (!item) break;
        if (item->grouped) {
          run_group(*channel, conn, std::move(item->request));
        } else {
          item->request.run(&conn);
        }
      }
    }
  }  // the database closes here, before the thread counts as ended
  unregister_thread();
}

// A reader: the requests of the shared read queue, one at a time, until the
// queue is closed and empty.
void serve_reads(std::shared_ptr<Channel> channel, std::shared_ptr<Connection> conn) {
  while (auto item = channel->pop()) item->request.run(conn.get());
  conn.reset();  // the database closes before the thread counts as ended
  unregister_thread();
}

}  // namespace

void Channel::push(Request request) {
  if (!target_) {
    enqueue(std::move(request), false);
    return;
  }
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (closed) {
    request.run(nullptr);
  } else {
    target_->enqueue(std::move(request), true);
  }
}

void Channel::push_front(Request request) {
  if (target_) {
    push(std::move(request));
    return;
  }
  enqueue(std::move(request), false, true);
}

void Channel::enqueue(Request request, bool grouped, bool front) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      if (front) {
        queue_.push_front(Queued{std::move(request), grouped});
      } else {
        queue_.push_back(Queued{std::move(request), grouped});
      }
      cv_.notify_one();
      return;
    }
  }
  request.run(nullptr);
}

std::optional<Queued> Channel::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  std::optional<Queued> out(std::move(queue_.front()));
  queue_.pop_front();
  return out;
}

std::optional<Queued> Channel::pop_within(std::chrono::milliseconds idle, bool& timed_out) {
  std::unique_lock lock(mu_);
  timed_out = !cv_.wait_for(lock, idle, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  std::optional<Queued> out(std::move(queue_.front()));
  queue_.pop_front();
  return out;
}

std::optional<Request> Channel::pop_grouped() {
  std::lock_guard lock(mu_);
  if (queue_.empty() || !queue_.front().grouped) return std::nullopt;
  std::optional<Request> out(std::move(queue_.front().request));
  queue_.pop_front();
  return out;
}

void Channel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Sender::Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

Sender::~Sender() { channel_->close(); }

void Sender::push(Request request) const { channel_->push(std::move(request)); }

void Sender::push_front(Request request) const { channel_->push_front(std::move(request)); }

void Connection::run_on_writer(std::move_only_function<void(sqlite::Database&)> work) {
  run_on_writer([work = std::move(work)](sqlite::Database& db,
                                         const std::function<void()>&) mutable { work(db); });
}

void Connection::run_on_writer(
    std::move_only_function<void(sqlite::Database&, const std::function<void()>& release)> work) {
  if (writer_ == nullptr) {
    work(db_, [] {});
    return;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  writer_->push(Request([work = std::move(work), done](Connection* writer) mutable {
    const std::function<void()> release = [done] {
      std::lock_guard lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    };
    if (writer != nullptr) work(writer->db(), release);
    release();
  }));
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->done; });
}

void Connection::hand_to_writer(std::move_only_function<void(sqlite::Database&)> work) const {
  if (writer_ == nullptr || handed_->exchange(true)) return;
  writer_->push(Request([work = std::move(work), handed = handed_](Connection* writer) mutable {
    if (writer != nullptr) work(writer->db());
    handed->store(false);
  }));
}

bool defer_to_group_end(sqlite::Database& db,
                        std::move_only_function<Status(bool committing)> work) {
  Group* g = t_group;
  if (g == nullptr || &g->db != &db || g->ended) return false;
  g->at_end.push_back(std::move(work));
  return true;
}

std::shared_ptr<const Sender> group_sender(std::shared_ptr<Channel> channel,
                                           std::shared_ptr<const Sender> sender) {
  return std::make_shared<const Sender>(
      std::make_shared<Channel>(std::move(channel), std::move(sender)));
}

Status run_grouped(sqlite::Database& db, std::size_t bytes,
                   std::move_only_function<Status()> unit) {
  Group* g = t_group;
  if (g == nullptr || &g->db != &db || g->ended) return db.write_transaction(unit);
  Status own;
  if (g->lost) {
    own = fail(*g->lost);
  } else {
    ++g->requests;
    g->bytes += bytes;
    own = run_in_savepoint(*g, unit);
  }
  Status rest = run_rest_of_group(*g);
  return own ? rest : own;
}

Status start_reader_threads(std::shared_ptr<Channel> channel, const std::string& path,
                            std::size_t count, int busy_timeout_ms,
                            std::shared_ptr<const Sender> writer) {
  std::vector<std::shared_ptr<Connection>> conns;
  for (std::size_t i = 0; i < count; ++i) {
    auto db = sqlite::Database::open_read_only(path, busy_timeout_ms);
    if (!db) return fail(std::move(db.error()));
    // A read-only connection meets its first trouble (a write-ahead log it
    // cannot share) at its first read.
    if (auto read = db->execute_batch("SELECT count(*) FROM sqlite_master"); !read) {
      return fail(std::move(read.error()));
    }
    conns.push_back(std::make_shared<Connection>(std::move(*db), writer));
  }
  for (auto& conn : conns) {
    register_thread(channel);
    try {
      std::thread(serve_reads, channel, std::move(conn)).detach();
    } catch (const std::system_error& e) {
      unregister_thread();
      // The threads started go on serving the queue.
      if (&conn == &conns.front()) {
        return fail(std::string("cannot start a reader thread: ") + e.what());
      }
      break;
    }
  }
  return {};
}

Status start_connection_thread(std::shared_ptr<Channel> channel, std::optional<std::string> path,
                               std::shared_ptr<OpenOutcome> outcome) {
  register_thread(channel);
  try {
    std::thread(serve, std::move(channel), std::move(path), std::move(outcome)).detach();
  } catch (const std::system_error& e) {
    unregister_thread();
    return fail(std::string("cannot start the connection thread: ") + e.what());
  }
  return {};
}

}  // namespace kf::store_detail

namespace kf {

void stop_store_threads(std::chrono::milliseconds limit) {
  {
    auto& r = store_detail::registry();
    std::lock_guard lock(r.mu);
    for (const auto& weak : r.channels) {
      if (auto channel = weak.lock()) channel->close();
    }
  }
  wait_for_store_threads(limit);
}

bool wait_for_store_threads(std::chrono::milliseconds limit) {
  auto& r = store_detail::registry();
  std::unique_lock lock(r.mu);
  return r.cv.wait_for(lock, limit, [&] { return r.running == 0; });
}

std::size_t running_store_threads() {
  auto& r = store_detail::registry();
  std::lock_guard lock(r.mu);
  return r.running;
}

}  // namespace kf
