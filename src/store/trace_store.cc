#include "store/trace_store.h"

#include <chrono>
#include <utility>

#include "core/text/format.h"
#include "platform/clock.h"
#include "store/connection.h"
#include "store/sqlite.h"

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

const std::string_view kSpanPartsSchema =
    "\n"
    "    CREATE TABLE IF NOT EXISTS otlp_span_parts (\n"
    "        trace_id TEXT NOT NULL,\n"
    "        span_id  TEXT NOT NULL,\n"
    "        seq      INTEGER NOT NULL,\n"
    "        data     TEXT NOT NULL,\n"
    "        PRIMARY KEY (trace_id, span_id)\n"
    "    );\n"
    "    CREATE TABLE IF NOT EXISTS otlp_receipts (\n"
    "        name TEXT PRIMARY KEY\n"
    "    );\n";

namespace {

constexpr std::string_view kSaveTrace =
    "INSERT INTO traces (id, data) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET data = "
    "excluded.data";
constexpr std::string_view kAllStored = "SELECT data FROM traces";
constexpr std::string_view kGetTrace = "SELECT data FROM traces WHERE id = ?1";
constexpr std::string_view kDeleteTrace = "DELETE FROM traces WHERE id = ?1";
constexpr std::string_view kSaveKbEntry =
    "INSERT INTO kb_entries (id, data) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET data = "
    "excluded.data";
constexpr std::string_view kListKbEntries = "SELECT data FROM kb_entries";
constexpr std::string_view kGetKbEntry = "SELECT data FROM kb_entries WHERE id = ?1";
constexpr std::string_view kDeleteKbEntry = "DELETE FROM kb_entries WHERE id = ?1";
constexpr std::string_view kDeleteSpanParts = "DELETE FROM otlp_span_parts WHERE trace_id = ?1";
constexpr std::string_view kSpanPartStats =
    "SELECT count(*), COALESCE(MAX(seq), 0) FROM otlp_span_parts WHERE trace_id = ?1";
constexpr std::string_view kStoredSpanParts =
    "SELECT span_id, data FROM otlp_span_parts WHERE trace_id = ?1 ORDER BY seq";
// Answers the row's seq: the one bound for a new span id, the kept one for a
// repeated span id.
constexpr std::string_view kSaveSpanPart =
    "INSERT INTO otlp_span_parts (trace_id, span_id, seq, data) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(trace_id, span_id) DO UPDATE SET data = excluded.data RETURNING seq";
constexpr std::string_view kSaveReceipt =
    "INSERT INTO otlp_receipts (name) VALUES (?1) ON CONFLICT(name) DO NOTHING";
constexpr std::string_view kStoredReceipts = "SELECT name FROM otlp_receipts ORDER BY name";

// The current UTC time as stored_at text (RFC 3339, +00:00).
std::string now_rfc3339() {
  return text::format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().utc_now()));
}

// Prepares `sql`, binds each of `params` as text to ?1, ?2, ... in order.
// The statement reads the texts in place: they must outlive it.
Result<sqlite::Statement> prepare_bound(sqlite::Database& db, std::string_view sql,
                                        std::initializer_list<std::string_view> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt;
  int index = 1;
  for (auto p : params) {
    if (auto s = stmt->bind_text(index++, p); !s) return fail(s.error());
  }
  return stmt;
}

// Runs a statement with `params` bound to completion, ignoring any rows.
Status execute_bound(sqlite::Database& db, std::string_view sql,
                     std::initializer_list<std::string_view> params) {
  auto stmt = prepare_bound(db, sql, params);
  if (!stmt) return fail(stmt.error());
  return stmt->run();
}

// Runs a writing statement without rows to completion, in its own
// BEGIN IMMEDIATE transaction (see sqlite::Database::write_transaction).
Status execute_write(sqlite::Database& db, std::string_view sql,
                     std::initializer_list<std::string_view> params) {
  return db.write_transaction([&] { return execute_bound(db, sql, params); });
}

