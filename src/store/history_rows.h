// The history rows of the trace store (internal to the store): each traces
// row's HistoryFacts (store/history.h) kept under the row's rowid in
// trace_history, with the agent's name in a column of its own and an index on
// (agent, trace_row), so that an audit reads only the rows of its agent, in
// row order, and none of their texts. Triggers of kTraceHistorySchema drop a
// row's facts whenever any program inserts, changes or deletes the row; the
// rows left without them get them from their decoded texts
// (store/stored_rows.h), and until then a read decodes those rows alone.
// Thread-safety: functions of a connection thread's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store/connection.h"
#include "store/history.h"
#include "store/sqlite.h"

namespace kf::store_detail {

// Writes the facts of the row `trace_row` keyed `key`.
Status save_history_row(sqlite::Database& db, std::int64_t trace_row, std::string_view key,
                        const HistoryFacts& facts);

// The table, its index and its triggers when any is missing (then every
// row's facts are given anew); leaves a store it cannot change alone.
void migrate_trace_history(sqlite::Database& db);

// The history of `agent` as AgentHistoryFold gives it over every stored row
// in row order: from the agent's rows of trace_history, with the rows that
// lack facts decoded (a writing connection first gives them theirs). Fails
// with the statements' failures or a row that does not decode
// (undecodable_row), as a full read of the rows would.
Result<AgentHistory> read_agent_history(Connection& conn, const std::string& agent);

}  // namespace kf::store_detail
