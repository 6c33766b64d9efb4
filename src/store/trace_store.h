// The trace store: audited traces and knowledge-base entries in one SQLite
// database (tables traces and kb_entries, each `id` TEXT PRIMARY KEY and
// `data` TEXT NOT NULL holding a record's compact JSON). Beside each row,
// under its rowid, what the reads need of it, so that none decodes every
// row: a trace's TraceSummary (trace_summaries: its compact JSON;
// trace_figures: its fields packed) for listings and aggregates, its
// HistoryFacts (trace_history, indexed by agent) for an audit's history, an
// entry's match keys (kb_keys, indexed by agent) for the knowledge-base
// match and listing. And what the OTLP receiver keeps to merge the spans of
// one trace that arrive over several requests: otlp_span_parts (one text per
// trace id and span id, with `seq` its first arrival's order), otlp_traces
// (per trace: the next seq, the counts of its parts' marks, and whether its
// row lags its parts) and otlp_receipts (the names of the spool receipts
// whose spans are stored).
//
// A TraceStore is a handle on one writer thread, which owns the read-write
// connection and runs every write, one request at a time in arrival order,
// and, for a file opened with readers (StoreOptions), on reader threads with
// read-only connections of their own that share one queue and run every
// read: under write-ahead logging a read then never waits behind a write
// that waits for another process's lock. Without readers the writer runs the
// reads too. Copies of a handle share the threads; they close their
// connections and end once the last handle (and every call still pending on
// it) is gone. Each operation returns a StoreCall (store/store_call.h): call
// `.wait()` on it from a plain thread, or `co_await async_wait(...)`
// (store/store_awaitable.h) from a coroutine, or send its request with
// `StoreCall::send` from any thread and take the answer where it comes. A
// record's JSON is encoded before a request is sent and decoded after its
// answer, on the caller's side; full reads decode on the connection, one row at a time, and the
// listings' and the dashboard's replies are written there, straight from
// the rows kept beside the stored ones; each connection keeps its last
// listing, dashboard and knowledge-base listing while the database is
// unchanged (store/connection.h).
//
// Failures carry the operation's name as their outermost message
// ("all_stored", "save_trace", ...) over the database's message, or over
// "ConnectionClosed" when the connection thread has ended. Full reads never
// skip a row: one undecodable row fails the whole read, with "deserialise
// {record}" over the reader's message and no operation's name, of the kind
// ErrorKind::Corruption.
//
// A read that waits for another connection's lock past the readers' busy
// timeout fails with an error of the kind ErrorKind::Busy.
//
// Rows kept beside: every write of a row writes them in the row's own
// transaction; triggers drop them whenever any program (an earlier version
// included) inserts, changes or deletes the row, and the rows left without
// them get them at open and at the next read that needs them (a reader hands
// that write to the writer). The reads use them only while they cover every
// row, and otherwise decode the rows that lack them (history) or every row
// (listings, the knowledge base), failing as full reads do.
//
// Thread-safety: handles and calls may be used from any thread; each call by
// one caller at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/metrics/similarity.h"
#include "core/model/report.h"
#include "core/model/stored_trace.h"
#include "core/model/trace.h"
#include "ingest/otlp_stored_trace.h"
#include "platform/error.h"
#include "store/agent_stats.h"
#include "store/dashboard_stats.h"
#include "store/history.h"
#include "store/kb_entry.h"
#include "store/row_facts.h"
#include "store/store_call.h"
#include "store/trace_summary.h"

