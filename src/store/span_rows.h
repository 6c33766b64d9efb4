// The OTLP span rows of the trace store (internal to the store): the parts
// of each trace as the receiver wrote them (otlp_span_parts), the merged row
// written again from them once per group commit that adds to the trace, and
// the names of the spool receipts whose spans are stored (otlp_receipts).
// Thread-safety: functions of a connection thread's database.
#pragma once

#include <string_view>
#include <vector>

#include "platform/error.h"
#include "store/sqlite.h"
#include "store/trace_store.h"

namespace kf::store_detail {

inline constexpr std::string_view kDeleteSpanParts =
    "DELETE FROM otlp_span_parts WHERE trace_id = ?1";
inline constexpr std::string_view kStoredReceipts = "SELECT name FROM otlp_receipts ORDER BY name";

// The writes of one save_span_traces request, in order, then its receipt
// (when not empty), inside the caller's transaction.
Status write_span_request(sqlite::Database& db, std::vector<SpanTraceWrite>& writes,
                          std::string_view receipt);

}  // namespace kf::store_detail
