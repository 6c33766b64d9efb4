/*
 * Turns each TraceStore call into a request for a connection thread that holds the SQLite
 * database, and gives back a StoreCall that answers once the work has run. Writes and the schema
 * setup go through sender_, span writes through grouped_, where requests share a transaction, and
 * reads through reader_, which is the writer's own sender until reader threads have started.
 * Opening has a fixed order: the thread, its first answer, the schema and migrations, then the
 * readers. Reads of traces bring lagging rows up to date first, then decode the rows, fold their
 * summaries or return a reply the connection keeps.
 */
#include "store/trace_store.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "store/connection.h"
#include "store/history_rows.h"
#include "store/kb_rows.h"
#include "store/span_rows.h"
#include "store/sqlite.h"
#include "store/stored_rows.h"
#include "store/summary_rows.h"

namespace kf {

// Nine lines, each ended by a newline, the first one empty: 215 characters.
const std::string_view kStoreSchema =
    "\n"
    "    CREATE TABLE IF NOT EXISTS traces (\n"
    "        id   TEXT PRIMARY KEY,\n"
    "        data TEXT NOT NULL\n"
    "    );\n"
    "    CREATE TABLE IF NOT EXISTS kb_entries (\n"
    "        id   TEXT PRIMARY KEY,\n"
    "        data TEXT NOT NULL\n"
    "    );\n";

namespace {

using store_detail::Connection;

// get_one compares its statement with this text to decide whether traces need catching up, so
// reading a trace through a differently worded statement would skip that step.
constexpr std::string_view kGetTrace = "SELECT data FROM traces WHERE id = ?1";
// The delete trigger of kTraceSummariesSchema drops the row's summary and figures, which is why
// delete_trace names neither table.
constexpr std::string_view kDeleteTrace = "DELETE FROM traces WHERE id = ?1";
// There is no ORDER BY, so callers must not rely on the order of the entries.
constexpr std::string_view kListKbEntries = "SELECT data FROM kb_entries";
constexpr std::string_view kGetKbEntry = "SELECT data FROM kb_entries WHERE id = ?1";
constexpr std::string_view kDeleteKbEntry = "DELETE FROM kb_entries WHERE id = ?1";
// A statement that reads the database file, so that it fails while the file
// cannot be read (locked exclusively past the busy timeout, not a database).
constexpr std::string_view kHealthRead = "SELECT count(*) FROM sqlite_master";

// The work of a read that answers the reply `kind` a connection keeps
// (Connection::kept_or_read), written by `write(Connection&)` when it is not
// kept; with `rows_first`, the rows kept beside the stored ones are brought
// up to date before.
template <class Write>
auto kept_reply(store_detail::KeptKind kind, Write write, bool rows_first = false) {
  return [kind, write, rows_first](Connection& conn) {
    // This stands outside the function given to kept_or_read so that it runs even when a kept
    // reply exists; inside, a kept reply would be returned without a look at the rows that lag
    // behind.
    if (rows_first) store_detail::bring_rows_up_to_date(conn);
    // The database argument goes unused because the writers take the whole Connection: they ask
    // whether it is writable and may hand work to the writer.
    return conn.kept_or_read(kind, [&](sqlite::Database&) { return write(conn); });
  };
}

// The two folds of one DashboardStats read.
struct DashboardStatsFolds {
  // Finished first, since its rankings are an argument of the dashboard fold's finish.
  AgentRankingFold agents;
  DashboardFold dashboard;
};

}  // namespace

// For work that changes the database, and so needs the writer's connection.
template <class Raw, class Work>
StoreCall<Raw> TraceStore::run(std::string context, Work work) const {
  return run_on<Raw>(sender_, std::move(context), std::move(work));
}

// The connection behind reader_ may be a read-only one or the writer's (in memory, no readers
// asked for, or readers that did not start), so work given here has to cope with both, as
// summarised_row_count does by asking conn.writable().
template <class Raw, class Work>
StoreCall<Raw> TraceStore::read(std::string context, Work work) const {
  return run_on<Raw>(reader_, std::move(context), std::move(work));
}

template <class Raw, class Work>
StoreCall<Raw> TraceStore::run_on(std::shared_ptr<const store_detail::Sender> sender,
                                  std::string context, Work work, bool urgent) {
  // The request has two stages: the outer closure does the database work on the connection's
  // thread, and the closure it returns carries the finished result and makes a ready StoreCall of
  // it when called.
  return StoreCall<Raw>::request(
      std::move(sender),
      [context = std::move(context), work = std::move(work)](Connection* conn) mutable ->
      typename StoreCall<Raw>::Next {
        // A null connection means there is no database to work on; the work is then skipped and
        // the call fails with ConnectionClosed.
        Result<Raw> r = conn != nullptr ? work(*conn) : Result<Raw>(fail("ConnectionClosed"));
        // A row that does not decode names its record and keeps that alone.
        if (!r && !context.empty() && r.error().kind() != ErrorKind::Corruption) {
          // Moves the context out, as fold_stored does with its accumulator, so the closure is
          // good for a single run.
          r.error().wrap(std::move(context));
        }
        return [r = std::move(r)]() mutable { return StoreCall<Raw>::ready(std::move(r)); };
      },
      urgent);
}

template <class T, class Fold>
StoreCall<T> TraceStore::fold_stored(T acc, Fold fold) const {
  // Decodes each stored trace in full, which costs far more than fold_summaries; it is for results
  // that need the whole row.
  return read<T>("all_stored",
                 [acc = std::move(acc), fold = std::move(fold)](Connection& conn) mutable {
                   store_detail::bring_rows_up_to_date(conn);
                   return store_detail::fold_stored_rows(conn.db(), std::move(acc), fold);
                 });
}

// `T` gathers the rows and `finish` turns it into the answer, as list_agents goes from an
// AgentRankingFold to a vector of AgentStats. When a scan of the summaries breaks off midway,
// fold_summary_rows starts again from the first row with a fresh `T`, so `fold` must keep its
// state in `T` alone: a counter captured in the closure would count the rows before the break
// twice.
template <class T, class Fold, class Finish>
auto TraceStore::fold_summaries(Fold fold, Finish finish) const
    -> StoreCall<std::invoke_result_t<Finish, T&&>> {
  using Out = std::invoke_result_t<Finish, T&&>;
  return read<Out>("all_stored",
                   [fold = std::move(fold),
                    finish = std::move(finish)](Connection& conn) mutable -> Result<Out> {
                     store_detail::bring_rows_up_to_date(conn);
                     auto folded = store_detail::fold_summary_rows<T>(conn, fold);
                     if (!folded) return fail(std::move(folded.error()));
                     return finish(std::move(*folded));
                   });
}

// --- connection ------------------------------------------------------------

StoreCall<TraceStore> TraceStore::open_on_thread(std::optional<std::string> path,
                                                 StoreOptions options) {
  // Built before `path` is moved into the closures below. It heads both kinds of failure, a thread
  // that does not start and a database that does not open: for the path "a.db" it reads "failed to
  // open sqlite at a.db".
  std::string context =
      path ? "failed to open sqlite at " + *path : std::string("failed to open in-memory sqlite");
  auto channel = std::make_shared<store_detail::Channel>();
  // Shared between the thread, which records why the open failed, and the first request, which
  // reports it.
  auto outcome = std::make_shared<store_detail::OpenOutcome>();
  if (auto s = store_detail::start_connection_thread(channel, path, outcome); !s) {
    return StoreCall<TraceStore>::ready(fail(Error::with_cause(context, std::move(s.error()))));
  }
  // Made from a copy of the channel pointer before the next line moves that pointer away; in the
  // other order this sender would hold a null channel.
  auto sender = std::make_shared<const store_detail::Sender>(channel);
  auto grouped = store_detail::group_sender(std::move(channel), sender);

  // The first request answers how the open went: the thread opens the
  // database before it serves any request, and on failure answers this one
  // without a database.
  auto opened = StoreCall<void>::request(
      sender,
      [outcome, context = std::move(context)](Connection* conn) mutable -> StoreCall<void>::Next {
        Status s;
        if (conn == nullptr) {
          // Without a recorded failure the thread ended for some other reason, and the cause is
          // given as ConnectionClosed.
          Error cause = outcome->failure ? std::move(*outcome->failure) : Error("ConnectionClosed");
          s = fail(Error::with_cause(std::move(context), std::move(cause)));
        }
        return [s = std::move(s)]() mutable { return StoreCall<void>::ready(std::move(s)); };
      });
  return std::move(opened).then([sender, grouped, path = std::move(path),
                                 options](Status s) mutable -> StoreCall<TraceStore> {
    if (!s) return StoreCall<TraceStore>::ready(fail(std::move(s.error())));
    // The writer's sender is also given as the reading one, so the store can serve reads before,
    // or without, reader threads.
    TraceStore store(sender, std::move(grouped), sender);
    return store.init_schema().then(
        [store, path = std::move(path), options](Status schema) mutable -> Result<TraceStore> {
          if (!schema) return fail(std::move(schema.error()));
          // Readers once the writer has the file in its journal mode; a file
          // they cannot read beside it is read through the writer.
          if (path && options.readers > 0) {
            // An in-memory store has no path and skips this: separate SQLite connections to memory
            // each get a database of their own, so readers would see an empty one.
            auto read_channel = std::make_shared<store_detail::Channel>();
            if (store_detail::start_reader_threads(read_channel, *path, options.readers,
                                                   options.read_busy_timeout_ms, store.sender_)) {
              // Set only when the threads have started; otherwise reader_ stays the writer's
              // sender and the open still succeeds.
              store.reader_ = std::make_shared<const store_detail::Sender>(std::move(read_channel));
            }
          }
          return std::move(store);
        });
  });
}

StoreCall<TraceStore> TraceStore::open(std::string path, StoreOptions options) {
  return open_on_thread(std::move(path), options);
}

// Default options will do, since without a path open_on_thread consults none of them.
StoreCall<TraceStore> TraceStore::open_in_memory() { return open_on_thread(std::nullopt, {}); }

StoreCall<void> TraceStore::init_schema() const {
  return run<void>("failed to initialise sqlite schema", [](Connection& conn) -> Status {
    sqlite::Database& db = conn.db();
    // Write-ahead logging first, for files: readers then never wait for the
    // writer nor the writer for readers, so audits sharing one store only
    // queue behind each other's short commits. A file system that refuses
    // it keeps the rollback journal; a file that is not a database fails in
    // the schema batch below, which names the failure.
    if (!db.in_memory()) static_cast<void>(db.use_wal());
    // The grouped writes run each request in a savepoint, whose journal of
    // the pages it changes is a temporary file unless it is kept in memory:
    // in one block (store/sqlite.h), or else in SQLite's memory journal. On
    // disk it was most of what the store wrote.
    if (!sqlite::statement_journals_in_one_block()) {
      // Unlike a refused WAL mode, a failure here or in the two schema batches below fails the
      // open.
      if (auto s = db.execute_batch("PRAGMA temp_store=MEMORY"); !s) return s;
    }
    // The tables come before the migrations that build on them: the summary triggers are declared
    // on traces, and migrate_trace_summaries does nothing when its statement on that table cannot
    // be prepared.
    if (auto s = db.execute_batch(kStoreSchema); !s) return s;
    if (auto s = db.execute_batch(kSpanPartsSchema); !s) return s;
    store_detail::migrate_span_parts(db);
    store_detail::migrate_trace_summaries(db);
    store_detail::migrate_trace_history(db);
    // Fills missing summaries while the writer is the sole connection of this store, after the
    // migration that creates or clears their tables. With 10 traces and 7 summaries the counts
    // differ, the missing 3 are written, and the counts are compared again. The result is ignored
    // because reads decode the rows when the tables do not cover them.
    static_cast<void>(store_detail::summarised_row_count(conn));
    store_detail::migrate_kb_keys(db);
    return {};
  });
}

StoreCall<void> TraceStore::health_check() const {
  // Calls run_on directly for two things `read` does not offer: the empty context leaves the
  // failure's own words unwrapped, and the last argument marks the request as urgent.
  return run_on<void>(
      reader_, "",
      [](Connection& conn) -> Status {
        auto stmt = conn.db().prepare(kHealthRead);
        if (!stmt) return fail(stmt.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        // A count gives one row even for an empty database, so getting none counts as a failure.
        if (!*row) return fail("the health read gave no row");
        static_cast<void>(stmt->column_int64(0));
        return {};
      },
      true);
}

// --- rows ------------------------------------------------------------------

StoreCall<void> TraceStore::save_trace(const Trace& trace,
                                       const std::optional<TraceReport>& report) const {
  // The explicit copy is an rvalue and picks the overload below; passing `trace` itself would call
  // this same function without end.
  return save_trace(Trace(trace), report);
}

StoreCall<void> TraceStore::save_trace(Trace&& trace,
                                       const std::optional<TraceReport>& report) const {
  // The row is stamped and turned into text on the caller's side, before the request is queued, so
  // the writer's thread has only the database work left. The stored time is therefore that of the
  // call, not of the commit.
  const StoredTrace row{store_detail::now_rfc3339(), std::move(trace), report};
  PreparedRow prepared = prepare_stored_row(row);
  return run<void>(
      "save_trace", [key = row.trace.trace_id, prepared = std::move(prepared)](Connection& conn) {
        sqlite::Database& db = conn.db();
        return db.write_transaction([&]() -> Status {
          // The row must be written before its facts: the triggers on traces delete the summary of
          // an inserted or updated row, so a summary saved first would be dropped again. The facts
          // also need the rowid this returns.
          auto rowid = store_detail::upsert_trace_row(db, key, prepared.text);
          if (!rowid) return fail(std::move(rowid.error()));
          if (prepared.facts) {
            // A failure is ignored because the row is complete without its facts; a later read
            // fills them or decodes the row.
            static_cast<void>(store_detail::save_row_facts(db, *rowid, key, *prepared.facts));
          }
          // The row given here is the trace's now, whatever its parts were.
          static_cast<void>(sqlite::execute_bound(db, store_detail::kRowCaughtUp, {key}));
          return {};
        });
      });
}

StoreCall<std::vector<StoredTrace>> TraceStore::all_stored() const {
  return fold_stored(
      std::vector<StoredTrace>(),
      [](std::vector<StoredTrace>& rows, StoredTrace&& row) { rows.push_back(std::move(row)); });
}

template <class R>
StoreCall<std::optional<R>> TraceStore::get_one(std::string context, std::string_view sql,
                                                std::string id, std::string_view record) const {
  // `sql` is captured as a view and must outlive the call, which the constants at the top of this
  // namespace do. The connection only fetches the text; decoding waits for the `then` step.
  return read<std::optional<std::string>>(std::move(context),
                                          [sql, id = std::move(id)](Connection& conn) {
                                            if (sql == kGetTrace) {
                                              store_detail::bring_rows_up_to_date(conn);
                                            }
                                            return sqlite::first_text(conn.db(), sql, id);
                                          })
      .then([record = std::string(record)](Result<std::optional<std::string>> text) {
        return store_detail::decode_one<R>(std::move(text), record);
      });
}

StoreCall<std::optional<StoredTrace>> TraceStore::get_trace(std::string id) const {
  return get_one<StoredTrace>("get_trace", kGetTrace, std::move(id), "StoredTrace");
}

// Gives the trace as JSON without decoding when this very read has just written the row's text,
// and otherwise by decoding the stored text and writing it anew. An id that is not stored gives an
// empty optional, not a failure.
StoreCall<std::optional<std::string>> TraceStore::get_trace_json(std::string id) const {
  // The stored text, and whether it is the reply already: the text that the
  // catch-up of this read wrote reads back as the row it was written from.
  struct Read {
    std::optional<std::string> text;
    bool written = false;
  };
  return read<Read>("get_trace",
                    [id = std::move(id)](Connection& conn) -> Result<Read> {
                      // Names the id whose text the catch-up should hand over if it rewrites that
                      // row; the query below is then not needed.
                      store_detail::CaughtUpText caught{id};
                      store_detail::bring_rows_up_to_date(conn, &caught);
                      if (caught.text) return Read{std::move(caught.text), true};
                      auto text = sqlite::first_text(conn.db(), kGetTrace, id);
                      if (!text) return fail(std::move(text.error()));
                      return Read{std::move(*text), false};
                    })
      .then([](Result<Read> read) -> Result<std::optional<std::string>> {
        if (!read) return fail(std::move(read.error()));
        if (read->written) return std::move(read->text);
        // The text in the table may come from another program or an earlier version, so it is
        // decoded first: a row that does not decode fails here rather than being passed on as a
        // reply.
        auto row = store_detail::decode_one<StoredTrace>(std::move(read->text), "StoredTrace");
        if (!row) return fail(std::move(row.error()));
        if (!*row) return std::optional<std::string>();
        std::string out;
        (*row)->write_json(out);
        return std::optional<std::string>(std::move(out));
      });
}

StoreCall<void> TraceStore::delete_trace(std::string id) const {
  return run<void>("delete_trace", [id = std::move(id)](Connection& conn) {
    sqlite::Database& db = conn.db();
    // One transaction for the three deletes, so that a failure cannot leave span parts behind for
    // a trace whose row is gone. An id that matches nothing is no error to SQLite.
    return db.write_transaction([&]() -> Status {
      if (auto s = sqlite::execute_bound(db, kDeleteTrace, {id}); !s) return s;
      if (auto s = sqlite::execute_bound(db, store_detail::kDeleteSpanParts, {id}); !s) return s;
      return sqlite::execute_bound(db, store_detail::kDeleteSpanTrace, {id});
    });
  });
}

// --- OTLP span parts ------------------------------------------------------------

StoreCall<void> TraceStore::save_span_traces(std::string receipt_name,
                                             std::vector<SpanTraceWrite> writes) const {
  // Counted before the texts are moved into the request, as the size run_grouped is given. A
  // receipt of 2 bytes and one write with a 4-byte trace id, a 100-byte row, a 6-byte source and
  // one part of 8 + 50 bytes make 170.
  std::size_t bytes = receipt_name.size();
  for (const auto& w : writes) {
    bytes += w.trace_id.size() + w.row_if_first.size() + w.source.size();
    for (const auto& p : w.parts) bytes += p.span_id.size() + p.data.size();
  }
  // As run_on, except that the request's texts go back with the answer, to
  // be let go on the caller's side rather than on the writer.
  return StoreCall<void>::request(
      grouped_,
      [receipt = std::move(receipt_name), writes = std::move(writes),
       bytes](Connection* conn) mutable -> StoreCall<void>::Next {
        // Starts as the failure for a missing connection and is replaced when there is one.
        Status r = fail("ConnectionClosed");
        if (conn != nullptr) {
          sqlite::Database& db = conn->db();
          // Each request has its own savepoint in the shared transaction, so a failing one can be
          // undone without losing its neighbours' writes.
          r = store_detail::run_grouped(db, bytes, [&]() -> Status {
            return store_detail::write_span_request(db, writes, receipt);
          });
        }
        if (!r) r.error().wrap("save_span_traces");
        return [r = std::move(r), spent = std::move(writes)]() mutable {
          return StoreCall<void>::ready(std::move(r));
        };
      },
      false);
}

StoreCall<std::vector<std::string>> TraceStore::stored_receipts() const {
  return read<std::vector<std::string>>("stored_receipts", [](Connection& conn) {
    return sqlite::all_texts(conn.db(), store_detail::kStoredReceipts);
  });
}

// --- knowledge base ----------------------------------------------------------------

StoreCall<void> TraceStore::save_kb_entry(const KgpEntry& entry) const {
  std::string data;
  // A running count of the non-finite numbers written so far, taken just before the entry is
  // written so that the comparison below covers this entry alone.
  const auto non_finite = json::non_finite_written();
  entry.write_json(data);
  // True when the text holds the entry faithfully: a count of 3 before and 3 after means no number
  // was lost, while one NaN makes it 4 and `exact` false, as does text that is not valid UTF-8.
  const bool exact = json::non_finite_written() == non_finite && text::is_valid_utf8(data);
  return run<void>("save_kb_entry", [entry, data = std::move(data), exact](Connection& conn) {
    sqlite::Database& db = conn.db();
    return db.write_transaction([&] { return store_detail::save_kb_row(db, entry, data, exact); });
  });
}

StoreCall<std::vector<KgpEntry>> TraceStore::list_kb_entries() const {
  return read<std::vector<std::string>>(
             "list_kb_entries",
             [](Connection& conn) { return sqlite::all_texts(conn.db(), kListKbEntries); })
      .then([](Result<std::vector<std::string>> texts) -> Result<std::vector<KgpEntry>> {
        if (!texts) return fail(std::move(texts.error()));
        return store_detail::decode_all<KgpEntry>(std::move(*texts), "KgpEntry");
      });
}

StoreCall<SharedText> TraceStore::list_kb_entries_json() const {
  // `rows_first` stays false, since the catch-up concerns traces and this listing reads
  // knowledge-base entries.
  return read<SharedText>(
      "list_kb_entries", kept_reply(store_detail::KeptKind::KbListing, store_detail::kb_list_json));
}

StoreCall<KbPage> TraceStore::list_kb_page_json(KbSlice slice) const {
  // Read anew for each call: kept replies are told apart by kind alone, and a page depends on its
  // slice.
  return read<KbPage>("list_kb_entries", [slice](Connection& conn) {
    return store_detail::kb_page_json(conn, slice);
  });
}

StoreCall<std::optional<KbMatch>> TraceStore::best_kb_match(std::string trace_id, std::string agent,
                                                            std::string query,
                                                            SimilarityFn similarity) const {
  // `similarity` runs on the connection's thread, so it must not depend on the caller's thread or
  // on objects that may be gone by then, and a slow one holds up the requests behind it.
  return read<std::optional<KbMatch>>(
      "list_kb_entries",
      [trace_id = std::move(trace_id), agent = std::move(agent), query = std::move(query),
       similarity = std::move(similarity)](Connection& conn) mutable {
        return store_detail::stored_kb_match(conn, trace_id, agent, std::move(query),
                                             std::move(similarity));
      });
}

StoreCall<std::optional<KgpEntry>> TraceStore::get_kb_entry(std::string id) const {
  return get_one<KgpEntry>("get_kb_entry", kGetKbEntry, std::move(id), "KgpEntry");
}

StoreCall<void> TraceStore::delete_kb_entry(std::string id) const {
  return run<void>("delete_kb_entry", [id = std::move(id)](Connection& conn) {
    return sqlite::execute_write(conn.db(), kDeleteKbEntry, {id});
  });
}

// --- summaries and aggregates ---------------------------------------------------

StoreCall<std::vector<TraceSummary>> TraceStore::list_traces() const {
  // The fold has to copy each summary, because the cursor reads the next row into the same object.
  return fold_summaries<std::vector<TraceSummary>>(
      [](std::vector<TraceSummary>& rows, const TraceSummary& row) { rows.push_back(row); },
      [](std::vector<TraceSummary>&& rows) { return std::move(rows); });
}

StoreCall<SharedText> TraceStore::list_traces_json() const {
  return read<SharedText>("all_stored", kept_reply(store_detail::KeptKind::Listing,
                                                   store_detail::summary_list_json, true));
}

StoreCall<std::vector<AgentStats>> TraceStore::list_agents() const {
  // Uses the same ranking fold as the dashboard, which keeps the agents' figures equal in both
  // replies.
  return fold_summaries<AgentRankingFold>(
      [](AgentRankingFold& fold, const TraceSummary& row) { fold.add(row.figures()); },
      [](AgentRankingFold&& fold) { return fold.finish(); });
}

StoreCall<SharedText> TraceStore::dashboard_json() const {
  // dashboard_text computes the reply from the packed figures and falls back on the two folds that
  // dashboard_stats uses, so a figure added to one path has to be added to the other for the
  // replies to agree.
  return read<SharedText>("all_stored", kept_reply(store_detail::KeptKind::Dashboard,
                                                   store_detail::dashboard_text, true));
}

StoreCall<DashboardStats> TraceStore::dashboard_stats() const {
  return fold_summaries<DashboardStatsFolds>(
      [](DashboardStatsFolds& folds, const TraceSummary& row) {
        folds.agents.add(row.figures());
        folds.dashboard.add(row);
      },
      [](DashboardStatsFolds&& folds) {
        // The move is only a cast and `agents` is a separate member, so finishing the rankings
        // within the same expression is well defined.
        return std::move(folds.dashboard).finish(folds.agents.finish());
      });
}

// --- history -----------------------------------------------------------------------

StoreCall<AgentHistory> TraceStore::audit_history(std::string agent) const {
  return read<AgentHistory>("all_stored", [agent = std::move(agent)](Connection& conn) {
    // The history is read from what is stored at this moment, so lagging rows have to be caught up
    // before it.
    store_detail::bring_rows_up_to_date(conn);
    return store_detail::read_agent_history(conn, agent);
  });
}

}  // namespace kf
