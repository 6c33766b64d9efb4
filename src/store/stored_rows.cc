#include "store/stored_rows.h"

#include <chrono>
#include <optional>

#include "core/text/format.h"
#include "platform/clock.h"
#include "store/history_rows.h"
#include "store/summary_rows.h"

namespace kf::store_detail {
namespace {

// Through the keys' indexes, which hold the rowids: the rows' own pages stay
// unread.
constexpr std::string_view kRowsWithoutFacts =
    "SELECT rowid FROM traces WHERE rowid NOT IN (SELECT trace_row FROM trace_summaries) "
    "OR rowid NOT IN (SELECT trace_row FROM trace_history) ORDER BY rowid";

// A row's rowid is looked up, then the row updated or inserted: an upsert
// that answered the rowid (RETURNING) put its answer through a table of its
// own, opened and closed at every run, a tenth of the OTLP writer's time.
constexpr std::string_view kTraceRowid = "SELECT rowid FROM traces WHERE id = ?1";
constexpr std::string_view kUpdateTraceRow = "UPDATE traces SET data = ?2 WHERE rowid = ?1";
constexpr std::string_view kInsertTraceRow =
    "INSERT INTO traces (rowid, id, data) VALUES (?1, ?2, ?3)";
// The rowid a new row of ?1 takes: the one reserved for it while no row
// holds that (a program that knows no reservations may have given it away),
// else the one after every row and every rowid reserved, as the rows' order
// is the order their traces came in. Reserved rowids are those of lagging
// OTLP rows, read through the index on them.
constexpr std::string_view kNewTraceRowid =
    "SELECT COALESCE((SELECT r.trace_row FROM otlp_traces r WHERE r.trace_id = ?1 "
    "AND r.stale_source IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM traces t WHERE t.rowid = r.trace_row)), "
    "max(COALESCE((SELECT max(rowid) FROM traces), 0), "
    "COALESCE((SELECT max(trace_row) FROM otlp_traces WHERE stale_source IS NOT NULL), 0)) + 1)";

// The rowid of the row of `key`, or none.
Result<std::optional<std::int64_t>> trace_rowid(sqlite::Database& db, std::string_view key) {
  auto found = sqlite::prepare_bound(db, kTraceRowid, {key});
  if (!found) return fail(found.error());
  auto row = found->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(found->column_int64(0));
}

Result<std::int64_t> new_trace_rowid(sqlite::Database& db, std::string_view key) {
  auto next = sqlite::prepare_bound(db, kNewTraceRowid, {key});
  if (!next) return fail(next.error());
  auto row = next->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("the new rowid's statement answered no row");
  return next->column_int64(0);
}

}  // namespace

std::string now_rfc3339() {
  return text::format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().utc_now()));
}

Result<std::int64_t> upsert_trace_row(sqlite::Database& db, std::string_view key,
                                      std::string_view data) {
  auto rowid = trace_rowid(db, key);
  if (!rowid) return fail(std::move(rowid.error()));
  if (!*rowid) {
    auto fresh = new_trace_rowid(db, key);
    if (!fresh) return fail(std::move(fresh.error()));
    auto insert = db.prepare_cached(kInsertTraceRow);
    if (!insert) return fail(insert.error());
    for (auto s :
         {insert->bind_int64(1, *fresh), insert->bind_text(2, key), insert->bind_text(3, data)}) {
      if (!s) return fail(s.error());
    }
    if (auto s = insert->run(); !s) return fail(s.error());
    return *fresh;
  }
  auto update = db.prepare_cached(kUpdateTraceRow);
  if (!update) return fail(update.error());
  for (auto s : {update->bind_int64(1, **rowid), update->bind_text(2, data)}) {
    if (!s) return fail(s.error());
  }
  if (auto s = update->run(); !s) return fail(s.error());
  return **rowid;
}

Result<std::optional<std::int64_t>> reserve_trace_row(sqlite::Database& db, std::string_view key) {
  auto rowid = trace_rowid(db, key);
  if (!rowid) return fail(std::move(rowid.error()));
  if (*rowid) return std::optional<std::int64_t>();
  auto fresh = new_trace_rowid(db, key);
  if (!fresh) return fail(std::move(fresh.error()));
  return std::optional<std::int64_t>(*fresh);
}

Status save_row_facts(sqlite::Database& db, std::int64_t trace_row, std::string_view key,
                      const RowFacts& facts) {
  if (auto s = save_summary_row(db, trace_row, key, facts.summary); !s) return s;
  return save_history_row(db, trace_row, key, facts.history);
}

bool fill_missing_facts(sqlite::Database& db) {
  bool complete = true;
  const Status written = db.write_transaction([&]() -> Status {
    auto missing = sqlite::all_integers(db, kRowsWithoutFacts);
    if (!missing) return fail(std::move(missing.error()));
    auto read = db.prepare(kRowByRowid);
    if (!read) return fail(read.error());
    for (const std::int64_t rowid : *missing) {
      if (auto s = read->reset(); !s) return s;
      if (auto s = read->bind_int64(1, rowid); !s) return s;
      auto row = read->step();
      if (!row) return fail(row.error());
      if (!*row) continue;
      auto data = read->column_text_view(0);
      auto key = read->column_text_view(1);
      std::optional<RowFacts> facts;
      if (data && key) {
        if (auto rec = StoredTrace::from_json_text(*data)) facts = decoded_row_facts(*rec);
      }
      if (!facts) {
        complete = false;
        continue;
      }
      if (auto s = save_row_facts(db, rowid, *key, *facts); !s) return s;
    }
    return {};
  });
  return written && complete;
}

}  // namespace kf::store_detail
