// The trace store: audited traces and knowledge-base entries in one SQLite
// database (tables traces and kb_entries, each `id` TEXT PRIMARY KEY and
// `data` TEXT NOT NULL holding a record's compact JSON).
//
// A TraceStore is a handle on one connection thread, which owns the database
// connection and runs every statement, one request at a time in arrival
// order. Copies of a handle share that thread; the thread closes the
// connection and ends once the last handle (and every call still pending on
// it) is gone. Each operation returns a StoreCall (store/store_call.h): call
// `.wait()` on it from a plain thread, or `co_await async_wait(...)`
// (store/store_awaitable.h) from a coroutine. JSON is encoded before a
// request is sent and decoded after its answer, on the caller's side.
//
// Failures carry the operation's name as their outermost message
// ("all_stored", "save_trace", ...) over the database's message, or over
// "ConnectionClosed" when the connection thread has ended. Full reads never
// skip a row: one undecodable row fails the whole read.
//
// Thread-safety: handles and calls may be used from any thread; each call by
// one caller at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "core/model/report.h"
#include "core/model/stored_trace.h"
#include "core/model/trace.h"
#include "store/agent_stats.h"
#include "store/dashboard_stats.h"
#include "store/history.h"
#include "store/kb_entry.h"
#include "store/store_call.h"
#include "store/trace_summary.h"

namespace kf {

// The schema batch that every open runs (both tables, IF NOT EXISTS).
extern const std::string_view kStoreSchema;

class TraceStore {
 public:
  // --- connection -----------------------------------------------------------
  // Opens (creating when missing) the database file at `path` on a new
  // connection thread, switches it to write-ahead logging (kept in the file;
  // a file system that refuses it keeps the rollback journal) and creates the
  // schema, waiting for another connection's lock up to the busy timeout of
  // store/sqlite.h. Every write runs in its own BEGIN IMMEDIATE transaction.
  // Fails with "failed to open
  // sqlite at {path}" over the database's message, or "failed to initialise
  // sqlite schema" (also for an existing file that is not a database). No
  // folder is created.
  static StoreCall<TraceStore> open(std::string path);
  // A new, empty, private in-memory database; "failed to open in-memory
  // sqlite" when that fails.
  static StoreCall<TraceStore> open_in_memory();
  // Runs "SELECT 1"; succeeds while the thread lives and the database
  // answers. Adds no context of its own.
  StoreCall<void> health_check() const;
  // Runs the schema batch; any failure is "failed to initialise sqlite
  // schema". Both opens run it.
  StoreCall<void> init_schema() const;

  // --- rows -------------------------------------------------------------------
  // Upserts the trace under its trace_id with the current UTC time as
  // stored_at; an existing row keeps its position. "save_trace".
  StoreCall<void> save_trace(const Trace& trace, const std::optional<TraceReport>& report) const;
  // The same, taking the trace over instead of copying it (large batches).
  StoreCall<void> save_trace(Trace&& trace, const std::optional<TraceReport>& report) const;
  // Every stored trace, in row order. "all_stored", "deserialise StoredTrace".
  StoreCall<std::vector<StoredTrace>> all_stored() const;
  // The row of `id`, or none. "get_trace", "deserialise StoredTrace".
  StoreCall<std::optional<StoredTrace>> get_trace(std::string id) const;
  // Deletes the row of `id`; an unknown id changes nothing. "delete_trace".
  StoreCall<void> delete_trace(std::string id) const;
  // Upserts the entry under its kb_id, as given. "save_kb_entry".
  StoreCall<void> save_kb_entry(const KgpEntry& entry) const;
  // Every entry, in row order. "list_kb_entries", "deserialise KgpEntry".
  StoreCall<std::vector<KgpEntry>> list_kb_entries() const;
  // The entry of `id`, or none. "get_kb_entry", "deserialise KgpEntry".
  StoreCall<std::optional<KgpEntry>> get_kb_entry(std::string id) const;
  // "delete_kb_entry".
  StoreCall<void> delete_kb_entry(std::string id) const;

  // --- summaries and aggregates (read errors of all_stored unchanged) --------
  // One summary per stored trace, in row order.
  StoreCall<std::vector<TraceSummary>> list_traces() const;
  // One AgentStats per agent, lowest avg_tas first, ties by name.
  StoreCall<std::vector<AgentStats>> list_agents() const;
  // The dashboard aggregates; reads the table twice (the rows, then the
  // agent ranking).
  StoreCall<DashboardStats> dashboard_stats() const;

  // --- history of one agent (read errors unchanged) ----------------------------
  // Everything an audit asks about the agent's history, from one read of the
  // table: the baseline tokens, the step median, the tool sequences and the
  // anomaly baseline vectors (find the anomalies of a report with
  // find_anomalies in store/history.h).
  StoreCall<AgentHistory> audit_history(std::string agent) const;

 private:
  explicit TraceStore(std::shared_ptr<const store_detail::Sender> sender)
      : sender_(std::move(sender)) {}
  static StoreCall<TraceStore> open_on_thread(std::optional<std::string> path);
  // Reads every row in order as all_stored does, decoding each on the
  // connection and folding it into `acc` with `fold(acc, StoredTrace&&)`, so
  // a read holds one row at a time plus what the fold keeps. A statement
  // failure is "all_stored" over its cause; the first row that does not
  // decode ends it with "deserialise StoredTrace" over the reader's message.
  template <class T, class Fold>
  StoreCall<T> fold_stored(T acc, Fold fold) const;

  // Runs `work` on the connection; a failure, or a gone connection, becomes
  // `context` over the cause.
  template <class Raw, class Work>
  StoreCall<Raw> run(std::string context, Work work) const;

  std::shared_ptr<const store_detail::Sender> sender_;
};

// Closes the queue of every open store, lets each connection thread finish
// the requests already queued and close its database, and waits up to
// `limit` for the threads to end. Later requests to those stores fail with
// "ConnectionClosed". Call it before ending the process with std::exit (the
// audit gates); it also runs at normal exit once a store has been opened.
void stop_store_threads(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Waits up to `limit` for every connection thread to end, closing no queue
// (a thread ends once the last handle on its store is gone); true when none
// is left running.
bool wait_for_store_threads(std::chrono::milliseconds limit);

// The number of connection threads still running.
std::size_t running_store_threads();

}  // namespace kf