namespace kf {

// The schema batch that every open runs (both tables, IF NOT EXISTS).
extern const std::string_view kStoreSchema;
// The history facts' table, index and triggers, added when missing.
extern const std::string_view kTraceHistorySchema;
// The knowledge-base match keys' table, index and triggers, added when
// missing.
extern const std::string_view kKbKeysSchema;
// The OTLP tables' batch, which every open runs after kStoreSchema.
extern const std::string_view kSpanPartsSchema;
// The summary table and the triggers on traces that keep it in step, which
// every open adds when missing (after kSpanPartsSchema) before it gives the
// rows without a summary theirs.
extern const std::string_view kTraceSummariesSchema;

// The trace that the stored parts of one trace id give (one per span id, in
// seq order), with `source` the text the latest write of the trace gave
// (SpanTraceWrite). The store calls it on its writer thread to write the
// row of a trace whose parts came in several writes, and to tell the writes
// of such a trace of it.
using SpanTraceAssembly = std::function<Result<Trace>(
    const std::string& trace_id, std::vector<SpanPartText> parts, const std::string& source)>;

// The assembly is ingest's assemble_stored_otlp_trace
// (ingest/otlp_stored_trace.h). This replaces it for every store of the
// process from then on, so that a test can watch what the store asks of it;
// an empty one gives ingest's back.
void set_span_trace_assembly(SpanTraceAssembly assembly);

// One trace of one OTLP request (save_span_traces).
struct SpanTraceWrite {
  std::string trace_id;
  // This request's parts of the trace, in request order: their texts, or
  // their stored (packed) form, with parts_packed set.
  std::vector<SpanPartText> parts;
  bool parts_packed = false;
  // The row to store when the store holds no part of trace_id yet: the
  // compact text of a StoredTrace, written by the caller (off the connection
  // thread).
  std::string row_if_first;
  // Its facts, when the caller prepared them with it (prepare_stored_row);
  // none leaves them to the next read.
  std::optional<RowFacts> facts_if_first;
  // No row is given: a first write stores the parts and leaves the row
  // lagging them, to be written from them (with `source`) as any lagging
  // row is, once, at the rowid reserved for it now (its place in the row
  // order). For a trace whose root has not come yet: the rest of it is
  // still on its way, and a row written now would be written again.
  bool row_waits = false;
  // What the assembly gets as `source` when the row is made from the parts.
  std::string source;
  // Told, on the connection thread at the end of the group commit, when
  // parts of trace_id were stored before this write: the trace that all
  // parts stored by then assemble into, or null when every part is plain
  // and one keeps its step (the trace is then not degraded and has no
  // issue, and is not assembled for the telling). Not called for a first
  // row.
  std::function<void(const Trace*)> told;
};

// Replaces the texts of `write`'s parts with the form the store keeps them
// in (compressed), unless that was done; the connection thread does it for
// a write whose caller did not.
void pack_span_parts(SpanTraceWrite& write);

// `part` with its text in the form the store keeps it in, the part itself
// left as it is (a receipt's writer may be reading it meanwhile): how a
// caller packs its parts off the connection thread.
SpanPartText packed_span_part(const SpanPartText& part);

// A reply text shared by whoever holds it (the store's kept replies and the
// replies sending them), never changed.
using SharedText = std::shared_ptr<const std::string>;

// How a file store is opened.
struct StoreOptions {
  // Reader threads, each with a read-only connection, for the reads; 0 runs
  // them on the writer (a command's store, which reads and writes in turn).
  std::size_t readers = 0;
  // How long a reader waits for another connection's lock before its read
  // fails (ErrorKind::Busy).
  int read_busy_timeout_ms = 5000;
};

class TraceStore {
 public:
  // --- connection -----------------------------------------------------------
  // Opens (creating when missing) the database file at `path` on a new
  // writer thread, switches it to write-ahead logging (kept in the file;
  // a file system that refuses it keeps the rollback journal) and creates the
  // schema, waiting for another connection's lock up to the busy timeout of
  // store/sqlite.h; then starts the readers of `options` (a file they cannot
  // read beside the writer is read through the writer). Every write runs in
  // its own BEGIN IMMEDIATE transaction, except that save_span_traces
  // requests queued back to back share one. Fails with "failed to open
  // sqlite at {path}" over the database's message, or "failed to initialise
  // sqlite schema" (also for an existing file that is not a database). No
  // folder is created.
  static StoreCall<TraceStore> open(std::string path, StoreOptions options = {});
  // A new, empty, private in-memory database; "failed to open in-memory
  // sqlite" when that fails.
  static StoreCall<TraceStore> open_in_memory();
  // Reads the schema on a reading connection (the writer without readers),
  // queued ahead of the requests waiting there; succeeds while the database
  // can be read. Adds no context of its own.
  StoreCall<void> health_check() const;
  // Runs the schema batches (kStoreSchema, then kSpanPartsSchema); any
  // failure is "failed to initialise sqlite schema". Both opens run it. Then
  // adds kTraceSummariesSchema, kTraceHistorySchema and kKbKeysSchema, and
  // what the rows lack of them, in one write transaction each, when the
  // tables have their columns; a store that cannot take them (a read-only
  // file) opens all the same, and its reads decode the rows.
  StoreCall<void> init_schema() const;