// Column 0 of every row, as text; the first value that is not text fails it.
Result<std::vector<std::string>> all_texts(sqlite::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto text = stmt->column_text(0);
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
}

// Column 0 of the first row of the statement with `key` bound to ?1; none
// without a row.
Result<std::optional<std::string>> first_text(sqlite::Database& db, std::string_view sql,
                                              std::string_view key) {
  auto stmt = prepare_bound(db, sql, {key});
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto text = stmt->column_text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Decodes each text in order as one whole R and hands it to `each`; a text
// is released as soon as it is decoded, so a full read holds no more than
// the texts and what `each` keeps. The first text that fails ends it with
// `context` over the reader's message.
template <class R, class Each>
Status for_each_decoded(std::vector<std::string> texts, std::string_view context, Each&& each) {
  for (auto& text : texts) {
    auto rec = R::from_json_text(text);
    std::string().swap(text);
    if (!rec) return fail(Error::with_cause(std::string(context), std::move(rec.error())));
    each(std::move(*rec));
  }
  return {};
}

// The stored parts of `trace_id`, in seq order.
Result<std::vector<SpanPartText>> stored_span_parts(sqlite::Database& db,
                                                    std::string_view trace_id) {
  auto stmt = prepare_bound(db, kStoredSpanParts, {trace_id});
  if (!stmt) return fail(stmt.error());
  std::vector<SpanPartText> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto span_id = stmt->column_text(0);
    if (!span_id) return fail(span_id.error());
    auto data = stmt->column_text(1);
    if (!data) return fail(data.error());
    out.push_back(SpanPartText{std::move(*span_id), std::move(*data)});
  }
}

// One write of save_span_traces: the row first (merge sees the parts stored
// before this write), then the parts through `save_part` (kSaveSpanPart).
Status write_span_trace(sqlite::Database& db, sqlite::Statement& save_part, SpanTraceWrite& w) {
  std::int64_t stored = 0;
  std::int64_t next_seq = 1;
  {
    auto stats = prepare_bound(db, kSpanPartStats, {w.trace_id});
    if (!stats) return fail(stats.error());
    auto row = stats->step();
    if (!row) return fail(row.error());
    if (*row) {
      stored = stats->column_int64(0);
      next_seq = stats->column_int64(1) + 1;
    }
  }

  std::string merged;
  std::string_view row = w.row_if_first;
  if (stored > 0 && w.merge) {
    auto parts = stored_span_parts(db, w.trace_id);
    if (!parts) return fail(std::move(parts.error()));
    auto trace = w.merge(std::move(*parts), w.parts);
    if (!trace) return fail(std::move(trace.error()));
    StoredTrace{now_rfc3339(), std::move(*trace), std::nullopt}.write_json(merged);
    row = merged;
  }
  if (auto s = execute_bound(db, kSaveTrace, {w.trace_id, row}); !s) return s;

  for (const auto& part : w.parts) {
    if (auto s = save_part.reset(); !s) return s;
    for (auto s : {save_part.bind_text(1, w.trace_id), save_part.bind_text(2, part.span_id),
                   save_part.bind_int64(3, next_seq), save_part.bind_text(4, part.data)}) {
      if (!s) return s;
    }
    auto returned = save_part.step();
    if (!returned) return fail(returned.error());
    if (*returned && save_part.column_int64(0) == next_seq) ++next_seq;
  }
  return {};
}

// The writes of one save_span_traces request, then its receipt.
Status write_span_request(sqlite::Database& db, std::vector<SpanTraceWrite>& writes,
                          std::string_view receipt) {
  auto save_part = db.prepare(kSaveSpanPart);
  if (!save_part) return fail(save_part.error());
  for (auto& w : writes) {
    if (auto s = write_span_trace(db, *save_part, w); !s) return s;
  }
  if (receipt.empty()) return {};
  return execute_bound(db, kSaveReceipt, {receipt});
}

