// The knowledge-base rows of the trace store (internal to the store): each
// kb_entries row's match keys (agent, source trace, task hint) kept under the
// row's rowid in kb_keys, with an index on (agent, kb_row), so that a match
// reads only the entries of the audited agent and decodes only the one it
// picks; and whether the row's text is exactly what the entry's writer gives
// (`canonical`), so that the listing is the stored texts joined. Triggers of
// kKbKeysSchema drop a row's keys whenever any program changes the row; the
// rows left without them get them from their decoded texts, and until then
// the reads decode every entry, as they always did.
// Thread-safety: functions of a connection thread's connection.
#pragma once

#include <optional>
#include <string>

#include "core/metrics/similarity.h"
#include "platform/error.h"
#include "store/connection.h"
#include "store/kb_entry.h"
#include "store/sqlite.h"

namespace kf::store_detail {

// Upserts the entry's row (`text` its compact JSON as written) and its keys,
// in the caller's transaction. The keys are kept only when `exact` (the text
// reads back as the entry and is valid UTF-8).
Status save_kb_row(sqlite::Database& db, const KgpEntry& entry, std::string_view text, bool exact);

// The table, its index and its triggers when any is missing (then every
// row's keys are given anew), and the keys of the rows without them; leaves
// a store it cannot change alone.
void migrate_kb_keys(sqlite::Database& db);

// The best match of the audited trace (its trace_id, agent and task hint) as
// best_kb_match gives it over the whole knowledge base in row order. Fails
// with the statements' failures or an entry that does not decode
// (undecodable_row).
Result<std::optional<KbMatch>> stored_kb_match(Connection& conn, const std::string& trace_id,
                                               const std::string& agent, std::string query,
                                               SimilarityFn similarity);

// The compact JSON array of every entry, in row order, as the entries'
// writer gives it: the stored texts joined while every row has its keys (an
// entry whose text is not the writer's own is written anew), else every row
// decoded and written.
Result<std::string> kb_list_json(Connection& conn);

// The entries of `slice` in row order, written as kb_list_json writes them,
// and the number of entries in the store, read in one transaction.
Result<KbPage> kb_page_json(Connection& conn, KbSlice slice);

}  // namespace kf::store_detail