  // --- rows -------------------------------------------------------------------
  // Upserts the trace under its trace_id with the current UTC time as
  // stored_at, and its facts beside it; an existing row keeps its position.
  // "save_trace".
  StoreCall<void> save_trace(const Trace& trace, const std::optional<TraceReport>& report) const;
  // The same, taking the trace over instead of copying it (large batches).
  StoreCall<void> save_trace(Trace&& trace, const std::optional<TraceReport>& report) const;
  // Every stored trace, in row order. "all_stored", "deserialise StoredTrace".
  StoreCall<std::vector<StoredTrace>> all_stored() const;
  // The row of `id`, or none. "get_trace", "deserialise StoredTrace".
  StoreCall<std::optional<StoredTrace>> get_trace(std::string id) const;
  // Its compact JSON as the row decodes, or none; the same failures. A row
  // that lagged its parts is answered as the read wrote it, without reading
  // or decoding it again.
  StoreCall<std::optional<std::string>> get_trace_json(std::string id) const;
  // Deletes the row of `id` and its span parts, in one transaction; an
  // unknown id changes nothing. "delete_trace".
  StoreCall<void> delete_trace(std::string id) const;
  // Upserts the entry under its kb_id, as given. "save_kb_entry".
  StoreCall<void> save_kb_entry(const KgpEntry& entry) const;
  // Every entry, in row order. "list_kb_entries", "deserialise KgpEntry".
  StoreCall<std::vector<KgpEntry>> list_kb_entries() const;
  // Their compact JSON array, written on the connection from the stored
  // texts, and kept as list_traces_json keeps its text. The same failures.
  StoreCall<SharedText> list_kb_entries_json() const;
  // The entries of `slice`, written as list_kb_entries_json writes them, and
  // the number of entries, from one read. The same failures.
  StoreCall<KbPage> list_kb_page_json(KbSlice slice) const;
  // The match best_kb_match (store/kb_match.h) finds for the audited trace
  // (its trace_id, agent_name and kb_task_hint `query`) over every entry,
  // reading only the agent's entries' keys and the matched entry's text;
  // `similarity` runs on the connection. The failures of list_kb_entries.
  StoreCall<std::optional<KbMatch>> best_kb_match(std::string trace_id, std::string agent,
                                                  std::string query, SimilarityFn similarity) const;
  // The entry of `id`, or none. "get_kb_entry", "deserialise KgpEntry".
  StoreCall<std::optional<KgpEntry>> get_kb_entry(std::string id) const;
  // "delete_kb_entry".
  StoreCall<void> delete_kb_entry(std::string id) const;

  // --- OTLP span parts ----------------------------------------------------------
  // Stores one OTLP request: for each write in turn its parts are upserted
  // under (trace_id, span_id) (a new span id takes the seq after the trace's
  // largest, a repeated one replaces its data and keeps its seq); a trace
  // the store holds no part of gets row_if_first as its row, any other is
  // marked as lagging its parts (otlp_traces), so that no write rewrites a
  // trace's whole row. Then `receipt_name`, when not empty, joins the
  // receipts. All of it is stored or none. Requests of this kind waiting
  // back to back in the queue share one transaction (group commit,
  // store/connection.h): each runs in a savepoint of its own and fails
  // alone, and each caller is answered once the shared COMMIT is done (a
  // failed COMMIT, or a failure after which SQLite rolled the whole
  // transaction back, fails them all).
  // A lagging row is written again from its parts (the assembly, with the
  // latest write's source and time as stored_at), with its summary and
  // history rows, before any read of traces runs (a reader hands that to
  // the writer and waits), and by the writer once no request has come for
  // a while; delete_trace and save_trace of the id end its lag.
  // "save_span_traces" over the cause (the database's message, an
  // assembly's failure at the group's end).
  StoreCall<void> save_span_traces(std::string receipt_name,
                                   std::vector<SpanTraceWrite> writes) const;
  // The stored receipt names, sorted by byte value (ready for
  // std::ranges::binary_search). "stored_receipts".
  StoreCall<std::vector<std::string>> stored_receipts() const;

