#include "store/span_rows.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "store/connection.h"
#include "store/row_facts.h"
#include "store/stored_rows.h"

namespace kf {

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

}  // namespace kf

namespace kf::store_detail {
namespace {

constexpr std::string_view kSpanPartStats =
    "SELECT count(*), COALESCE(MAX(seq), 0) FROM otlp_span_parts WHERE trace_id = ?1";
constexpr std::string_view kStoredSpanParts =
    "SELECT span_id, data FROM otlp_span_parts WHERE trace_id = ?1 ORDER BY seq";
// A new span id takes the seq bound, a repeated one keeps its own. Without
// RETURNING: its result rows go through a table of their own, and a
// statement left before them ends with a savepoint release whose cost grows
// with all the request has changed so far.
constexpr std::string_view kSaveSpanPart =
    "INSERT INTO otlp_span_parts (trace_id, span_id, seq, data) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(trace_id, span_id) DO UPDATE SET data = excluded.data";
constexpr std::string_view kSaveReceipt =
    "INSERT INTO otlp_receipts (name) VALUES (?1) ON CONFLICT(name) DO NOTHING";

// The stored parts of `trace_id`, in seq order.
Result<std::vector<SpanPartText>> stored_span_parts(sqlite::Database& db,
                                                    std::string_view trace_id) {
  auto stmt = sqlite::prepare_bound(db, kStoredSpanParts, {trace_id});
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

// A merged row that a group commit writes once, at its end, for all its
// requests of one trace: the merge of the latest of them, over every part
// stored by then, and whom to tell of the trace it gave.
struct PendingRow {
  SpanTraceMerge merge;
  std::vector<std::function<void(const Trace&)>> told;
};

// The rows the running group commit of this thread's connection leaves to
// its end, by trace id.
thread_local std::map<std::string, PendingRow, std::less<>> t_pending_rows;

// Writes the merged row of `trace_id` from every part stored, with its
// facts, and tells the writes that asked for it of the trace.
Status write_merged_row(sqlite::Database& db, const std::string& trace_id,
                        const PendingRow& pending) {
  auto parts = stored_span_parts(db, trace_id);
  if (!parts) return fail(std::move(parts.error()));
  auto trace = pending.merge(std::move(*parts), {});
  if (!trace) return fail(std::move(trace.error()));
  const StoredTrace stored{now_rfc3339(), std::move(*trace), std::nullopt};
  PreparedRow merged = prepare_stored_row(stored);
  auto rowid = upsert_trace_row(db, trace_id, merged.text);
  if (!rowid) return fail(std::move(rowid.error()));
  if (merged.facts) static_cast<void>(save_row_facts(db, *rowid, trace_id, *merged.facts));
  for (const auto& tell : pending.told) {
    if (tell) tell(stored.trace);
  }
  return {};
}

// Leaves the merged row of `w`'s trace to the end of the group commit, once
// for all the group's writes of that trace (the latest write's merge makes
// it); outside a group it is written now.
Status merge_at_group_end(sqlite::Database& db, SpanTraceWrite& w) {
  auto it = t_pending_rows.find(w.trace_id);
  if (it != t_pending_rows.end()) {
    it->second.merge = std::move(w.merge);
    it->second.told.push_back(std::move(w.told));
    return {};
  }
  PendingRow pending{std::move(w.merge), {}};
  pending.told.push_back(std::move(w.told));
  const bool deferred = defer_to_group_end(db, [&db, trace_id = w.trace_id](bool committing) {
    auto node = t_pending_rows.extract(trace_id);
    if (!committing || node.empty()) return Status{};
    return write_merged_row(db, trace_id, node.mapped());
  });
  if (!deferred) return write_merged_row(db, w.trace_id, pending);
  t_pending_rows.emplace(w.trace_id, std::move(pending));
  return {};
}

// One write of save_span_traces: the parts through `save_part`
// (kSaveSpanPart), and the row: its first text when no part of the trace
// is stored yet, else the merge of every stored part, which the group
// commit leaves to its end (`merges` collects them, for the request to hand
// over once all its statements have run).
Status write_span_trace(sqlite::Database& db, sqlite::Statement& save_part, SpanTraceWrite& w,
                        std::vector<SpanTraceWrite*>& merges) {
  std::int64_t stored = 0;
  std::int64_t next_seq = 1;
  {
    auto stats = sqlite::prepare_bound(db, kSpanPartStats, {w.trace_id});
    if (!stats) return fail(stats.error());
    auto row = stats->step();
    if (!row) return fail(row.error());
    if (*row) {
      stored = stats->column_int64(0);
      next_seq = stats->column_int64(1) + 1;
    }
  }

  if (stored > 0 && w.merge) {
    merges.push_back(&w);
  } else {
    // A first text's facts come from the caller (or, without them, from the
    // next read: decoding the text here would hold up the requests sharing
    // the commit).
    auto rowid = upsert_trace_row(db, w.trace_id, w.row_if_first);
    if (!rowid) return fail(std::move(rowid.error()));
    if (w.facts_if_first) {
      static_cast<void>(save_row_facts(db, *rowid, w.trace_id, *w.facts_if_first));
    }
  }

  for (const auto& part : w.parts) {
    if (auto s = save_part.reset(); !s) return s;
    for (auto s : {save_part.bind_text(1, w.trace_id), save_part.bind_text(2, part.span_id),
                   save_part.bind_int64(3, next_seq), save_part.bind_text(4, part.data)}) {
      if (!s) return s;
    }
    // Each part takes the next seq, used or not: the seqs of a trace's new
    // span ids keep their arrival order, with gaps where a span came again.
    if (auto s = save_part.run(); !s) return s;
    ++next_seq;
  }
  return {};
}

}  // namespace

Status write_span_request(sqlite::Database& db, std::vector<SpanTraceWrite>& writes,
                          std::string_view receipt) {
  std::vector<SpanTraceWrite*> merges;
  {
    auto save_part = db.prepare_cached(kSaveSpanPart);
    if (!save_part) return fail(save_part.error());
    for (auto& w : writes) {
      if (auto s = write_span_trace(db, *save_part, w, merges); !s) return s;
    }
  }
  if (!receipt.empty()) {
    if (auto s = sqlite::execute_bound(db, kSaveReceipt, {receipt}); !s) return s;
  }
  // Handed over only now: a request that failed leaves no merge behind.
  for (SpanTraceWrite* w : merges) {
    if (auto s = merge_at_group_end(db, *w); !s) return s;
  }
  return {};
}

}  // namespace kf::store_detail