template <class R>
Result<std::vector<R>> decode_all(std::vector<std::string> texts, std::string_view context) {
  std::vector<R> out;
  out.reserve(texts.size());
  auto s = for_each_decoded<R>(std::move(texts), context,
                               [&](R&& rec) { out.push_back(std::move(rec)); });
  if (!s) return fail(std::move(s.error()));
  return out;
}

template <class R>
Result<std::optional<R>> decode_one(Result<std::optional<std::string>> text,
                                    std::string_view context) {
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<R>();
  auto rec = R::from_json_text(**text);
  if (!rec) return fail(Error::with_cause(std::string(context), std::move(rec.error())));
  return std::optional<R>(std::move(*rec));
}

}  // namespace

template <class Raw, class Work>
StoreCall<Raw> TraceStore::run(std::string context, Work work) const {
  return run_on<Raw>(sender_, std::move(context), std::move(work));
}

template <class Raw, class Work>
StoreCall<Raw> TraceStore::run_on(std::shared_ptr<const store_detail::Sender> sender,
                                  std::string context, Work work) {
  return StoreCall<Raw>::request(
      std::move(sender),
      [context = std::move(context), work = std::move(work)](
          sqlite::Database* db) mutable -> typename StoreCall<Raw>::Next {
        Result<Raw> r = db != nullptr ? work(*db) : Result<Raw>(fail("ConnectionClosed"));
        if (!r && !context.empty()) r.error().wrap(std::move(context));
        return [r = std::move(r)]() mutable { return StoreCall<Raw>::ready(std::move(r)); };
      });
}

template <class T, class Fold>
StoreCall<T> TraceStore::fold_stored(T acc, Fold fold) const {
  // The outer result carries the statement's failures (run adds the
  // context); the inner one a row that does not decode, which keeps its own.
  return run<Result<T>>("all_stored",
                        [acc = std::move(acc), fold = std::move(fold)](
                            sqlite::Database& db) mutable -> Result<Result<T>> {
                          auto stmt = db.prepare(kAllStored);
                          if (!stmt) return fail(stmt.error());
                          for (;;) {
                            auto row = stmt->step();
                            if (!row) return fail(row.error());
                            if (!*row) return Result<T>(std::move(acc));
                            auto text = stmt->column_text_view(0);
                            if (!text) return fail(text.error());
                            auto rec = StoredTrace::from_json_text(*text);
                            if (!rec) {
                              return Result<T>(fail(Error::with_cause(
                                  "deserialise StoredTrace", std::move(rec.error()))));
                            }
                            fold(acc, std::move(*rec));
                          }
                        })
      .then([](Result<Result<T>> r) -> Result<T> {
        if (!r) return fail(std::move(r.error()));
        return std::move(*r);
      });
}

// --- connection ------------------------------------------------------------

StoreCall<TraceStore> TraceStore::open_on_thread(std::optional<std::string> path) {
  std::string context =
      path ? "failed to open sqlite at " + *path : std::string("failed to open in-memory sqlite");
  auto channel = std::make_shared<store_detail::Channel>();
  auto outcome = std::make_shared<store_detail::OpenOutcome>();
  if (auto s = store_detail::start_connection_thread(channel, std::move(path), outcome); !s) {
    return StoreCall<TraceStore>::ready(fail(Error::with_cause(context, std::move(s.error()))));
  }
  auto sender = std::make_shared<const store_detail::Sender>(channel);
  auto grouped = store_detail::group_sender(std::move(channel), sender);

  // The first request answers how the open went: the thread opens the
  // database before it serves any request, and on failure answers this one
  // without a database.
  auto opened = StoreCall<void>::request(
      sender, [outcome, context = std::move(context)](
                  sqlite::Database* db) mutable -> StoreCall<void>::Next {
        Status s;
        if (db == nullptr) {
          Error cause = outcome->failure ? std::move(*outcome->failure) : Error("ConnectionClosed");
          s = fail(Error::with_cause(std::move(context), std::move(cause)));
        }
        return [s = std::move(s)]() mutable { return StoreCall<void>::ready(std::move(s)); };
      });
  return std::move(opened).then([sender, grouped](Status s) mutable -> StoreCall<TraceStore> {
    if (!s) return StoreCall<TraceStore>::ready(fail(std::move(s.error())));
    TraceStore store(std::move(sender), std::move(grouped));
    return store.init_schema().then([store](Status schema) mutable -> Result<TraceStore> {
      if (!schema) return fail(std::move(schema.error()));
      return std::move(store);
    });
  });
}

