// What the store's row files share (internal to the store): the current time
// as stored_at, the upsert of a traces row, reading rows decoded one at a
// time, and the facts kept beside each traces row (store/row_facts.h):
// written with the row, dropped by triggers whenever any program changes the
// row, and given again to the rows left without them (fill_missing_facts).
// Thread-safety: functions of a connection thread's database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/stored_trace.h"
#include "platform/error.h"
#include "store/row_facts.h"
#include "store/sqlite.h"

namespace kf::store_detail {

inline constexpr std::string_view kAllStored = "SELECT data FROM traces";
// Whether the traces table has the columns the rows kept beside it are read
// by (another program's table of the same name may not).
inline constexpr std::string_view kTracesShape = "SELECT rowid, id, data FROM traces LIMIT 0";
inline constexpr std::string_view kRowByRowid = "SELECT data, id FROM traces WHERE rowid = ?1";

// The current UTC time as stored_at text (RFC 3339, +00:00).
std::string now_rfc3339();

// Upserts the row of `key` and answers its rowid, which its facts are kept
// under. A new row takes the rowid reserved for it (reserve_trace_row), else
// the one after every row and every rowid reserved.
Result<std::int64_t> upsert_trace_row(sqlite::Database& db, std::string_view key,
                                      std::string_view data);

// The rowid that a row of `key` written later is to take, so that it keeps
// the place of a trace that came now: none when `key` has a row. The caller
// keeps it as the trace_row of the key's lagging otlp_traces row
// (span_rows.h), where upsert_trace_row and the next reservations find it.
Result<std::optional<std::int64_t>> reserve_trace_row(sqlite::Database& db, std::string_view key);

// Writes both facts of the row `trace_row` keyed `key`. A failure leaves the
// row without them, which the next read fills or decodes, so callers that
// write the row itself ignore it.
Status save_row_facts(sqlite::Database& db, std::int64_t trace_row, std::string_view key,
                      const RowFacts& facts);

// Gives the facts of each row that lacks either, decoding the row, inside
// one write transaction; true when every row has both afterwards. A row that
// cannot be read or decoded keeps lacking them (every read that needs it
// reports it); a failed write (a read-only file, a lock held past the busy
// timeout) leaves them all to a later try.
bool fill_missing_facts(sqlite::Database& db);

// The failure of a stored text that does not decode as the record `record`:
// "deserialise {record}" over the reader's message, of the kind Corruption.
// The store adds a read's context to its statement failures only, so this
// one reaches the caller as it is (store/trace_store.h).
inline Error undecodable_row(std::string_view record, Error cause) {
  Error e = Error::with_cause("deserialise " + std::string(record), std::move(cause));
  e.set_kind(ErrorKind::Corruption);
  return e;
}

// Decodes each text in order as one whole R (named `record` in a failure,
// undecodable_row); a text is released as soon as it is decoded.
template <class R>
Result<std::vector<R>> decode_all(std::vector<std::string> texts, std::string_view record) {
  std::vector<R> out;
  out.reserve(texts.size());
  for (auto& text : texts) {
    auto rec = R::from_json_text(text);
    std::string().swap(text);
    if (!rec) return fail(undecodable_row(record, std::move(rec.error())));
    out.push_back(std::move(*rec));
  }
  return out;
}

template <class R>
Result<std::optional<R>> decode_one(Result<std::optional<std::string>> text,
                                    std::string_view record) {
  if (!text) return fail(text.error());
  if (!*text) return std::optional<R>();
  auto rec = R::from_json_text(**text);
  if (!rec) return fail(undecodable_row(record, std::move(rec.error())));
  return std::optional<R>(std::move(*rec));
}

// Reads every row in order, decoding each, and folds it into `acc` with
// `fold(acc, StoredTrace&&)`. Fails with the statement's failures, or the
// first row that does not decode (undecodable_row).
template <class T, class Fold>
Result<T> fold_stored_rows(sqlite::Database& db, T acc, Fold& fold) {
  auto stmt = db.prepare(kAllStored);
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return acc;
    auto text = stmt->column_text_view(0);
    if (!text) return fail(text.error());
    auto rec = StoredTrace::from_json_text(*text);
    if (!rec) return fail(undecodable_row("StoredTrace", std::move(rec.error())));
    fold(acc, std::move(*rec));
  }
}

}  // namespace kf::store_detail
