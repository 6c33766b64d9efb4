#include "store/span_rows.h"

#include <cstdint>
#include <optional>
#include <utility>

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
// Answers the row's seq: the one bound for a new span id, the kept one for a
// repeated span id.
constexpr std::string_view kSaveSpanPart =
    "INSERT INTO otlp_span_parts (trace_id, span_id, seq, data) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(trace_id, span_id) DO UPDATE SET data = excluded.data RETURNING seq";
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

// One write of save_span_traces: the row first (merge sees the parts stored
// before this write), then the parts through `save_part` (kSaveSpanPart).
Status write_span_trace(sqlite::Database& db, sqlite::Statement& save_part, SpanTraceWrite& w) {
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

  // A merged row's facts come from the merged trace at hand, a first text's
  // from the caller (or, without them, from the next read: decoding the
  // text here would hold up the requests sharing the commit).
  PreparedRow merged;
  const std::optional<RowFacts>* facts = &w.facts_if_first;
  std::string_view row = w.row_if_first;
  if (stored > 0 && w.merge) {
    auto parts = stored_span_parts(db, w.trace_id);
    if (!parts) return fail(std::move(parts.error()));
    auto trace = w.merge(std::move(*parts), w.parts);
    if (!trace) return fail(std::move(trace.error()));
    merged = prepare_stored_row(StoredTrace{now_rfc3339(), std::move(*trace), std::nullopt});
    row = merged.text;
    facts = &merged.facts;
  }
  auto rowid = upsert_trace_row(db, w.trace_id, row);
  if (!rowid) return fail(std::move(rowid.error()));
  if (*facts) static_cast<void>(save_row_facts(db, *rowid, w.trace_id, **facts));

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

}  // namespace

Status write_span_request(sqlite::Database& db, std::vector<SpanTraceWrite>& writes,
                          std::string_view receipt) {
  auto save_part = db.prepare_cached(kSaveSpanPart);
  if (!save_part) return fail(save_part.error());
  for (auto& w : writes) {
    if (auto s = write_span_trace(db, *save_part, w); !s) return s;
  }
  if (receipt.empty()) return {};
  return sqlite::execute_bound(db, kSaveReceipt, {receipt});
}

}  // namespace kf::store_detail