  // --- summaries and aggregates (read errors of all_stored unchanged) --------
  // Each reads the summary rows once (or decodes the rows, see above).
  // One summary per stored trace, in row order.
  StoreCall<std::vector<TraceSummary>> list_traces() const;
  // The compact JSON array of list_traces, written on the connection as the
  // rows are read. The connection keeps the last one and answers it again,
  // shared, while the database is unchanged (no commit of another
  // connection, no row changed by this one).
  StoreCall<SharedText> list_traces_json() const;
  // One AgentStats per agent, lowest avg_tas first, ties by name.
  StoreCall<std::vector<AgentStats>> list_agents() const;
  // The dashboard aggregates, the agent ranking with them.
  StoreCall<DashboardStats> dashboard_stats() const;
  // Their compact JSON, written on the connection from one pass over the
  // summary rows (the trend points as the rows keep them), and kept as
  // list_traces_json keeps its text.
  StoreCall<SharedText> dashboard_json() const;

  // --- history of one agent (read errors unchanged) ----------------------------
  // Everything an audit asks about the agent's history, as AgentHistoryFold
  // gives it over every row in row order, from the agent's rows alone: the
  // baseline tokens, the step median, the tool sequences and the anomaly
  // baseline vectors (find the anomalies of a report with find_anomalies in
  // store/history.h). "all_stored", "deserialise StoredTrace".
  StoreCall<AgentHistory> audit_history(std::string agent) const;

 private:
  TraceStore(std::shared_ptr<const store_detail::Sender> sender,
             std::shared_ptr<const store_detail::Sender> grouped,
             std::shared_ptr<const store_detail::Sender> reader)
      : sender_(std::move(sender)), grouped_(std::move(grouped)), reader_(std::move(reader)) {}
  static StoreCall<TraceStore> open_on_thread(std::optional<std::string> path,
                                              StoreOptions options);
  // Reads every row in order as all_stored does, decoding each on the
  // connection and folding it into `acc` with `fold(acc, StoredTrace&&)`, so
  // a read holds one row at a time plus what the fold keeps. A statement
  // failure is "all_stored" over its cause; the first row that does not
  // decode ends it with "deserialise StoredTrace" over the reader's message.
  template <class T, class Fold>
  StoreCall<T> fold_stored(T acc, Fold fold) const;
  // The same over each row's summary into a new T, `fold(T&, const
  // TraceSummary&)`, read from trace_summaries while it covers every row;
  // answers `finish(T&&)`, run on the connection too.
  template <class T, class Fold, class Finish>
  auto fold_summaries(Fold fold, Finish finish) const
      -> StoreCall<std::invoke_result_t<Finish, T&&>>;

  // The record `R` of the row that `sql` (one bound id) finds, decoded on
  // the caller's side: none when no row has that id; a statement failure is
  // `context` over its cause, a row that does not decode "deserialise
  // {record}" over the reader's message.
  template <class R>
  StoreCall<std::optional<R>> get_one(std::string context, std::string_view sql, std::string id,
                                      std::string_view record) const;

  // Runs `work(Connection&)` on the writer; a failure, or a gone
  // connection, becomes `context` over the cause, but for a row that does
  // not decode (ErrorKind::Corruption), which names its record already.
  template <class Raw, class Work>
  StoreCall<Raw> run(std::string context, Work work) const;
  // The same on a reading connection.
  template <class Raw, class Work>
  StoreCall<Raw> read(std::string context, Work work) const;
  // The same, sent through `sender` (ahead of the waiting requests when
  // `urgent`).
  template <class Raw, class Work>
  static StoreCall<Raw> run_on(std::shared_ptr<const store_detail::Sender> sender,
                               std::string context, Work work, bool urgent = false);

  std::shared_ptr<const store_detail::Sender> sender_;
  // The same queue, for the requests that may share a group commit.
  std::shared_ptr<const store_detail::Sender> grouped_;
  // The readers' queue; the writer's own without readers.
  std::shared_ptr<const store_detail::Sender> reader_;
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
