// The OTLP span rows of the trace store (internal to the store): the parts
// of each trace as the receiver wrote them (otlp_span_parts), what the
// writes keep of each trace (otlp_traces: the next seq, the marks of its
// parts, and, while its row lags its parts, the source and time the row is
// to be written with), and the names of the spool receipts whose spans are
// stored (otlp_receipts). A write adds parts and marks the row lagging; the
// row is written again from all its parts before a read of traces, and by
// the writer when it has been idle a while.
// Thread-safety: functions of a connection thread's database.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "store/sqlite.h"
#include "store/trace_store.h"

namespace kf::store_detail {

class Connection;

inline constexpr std::string_view kDeleteSpanParts =
    "DELETE FROM otlp_span_parts WHERE trace_id = ?1";
inline constexpr std::string_view kDeleteSpanTrace = "DELETE FROM otlp_traces WHERE trace_id = ?1";
// A row written by save_trace lags no parts, and holds the rowid reserved
// for it.
inline constexpr std::string_view kRowCaughtUp =
    "UPDATE otlp_traces SET stale_source = NULL, stale_at = NULL, trace_row = NULL "
    "WHERE trace_id = ?1 AND stale_source IS NOT NULL";
inline constexpr std::string_view kStoredReceipts = "SELECT name FROM otlp_receipts ORDER BY name";

// The writes of one save_span_traces request, in order, then its receipt
// (when not empty), inside the caller's transaction.
Status write_span_request(sqlite::Database& db, std::vector<SpanTraceWrite>& writes,
                          std::string_view receipt);

// Gives otlp_span_parts the step_parent column, which parts stored by an
// earlier version lack (theirs stays null, and their text says the same),
// moves parts an earlier version kept by rowid into the table keyed on
// (trace_id, span_id), and gives otlp_traces the trace_row column (null in
// rows an earlier version wrote, whose rows were written at their first
// write) with the index on the lagging rows.
void migrate_span_parts(sqlite::Database& db);

// Whether a row lags its parts (false when that cannot be read).
bool rows_lag_parts(sqlite::Database& db);

// The reply text of the row a catch-up writes for one trace, which the read
// of that trace asks for (StoredTrace::write_json of the row): kept only
// when the row's text reads back as the row it is written from (its facts
// are kept), so that it is the row's reply, with no read and no decoding of
// it again.
struct CaughtUpText {
  std::string_view trace_id;
  std::optional<std::string> text{};
};

// Writes every lagging row again from its parts with the store's assembly
// (SpanTraceAssembly), each with its facts, many rows a write transaction.
// A row whose parts do not assemble keeps lagging; the first statement
// failure ends it. With `wanted`, its text is given the reply text of its
// trace's row as soon as the catch-up has made that row, before the row is
// stored, and `release` (when given) is called then: `wanted` is not
// touched after.
Status catch_up_rows(sqlite::Database& db, CaughtUpText* wanted = nullptr,
                     const std::function<void()>* release = nullptr);

// Before a read of traces: on the writer, catch_up_rows; on a reader, when
// a row lags, the same handed to the writer, waiting for it. A catch-up that
// fails leaves the rows as they are: the read goes on.
void bring_rows_up_to_date(Connection& conn, CaughtUpText* wanted = nullptr);

// Whether a write on this thread has marked a row lagging since the last
// catch-up that ran on it (the writer then catches up once it is idle).
bool lagging_rows_written();

}  // namespace kf::store_detail
