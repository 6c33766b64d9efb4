// The summary rows of the trace store (internal to the store): each traces
// row's TraceSummary kept under the row's rowid, so that listings and
// aggregates read one short column a row instead of decoding every stored
// trace (SQLite's cost grows with the columns a row read takes, and a scan
// reads whole pages): trace_summaries holds its compact JSON, which the
// listing reads, and the row's key; trace_figures its fields packed, which
// everything that computes over them reads. The triggers of
// kTraceSummariesSchema drop a row's summary whenever any program inserts,
// changes or deletes the row; a row without one (stored by an earlier
// version or another program) gets it at open or at the next read that needs
// it (store/stored_rows.h). Reads use the tables only while they hold a
// summary for every row, and otherwise decode the rows themselves.
// Thread-safety: functions of a connection thread's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "store/connection.h"
#include "store/sqlite.h"
#include "store/stored_rows.h"
#include "store/trace_summary.h"

namespace kf::store_detail {

inline constexpr std::string_view kSummaryTexts =
    "SELECT summary FROM trace_summaries ORDER BY trace_row";
inline constexpr std::string_view kSummaryFigures =
    "SELECT figures FROM trace_figures ORDER BY trace_row";

// Writes the summary of the row `trace_row` keyed `key`, both its texts;
// nothing for one that may not be kept (a TAS that is not finite).
Status save_summary_row(sqlite::Database& db, std::int64_t trace_row, std::string_view key,
                        const TraceSummary& s);

// The tables and triggers of the summaries, when missing or of another
// layout (then every summary is given anew): an additive migration, which
// leaves a store it cannot change (a read-only file, a traces table of
// another shape) to the reads that decode rows.
void migrate_trace_summaries(sqlite::Database& db);

// The number of rows when trace_summaries holds a summary for each, filling
// the missing ones first when the connection may write (a reading one hands
// the filling to the writer); none when the reads must decode the rows.
std::optional<std::size_t> summarised_row_count(Connection& conn);

// A summary read's pages come through the page cache, not the memory map:
// the summaries' pages lie among the rows' own, and each page read through
// the map brings its neighbours into the process with it (the kernel maps
// the pages around a fault), so a scan of a few megabytes of summaries would
// hold many times that. The map is back for the next read.
class PageCacheReads {
 public:
  explicit PageCacheReads(sqlite::Database& db) : db_(db) {
    if (!db_.in_memory()) static_cast<void>(db_.set_mmap_size(0));
  }
  PageCacheReads(const PageCacheReads&) = delete;
  PageCacheReads& operator=(const PageCacheReads&) = delete;
  ~PageCacheReads() {
    if (!db_.in_memory()) static_cast<void>(db_.set_mmap_size(sqlite::kMmapBytes));
  }

 private:
  sqlite::Database& db_;
};

// The row count when trace_summaries counts as many rows as traces.
std::optional<std::size_t> equal_summary_count(sqlite::Database& db);

// Clears every summary, for the next read to give them anew.
void clear_summaries(sqlite::Database& db);

// The current row of kSummaryFigures, read into a summary.
Status read_summary_row(const sqlite::Statement& stmt, TraceSummary& s);

// The rows of one summary statement as a range for one pass (json::write_array
// and plain loops take it): each step reads the next row into one Row with
// `read_row`, reused. A failed step or read ends the range early, with
// status() its failure. The writer takes ranges as const, so the pass's
// state is mutable.
template <class Row, Status (*read_row)(const sqlite::Statement&, Row&)>
class SummaryCursor {
 public:
  struct End {};
  class Iterator {
   public:
    explicit Iterator(const SummaryCursor* c) : c_(c) {}
    const Row& operator*() const { return c_->row_; }
    Iterator& operator++() {
      c_->advance();
      return *this;
    }
    bool operator!=(End) const { return !c_->done_; }

   private:
    const SummaryCursor* c_;
  };

  SummaryCursor(sqlite::Statement& stmt, std::size_t rows) : stmt_(stmt), rows_(rows) {}
  Iterator begin() const {
    advance();
    return Iterator(this);
  }
  End end() const { return {}; }
  // The row count given, for the writer's reservation.
  std::size_t size() const { return rows_; }
  // Whether it read exactly the rows given, without a failure.
  bool read_all() const { return status_ && done_ && seen_ == rows_; }
  const Status& status() const { return status_; }

 private:
  void advance() const {
    auto row = stmt_.step();
    if (!row) {
      status_ = fail(std::move(row.error()));
    } else if (*row) {
      status_ = read_row(stmt_, row_);
      if (status_) {
        ++seen_;
        return;
      }
    }
    done_ = true;
  }

  sqlite::Statement& stmt_;
  std::size_t rows_;
  mutable Row row_{};
  mutable Status status_;
  mutable bool done_ = false;
  mutable std::size_t seen_ = 0;
};

// Runs `scan(stmt, rows)` over the statement `sql` of the summary tables
// when they cover every row, which answers whether it read all `rows`
// rows; false when they do not, or when the scan fails, so that the caller
// decodes the rows instead (which fails as the trouble deserves). The count
// and the scan share one read transaction, as another program may write
// between them.
template <class Scan>
bool scan_summaries(Connection& conn, std::string_view sql, Scan&& scan) {
  sqlite::Database& db = conn.db();
  const PageCacheReads reads(db);
  bool scanned = false;
  bool damaged = false;
  for (int attempt = 0; attempt < 2 && !scanned && !damaged; ++attempt) {
    // Rows without a summary get theirs first (a write of its own).
    if (attempt == 1 && !summarised_row_count(conn)) return false;
    if (!db.execute_batch("BEGIN")) return false;
    if (const auto rows = equal_summary_count(db)) {
      if (auto stmt = db.prepare(sql)) {
        scanned = scan(*stmt, *rows);
        damaged = !scanned;
      }
    }
    static_cast<void>(db.execute_batch("COMMIT"));
  }
  // Summaries it cannot read (another layout's, a damaged one, figures
  // missing) are given anew by the next read.
  if (damaged) {
    if (conn.writable()) {
      clear_summaries(db);
    } else {
      conn.hand_to_writer(clear_summaries);
    }
  }
  return scanned;
}

// Folds the summary of every row, in row order, into a new T with
// `fold(T&, const TraceSummary&)`: from trace_summaries when it covers every
// row, else from the decoded rows (with fold_stored_rows' failures).
template <class T, class Fold>
Result<T> fold_summary_rows(Connection& conn, Fold& fold) {
  T acc{};
  const bool scanned =
      scan_summaries(conn, kSummaryFigures, [&](sqlite::Statement& stmt, std::size_t rows) {
        SummaryCursor<TraceSummary, read_summary_row> cursor(stmt, rows);
        for (const TraceSummary& row : cursor) fold(acc, row);
        return cursor.read_all();
      });
  if (scanned) return acc;
  auto from_row = [&fold](T& a, StoredTrace&& stored) {
    fold(a, TraceSummary::from_stored(stored));
  };
  return fold_stored_rows(conn.db(), T{}, from_row);
}

// The compact JSON of the dashboard, written from one pass over the figures
// with the trend points' stored texts; without a complete table, the
// DashboardStats of the decoded rows written (with fold_stored_rows'
// failures).
Result<std::string> dashboard_text(Connection& conn);

// The compact JSON array of every row's summary, in row order, written as
// the summary texts are read; the failures of fold_summary_rows.
Result<std::string> summary_list_json(Connection& conn);

}  // namespace kf::store_detail