StoreCall<TraceStore> TraceStore::open(std::string path) { return open_on_thread(std::move(path)); }

StoreCall<TraceStore> TraceStore::open_in_memory() { return open_on_thread(std::nullopt); }

StoreCall<void> TraceStore::init_schema() const {
  return run<void>("failed to initialise sqlite schema", [](sqlite::Database& db) -> Status {
    // Write-ahead logging first, for files: readers then never wait for the
    // writer nor the writer for readers, so audits sharing one store only
    // queue behind each other's short commits. A file system that refuses
    // it keeps the rollback journal; a file that is not a database fails in
    // the schema batch below, which names the failure.
    if (!db.in_memory()) static_cast<void>(db.use_wal());
    if (auto s = db.execute_batch(kStoreSchema); !s) return s;
    return db.execute_batch(kSpanPartsSchema);
  });
}

StoreCall<void> TraceStore::health_check() const {
  return run<void>("", [](sqlite::Database& db) -> Status {
    auto stmt = db.prepare("SELECT 1");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("SELECT 1 gave no row");
    static_cast<void>(stmt->column_int64(0));
    return {};
  });
}

// --- rows ------------------------------------------------------------------

StoreCall<void> TraceStore::save_trace(const Trace& trace,
                                       const std::optional<TraceReport>& report) const {
  return save_trace(Trace(trace), report);
}

StoreCall<void> TraceStore::save_trace(Trace&& trace,
                                       const std::optional<TraceReport>& report) const {
  StoredTrace row{now_rfc3339(), std::move(trace), report};
  std::string data;
  row.write_json(data);
  return run<void>("save_trace", [key = row.trace.trace_id, data = std::move(data)](
                                     sqlite::Database& db) {
    return execute_write(db, kSaveTrace, {key, data});
  });
}

StoreCall<std::vector<StoredTrace>> TraceStore::all_stored() const {
  return fold_stored(std::vector<StoredTrace>(), [](std::vector<StoredTrace>& rows,
                                                    StoredTrace&& row) {
    rows.push_back(std::move(row));
  });
}

StoreCall<std::optional<StoredTrace>> TraceStore::get_trace(std::string id) const {
  return run<std::optional<std::string>>(
             "get_trace",
             [id = std::move(id)](sqlite::Database& db) { return first_text(db, kGetTrace, id); })
      .then([](Result<std::optional<std::string>> text) {
        return decode_one<StoredTrace>(std::move(text), "deserialise StoredTrace");
      });
}

StoreCall<void> TraceStore::delete_trace(std::string id) const {
  return run<void>("delete_trace", [id = std::move(id)](sqlite::Database& db) {
    return db.write_transaction([&]() -> Status {
      if (auto s = execute_bound(db, kDeleteTrace, {id}); !s) return s;
      return execute_bound(db, kDeleteSpanParts, {id});
    });
  });
}

// --- OTLP span parts ------------------------------------------------------------

StoreCall<void> TraceStore::save_span_traces(std::string receipt_name,
                                             std::vector<SpanTraceWrite> writes) const {
  std::size_t bytes = receipt_name.size();
  for (const auto& w : writes) {
    bytes += w.trace_id.size() + w.row_if_first.size();
    for (const auto& p : w.parts) bytes += p.span_id.size() + p.data.size();
  }
  return run_on<void>(grouped_, "save_span_traces",
                      [receipt = std::move(receipt_name), writes = std::move(writes),
                       bytes](sqlite::Database& db) mutable {
                        return store_detail::run_grouped(db, bytes, [&]() -> Status {
                          return write_span_request(db, writes, receipt);
                        });
                      });
}

StoreCall<std::vector<std::string>> TraceStore::stored_receipts() const {
  return run<std::vector<std::string>>(
      "stored_receipts", [](sqlite::Database& db) { return all_texts(db, kStoredReceipts); });
}

StoreCall<void> TraceStore::save_kb_entry(const KgpEntry& entry) const {
  std::string data;
  entry.write_json(data);
  return run<void>("save_kb_entry", [key = entry.kb_id, data = std::move(data)](
                                        sqlite::Database& db) {
    return execute_write(db, kSaveKbEntry, {key, data});
  });
}

StoreCall<std::vector<KgpEntry>> TraceStore::list_kb_entries() const {
  return run<std::vector<std::string>>(
             "list_kb_entries", [](sqlite::Database& db) { return all_texts(db, kListKbEntries); })
      .then([](Result<std::vector<std::string>> texts) -> Result<std::vector<KgpEntry>> {
        if (!texts) return fail(std::move(texts.error()));
        return decode_all<KgpEntry>(std::move(*texts), "deserialise KgpEntry");
      });
}

StoreCall<std::optional<KgpEntry>> TraceStore::get_kb_entry(std::string id) const {
  return run<std::optional<std::string>>(
             "get_kb_entry",
             [id = std::move(id)](sqlite::Database& db) { return first_text(db, kGetKbEntry, id); })
      .then([](Result<std::optional<std::string>> text) {
        return decode_one<KgpEntry>(std::move(text), "deserialise KgpEntry");
      });
}

StoreCall<void> TraceStore::delete_kb_entry(std::string id) const {
  return run<void>("delete_kb_entry", [id = std::move(id)](sqlite::Database& db) {
    return execute_write(db, kDeleteKbEntry, {id});
  });
}

// --- summaries and aggregates ---------------------------------------------------

StoreCall<std::vector<TraceSummary>> TraceStore::list_traces() const {
  return fold_stored(std::vector<TraceSummary>(), [](std::vector<TraceSummary>& rows,
                                                     StoredTrace&& row) {
    rows.push_back(TraceSummary::from_stored(std::move(row)));
  });
}

StoreCall<std::vector<AgentStats>> TraceStore::list_agents() const {
  return list_traces().then(
      [](Result<std::vector<TraceSummary>> rows) -> Result<std::vector<AgentStats>> {
        if (!rows) return fail(std::move(rows.error()));
        return rank_agents(*rows);
      });
}

StoreCall<DashboardStats> TraceStore::dashboard_stats() const {
  return list_traces().then(
      [store = *this](Result<std::vector<TraceSummary>> rows) -> StoreCall<DashboardStats> {
        if (!rows) return StoreCall<DashboardStats>::ready(fail(std::move(rows.error())));
        return store.list_agents().then(
            [rows = std::move(*rows)](
                Result<std::vector<AgentStats>> ranking) mutable -> Result<DashboardStats> {
              if (!ranking) return fail(std::move(ranking.error()));
              return build_dashboard_stats(std::move(rows), std::move(*ranking));
            });
      });
}

// --- history -----------------------------------------------------------------------

StoreCall<AgentHistory> TraceStore::audit_history(std::string agent) const {
  return fold_stored(AgentHistoryFold(std::move(agent)),
                     [](AgentHistoryFold& fold, StoredTrace&& row) { fold.add(row); })
      .then([](Result<AgentHistoryFold> fold) -> Result<AgentHistory> {
        if (!fold) return fail(std::move(fold.error()));
        return std::move(*fold).finish();
      });
}

}  // namespace kf
