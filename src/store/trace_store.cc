#include "store/trace_store.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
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

const std::string_view kTraceSummariesSchema =
    "\n"
    "    CREATE TABLE IF NOT EXISTS trace_summaries (\n"
    "        trace_row INTEGER PRIMARY KEY,\n"
    "        id        TEXT NOT NULL UNIQUE,\n"
    "        summary   BLOB NOT NULL\n"
    "    );\n"
    "    CREATE TABLE IF NOT EXISTS trace_figures (\n"
    "        trace_row INTEGER PRIMARY KEY,\n"
    "        figures   BLOB NOT NULL\n"
    "    );\n"
    "    CREATE TRIGGER IF NOT EXISTS trace_summaries_after_insert AFTER INSERT ON traces BEGIN\n"
    "        DELETE FROM trace_figures WHERE trace_row = new.rowid\n"
    "            OR trace_row IN (SELECT trace_row FROM trace_summaries WHERE id = new.id);\n"
    "        DELETE FROM trace_summaries WHERE id = new.id OR trace_row = new.rowid;\n"
    "    END;\n"
    "    CREATE TRIGGER IF NOT EXISTS trace_summaries_after_update AFTER UPDATE ON traces BEGIN\n"
    "        DELETE FROM trace_figures WHERE trace_row IN (old.rowid, new.rowid)\n"
    "            OR trace_row IN (SELECT trace_row FROM trace_summaries\n"
    "                             WHERE id IN (old.id, new.id));\n"
    "        DELETE FROM trace_summaries\n"
    "        WHERE id IN (old.id, new.id) OR trace_row IN (old.rowid, new.rowid);\n"
    "    END;\n"
    "    CREATE TRIGGER IF NOT EXISTS trace_summaries_after_delete AFTER DELETE ON traces BEGIN\n"
    "        DELETE FROM trace_figures WHERE trace_row = old.rowid\n"
    "            OR trace_row IN (SELECT trace_row FROM trace_summaries WHERE id = old.id);\n"
    "        DELETE FROM trace_summaries WHERE id = old.id OR trace_row = old.rowid;\n"
    "    END;\n";

namespace {

// Answers the row's rowid, which its summary is stored under.
constexpr std::string_view kSaveTrace =
    "INSERT INTO traces (id, data) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET data = "
    "excluded.data RETURNING rowid";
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
// Whether the traces table has the columns the summaries are read from.
constexpr std::string_view kTracesShape = "SELECT rowid, id, data FROM traces LIMIT 0";
constexpr std::string_view kSummaryObjects =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('trace_summaries', 'trace_figures', "
    "'trace_summaries_after_insert', 'trace_summaries_after_update', "
    "'trace_summaries_after_delete')";
constexpr std::int64_t kSummaryObjectCount = 5;
// Each count through the smallest index, which holds the keys only.
constexpr std::string_view kSummaryCounts =
    "SELECT (SELECT count(*) FROM traces), (SELECT count(*) FROM trace_summaries)";
constexpr std::string_view kRowsWithoutSummary =
    "SELECT rowid FROM traces WHERE rowid NOT IN (SELECT trace_row FROM trace_summaries)";
constexpr std::string_view kClearSummaries =
    "DELETE FROM trace_figures; DELETE FROM trace_summaries;";
// Through the key's index, which holds the rowid: the rows' own pages stay
// unread.
constexpr std::string_view kOrphanSummaries =
    "DELETE FROM trace_summaries WHERE NOT EXISTS (SELECT 1 FROM traces t "
    "WHERE t.id = trace_summaries.id AND +t.rowid = trace_summaries.trace_row);"
    "DELETE FROM trace_figures WHERE trace_row NOT IN (SELECT trace_row FROM trace_summaries);";
constexpr std::string_view kRowByRowid = "SELECT data, id FROM traces WHERE rowid = ?1";
constexpr std::string_view kSaveSummary =
    "INSERT OR REPLACE INTO trace_summaries (trace_row, id, summary) VALUES (?1, ?2, ?3)";
constexpr std::string_view kSaveFigures =
    "INSERT OR REPLACE INTO trace_figures (trace_row, figures) VALUES (?1, ?2)";
constexpr std::string_view kSummaryTexts =
    "SELECT summary FROM trace_summaries ORDER BY trace_row";
constexpr std::string_view kSummaryFigures =
    "SELECT figures FROM trace_figures ORDER BY trace_row";
constexpr std::string_view kSummaryFiguresAndRows =
    "SELECT figures, trace_row FROM trace_figures ORDER BY trace_row";
constexpr std::string_view kFirstFigures = "SELECT figures FROM trace_figures LIMIT 1";
constexpr std::string_view kSummaryFiguresAt =
    "SELECT figures FROM trace_figures WHERE trace_row = ?1";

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

// --- summaries ---------------------------------------------------------------
// Each traces row's TraceSummary is kept under the row's rowid, written in
// the same transaction as the row, so that listings and aggregates read one
// short column a row instead of decoding every stored trace (SQLite's cost
// grows with the columns a row read takes, and a scan reads whole pages):
// trace_summaries holds its compact JSON, which the listing reads, and the
// row's key; trace_figures its fields packed, which everything that computes
// over them reads. The triggers of kTraceSummariesSchema drop a row's summary
// whenever any program inserts, changes or deletes the row; a row without one
// (stored by an earlier version, another program or an OTLP request's first
// text) gets it at open or at the next read that needs it. Reads use the
// tables only while they hold a summary for every row, and otherwise decode
// the rows themselves.

// Upserts the row of `key` and answers its rowid.
Result<std::int64_t> upsert_trace_row(sqlite::Database& db, std::string_view key,
                                      std::string_view data) {
  auto stmt = prepare_bound(db, kSaveTrace, {key, data});
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("the upsert answered no rowid");
  const std::int64_t rowid = stmt->column_int64(0);
  if (auto done = stmt->run(); !done) return fail(done.error());
  return rowid;
}

// The figures column: the layout's version byte (kFiguresVersion), a flag
// byte (bit 0 tas_score, bit 1 grade, bit 2 tokens_saved present),
// total_steps (8 bytes), total_tokens (4), tas_score (its 8 IEEE bytes, so
// every double reads back as it was) and tokens_saved (4), least significant
// byte first, then trace_id, agent_name, framework, grade (empty when
// absent), stored_at and the row's TAS trend point as compact JSON (empty
// without a TAS), each a 4-byte length and its bytes.
constexpr unsigned char kFiguresVersion = 1;
constexpr unsigned char kFigureTas = 1, kFigureGrade = 2, kFigureSaved = 4;

void put_figure_uint(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string summary_figures(const TraceSummary& s) {
  std::string point;
  if (s.tas_score) {
    TasTrendPoint{s.stored_at, s.agent_name, *s.tas_score, s.total_tokens}.write_json(point);
  }
  std::string out;
  out.reserve(64 + s.trace_id.size() + s.agent_name.size() + s.framework.size() +
              s.stored_at.size() + point.size());
  out.push_back(static_cast<char>(kFiguresVersion));
  out.push_back(static_cast<char>((s.tas_score ? kFigureTas : 0) | (s.grade ? kFigureGrade : 0) |
                                  (s.tokens_saved ? kFigureSaved : 0)));
  put_figure_uint(out, s.total_steps, 8);
  put_figure_uint(out, s.total_tokens, 4);
  put_figure_uint(out, std::bit_cast<std::uint64_t>(s.tas_score.value_or(0.0)), 8);
  put_figure_uint(out, s.tokens_saved.value_or(0), 4);
  const std::string_view grade = s.grade ? std::string_view(*s.grade) : std::string_view();
  for (const std::string_view text :
       {std::string_view(s.trace_id), std::string_view(s.agent_name),
        std::string_view(s.framework), grade, std::string_view(s.stored_at),
        std::string_view(point)}) {
    put_figure_uint(out, text.size(), 4);
    out += text;
  }
  return out;
}

// The figures column read in place: views into its bytes.
struct FiguresView {
  SummaryFigures figures;
  std::uint64_t total_steps = 0;
  std::string_view trace_id, framework;
  std::optional<std::string_view> grade;
  std::string_view trend_point;  // empty without a TAS
};

// Reads summary_figures' bytes; false for bytes it did not write.
bool read_figures_view(std::string_view in, FiguresView& v) {
  std::size_t pos = 0;
  const auto uint = [&](int bytes, std::uint64_t& x) {
    if (in.size() - pos < static_cast<std::size_t>(bytes)) return false;
    x = 0;
    for (int i = 0; i < bytes; ++i) {
      x |= std::uint64_t{static_cast<unsigned char>(in[pos + static_cast<std::size_t>(i)])}
           << (8 * i);
    }
    pos += static_cast<std::size_t>(bytes);
    return true;
  };
  const auto text = [&](std::string_view& out) {
    std::uint64_t n = 0;
    if (!uint(4, n) || in.size() - pos < n) return false;
    out = in.substr(pos, n);
    pos += n;
    return true;
  };
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != kFiguresVersion) return false;
  pos = 1;
  const auto flags = static_cast<unsigned char>(in[pos++]);
  std::uint64_t tokens = 0, tas = 0, saved = 0;
  std::string_view grade;
  if (!uint(8, v.total_steps) || !uint(4, tokens) || !uint(8, tas) || !uint(4, saved) ||
      !text(v.trace_id) || !text(v.figures.agent_name) || !text(v.framework) || !text(grade) ||
      !text(v.figures.stored_at) || !text(v.trend_point)) {
    return false;
  }
  v.figures.total_tokens = static_cast<std::uint32_t>(tokens);
  v.figures.tas_score.reset();
  if (flags & kFigureTas) v.figures.tas_score = std::bit_cast<double>(tas);
  v.figures.tokens_saved.reset();
  if (flags & kFigureSaved) v.figures.tokens_saved = static_cast<std::uint32_t>(saved);
  v.grade.reset();
  if (flags & kFigureGrade) v.grade = grade;
  return pos == in.size();
}

// The summary the view holds, into `s`, reusing its texts' room.
void assign_summary(const FiguresView& v, TraceSummary& s) {
  s.trace_id.assign(v.trace_id);
  s.agent_name.assign(v.figures.agent_name);
  s.framework.assign(v.framework);
  s.total_steps = v.total_steps;
  s.total_tokens = v.figures.total_tokens;
  s.tas_score = v.figures.tas_score;
  if (v.grade) {
    if (!s.grade) s.grade.emplace();
    s.grade->assign(*v.grade);
  } else {
    s.grade.reset();
  }
  s.stored_at.assign(v.figures.stored_at);
  s.tokens_saved = v.figures.tokens_saved;
}

// Whether the summary may be kept: a row with a TAS that is not finite does
// not decode (its text says null), so its reads must go on failing as they
// did rather than list it.
bool summary_storable(const TraceSummary& s) {
  return !s.tas_score || std::isfinite(*s.tas_score);
}

// Writes the summary of the row `trace_row` keyed `key`, both its texts. A
// failure leaves the row without one, which the next read fills or decodes,
// so callers that write the row itself ignore it.
Status save_summary_row(sqlite::Database& db, std::int64_t trace_row, std::string_view key,
                        const TraceSummary& s) {
  if (!summary_storable(s)) return {};
  std::string summary;
  s.write_json(summary);
  const std::string figures = summary_figures(s);
  auto texts = prepare_bound(db, kSaveSummary, {});
  if (!texts) return fail(texts.error());
  for (const auto& b :
       {texts->bind_int64(1, trace_row), texts->bind_text(2, key), texts->bind_blob(3, summary)}) {
    if (!b) return b;
  }
  if (auto r = texts->run(); !r) return r;
  auto packed = prepare_bound(db, kSaveFigures, {});
  if (!packed) return fail(packed.error());
  for (const auto& b : {packed->bind_int64(1, trace_row), packed->bind_blob(2, figures)}) {
    if (!b) return b;
  }
  return packed->run();
}

// The summary of a row the store writes as `data`, when it may be kept: a
// row whose text is not valid UTF-8 fails every read, and so must its
// summary's reads.
std::optional<TraceSummary> summary_to_keep(const StoredTrace& row, std::string_view data) {
  if (!text::is_valid_utf8(data)) return std::nullopt;
  return TraceSummary::from_stored(row);
}

// Gives the summary of each row without one, inside one write transaction;
// true when every row has one afterwards. A row that cannot be read or
// decoded stops it (the summaries given so far are kept), and so does a
// failed write (a read-only file, a lock held past the busy timeout): false,
// and the caller reads the rows themselves, which reports such a row.
bool fill_missing_summaries(sqlite::Database& db) {
  bool complete = true;
  const Status written = db.write_transaction([&]() -> Status {
    std::vector<std::int64_t> missing;
    {
      auto stmt = db.prepare(kRowsWithoutSummary);
      if (!stmt) return fail(stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        missing.push_back(stmt->column_int64(0));
      }
    }
    auto read = db.prepare(kRowByRowid);
    if (!read) return fail(read.error());
    for (const std::int64_t rowid : missing) {
      if (auto s = read->reset(); !s) return s;
      if (auto s = read->bind_int64(1, rowid); !s) return s;
      auto row = read->step();
      if (!row) return fail(row.error());
      if (!*row) continue;
      auto data = read->column_text_view(0);
      auto key = read->column_text_view(1);
      std::optional<StoredTrace> stored;
      if (data && key) {
        if (auto rec = StoredTrace::from_json_text(*data)) stored = std::move(*rec);
      }
      if (!stored) {
        complete = false;
        return {};
      }
      const TraceSummary summary = TraceSummary::from_stored(*stored);
      if (!summary_storable(summary)) {
        complete = false;
        return {};
      }
      if (auto s = save_summary_row(db, rowid, *key, summary); !s) return s;
    }
    return {};
  });
  return written && complete;
}

// The rows of traces and of trace_summaries; none when they cannot be
// counted (no such table: a store the migration left alone).
std::optional<std::pair<std::int64_t, std::int64_t>> summary_counts(sqlite::Database& db) {
  auto stmt = db.prepare(kSummaryCounts);
  if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
  return std::pair{stmt->column_int64(0), stmt->column_int64(1)};
}

// The row count when trace_summaries counts as many rows as traces.
std::optional<std::size_t> equal_summary_count(sqlite::Database& db) {
  const auto counts = summary_counts(db);
  if (!counts || counts->first != counts->second) return std::nullopt;
  return static_cast<std::size_t>(counts->first);
}

// The number of rows when trace_summaries holds a summary for each (filling
// the missing ones first); none when the reads must decode the rows. The
// triggers keep every summary's row in place, so equal counts mean every row
// has its own; a summary left without its row (the triggers dropped for a
// while) is removed before the counts are trusted again.
std::optional<std::size_t> summarised_row_count(sqlite::Database& db) {
  const auto counts = summary_counts(db);
  if (!counts) return std::nullopt;
  if (counts->first == counts->second) return static_cast<std::size_t>(counts->first);
  if (!fill_missing_summaries(db)) return std::nullopt;
  if (auto rows = equal_summary_count(db)) return rows;
  if (!db.write_transaction([&] { return db.execute_batch(kOrphanSummaries); })) {
    return std::nullopt;
  }
  return equal_summary_count(db);
}

// Whether the stored figures are of this layout (true for an empty table or
// none); one row tells, since a change of layout gives them all anew.
bool summary_layout_current(sqlite::Database& db) {
  auto stmt = db.prepare(kFirstFigures);
  if (!stmt) return true;
  auto row = stmt->step();
  if (!row || !*row) return true;
  auto bytes = stmt->column_blob_view(0);
  return bytes && !bytes->empty() && static_cast<unsigned char>((*bytes)[0]) == kFiguresVersion;
}

// The table, its triggers and the summaries of the rows stored without one:
// an additive migration, which leaves a store it cannot change (a read-only
// file, a traces table of another shape) to the reads that decode rows.
void migrate_trace_summaries(sqlite::Database& db) {
  if (!db.prepare(kTracesShape)) return;
  auto objects = db.prepare(kSummaryObjects);
  if (!objects) return;
  auto row = objects->step();
  if (!row || !*row) return;
  if (objects->column_int64(0) != kSummaryObjectCount || !summary_layout_current(db)) {
    // Summaries kept while a trigger was missing may describe rows changed
    // since, and those of another layout cannot be read: they are all given
    // anew.
    const Status made = db.write_transaction([&]() -> Status {
      if (auto s = db.execute_batch(kTraceSummariesSchema); !s) return s;
      return db.execute_batch(kClearSummaries);
    });
    if (!made) return;
  }
  static_cast<void>(summarised_row_count(db));
}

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

// Column 0 of the current row of kSummaryTexts: compact JSON, checked as
// UTF-8 when written.
Status read_summary_text(const sqlite::Statement& stmt, std::string_view& out) {
  auto text = stmt.column_blob_view(0);
  if (!text) return fail(std::move(text.error()));
  out = *text;
  return {};
}

// Column 0 of the current row of kSummaryFigures, in place.
Status read_figures_row(const sqlite::Statement& stmt, FiguresView& v) {
  auto bytes = stmt.column_blob_view(0);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!read_figures_view(*bytes, v)) return fail("unreadable summary figures");
  return {};
}

// The same into a summary.
Status read_summary_row(const sqlite::Statement& stmt, TraceSummary& s) {
  FiguresView v;
  if (auto r = read_figures_row(stmt, v); !r) return r;
  assign_summary(v, s);
  return {};
}

// A row of kSummaryFiguresAndRows.
struct FiguresAndRow {
  FiguresView view;
  std::int64_t trace_row = 0;
};

Status read_figures_and_row(const sqlite::Statement& stmt, FiguresAndRow& r) {
  r.trace_row = stmt.column_int64(1);
  return read_figures_row(stmt, r.view);
}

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

// Reads every row in order, decoding each, and folds it into `acc` with
// `fold(acc, StoredTrace&&)`; the outer result carries the statement's
// failures, the inner one the first row that does not decode.
template <class T, class Fold>
Result<Result<T>> fold_stored_rows(sqlite::Database& db, T acc, Fold& fold) {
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
      return Result<T>(
          fail(Error::with_cause("deserialise StoredTrace", std::move(rec.error()))));
    }
    fold(acc, std::move(*rec));
  }
}

// Runs `scan(stmt, rows)` over the statement `sql` of the summary tables
// when they cover every row, which answers whether it read all `rows`
// rows; false when they do not, or when the scan fails, so that the caller
// decodes the rows instead (which fails as the trouble deserves). The count
// and the scan share one read transaction, as another program may write
// between them.
template <class Scan>
bool scan_summaries(sqlite::Database& db, std::string_view sql, Scan&& scan) {
  const PageCacheReads reads(db);
  bool scanned = false;
  bool damaged = false;
  for (int attempt = 0; attempt < 2 && !scanned && !damaged; ++attempt) {
    // Rows without a summary get theirs first (a write of its own).
    if (attempt == 1 && !summarised_row_count(db)) return false;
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
    static_cast<void>(db.write_transaction([&] { return db.execute_batch(kClearSummaries); }));
  }
  return scanned;
}

// Folds the summary of every row, in row order, into a new T with
// `fold(T&, const TraceSummary&)`: from trace_summaries when it covers every
// row, else from the decoded rows (with fold_stored_rows' failures).
template <class T, class Fold>
Result<Result<T>> fold_summary_rows(sqlite::Database& db, Fold& fold) {
  T acc{};
  const bool scanned = scan_summaries(db, kSummaryFigures, [&](sqlite::Statement& stmt,
                                                               std::size_t rows) {
    SummaryCursor<TraceSummary, read_summary_row> cursor(stmt, rows);
    for (const TraceSummary& row : cursor) fold(acc, row);
    return cursor.read_all();
  });
  if (scanned) return Result<T>(std::move(acc));
  auto from_row = [&fold](T& a, StoredTrace&& stored) {
    fold(a, TraceSummary::from_stored(stored));
  };
  return fold_stored_rows(db, T{}, from_row);
}

// The two folds of one dashboard read.
struct DashboardFolds {
  AgentRankingFold agents;
  DashboardFold dashboard;
};

// Runs `each(const TraceSummary&)` for the summary of each of `rows` (trace_row
// values), in order; false when one is not there.
template <class Each>
bool each_summary_at(sqlite::Database& db, const std::vector<std::int64_t>& rows, Each&& each) {
  auto at = db.prepare(kSummaryFiguresAt);
  if (!at) return false;
  TraceSummary s;
  for (const std::int64_t row : rows) {
    if (!at->reset() || !at->bind_int64(1, row)) return false;
    auto found = at->step();
    if (!found || !*found || !read_summary_row(*at, s)) return false;
    each(s);
  }
  return true;
}

// The compact JSON of the dashboard, written from one pass over the figures
// with the trend points' stored texts; without a complete table, the
// DashboardStats of the decoded rows written (with fold_stored_rows'
// failures).
Result<Result<std::string>> dashboard_text(sqlite::Database& db) {
  std::string out;
  const bool scanned = scan_summaries(db, kSummaryFiguresAndRows, [&](sqlite::Statement& stmt,
                                                                      std::size_t rows) {
    AgentRankingFold agents;
    DashboardTotals totals;
    NewestRows<std::int64_t> newest;
    DashboardJsonWriter writer(out, rows);
    SummaryCursor<FiguresAndRow, read_figures_and_row> cursor(stmt, rows);
    for (const FiguresAndRow& row : cursor) {
      const SummaryFigures& f = row.view.figures;
      agents.add(f);
      totals.add(f);
      if (f.tas_score) writer.add_point(f.stored_at, row.view.trend_point);
      newest.offer(f.stored_at, [&row](std::int64_t& kept) { kept = row.trace_row; });
    }
    if (!cursor.read_all()) return false;
    DashboardStats head;
    totals.finish(head);
    head.agent_rankings = agents.finish();
    head.total_agents = head.agent_rankings.size();
    if (!each_summary_at(db, std::move(newest).take(), [&head](const TraceSummary& s) {
          head.recent_traces.push_back(s);
        })) {
      return false;
    }
    std::move(writer).finish(head);
    return true;
  });
  if (scanned) return Result<std::string>(std::move(out));
  auto both = [](DashboardFolds& folds, const TraceSummary& row) {
    folds.agents.add(row.figures());
    folds.dashboard.add(row);
  };
  auto folds = fold_summary_rows<DashboardFolds>(db, both);
  if (!folds) return fail(std::move(folds.error()));
  if (!*folds) return Result<std::string>(fail(std::move(folds->error())));
  out.clear();
  std::move((*folds)->dashboard).finish((*folds)->agents.finish()).write_json(out);
  return Result<std::string>(std::move(out));
}

// The compact JSON array of every row's summary, in row order, written as
// the summary texts are read; the failures of fold_summary_rows.
Result<Result<std::string>> summary_list_json(sqlite::Database& db) {
  std::string out;
  const bool scanned = scan_summaries(db, kSummaryTexts, [&](sqlite::Statement& stmt,
                                                             std::size_t rows) {
    SummaryCursor<std::string_view, read_summary_text> cursor(stmt, rows);
    json::write_array(json::Out{out}, cursor,
                      [](json::Out o, std::string_view summary) { o.buf.append(summary); });
    return cursor.read_all();
  });
  if (scanned) return Result<std::string>(std::move(out));
  auto collect = [](std::vector<TraceSummary>& list, StoredTrace&& stored) {
    list.push_back(TraceSummary::from_stored(stored));
  };
  auto list = fold_stored_rows(db, std::vector<TraceSummary>(), collect);
  if (!list) return fail(std::move(list.error()));
  if (!*list) return Result<std::string>(fail(std::move(list->error())));
  out.clear();
  json::Codec<std::vector<TraceSummary>>::write(json::Out{out}, **list);
  return Result<std::string>(std::move(out));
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

  // A merged row's summary comes from the merged trace at hand; a first
  // text's is given by the next read (decoding it here would hold up the
  // requests sharing the commit).
  std::string merged;
  std::optional<TraceSummary> summary;
  std::string_view row = w.row_if_first;
  if (stored > 0 && w.merge) {
    auto parts = stored_span_parts(db, w.trace_id);
    if (!parts) return fail(std::move(parts.error()));
    auto trace = w.merge(std::move(*parts), w.parts);
    if (!trace) return fail(std::move(trace.error()));
    const StoredTrace stored_row{now_rfc3339(), std::move(*trace), std::nullopt};
    stored_row.write_json(merged);
    summary = summary_to_keep(stored_row, merged);
    row = merged;
  }
  auto rowid = upsert_trace_row(db, w.trace_id, row);
  if (!rowid) return fail(std::move(rowid.error()));
  if (summary) static_cast<void>(save_summary_row(db, *rowid, w.trace_id, *summary));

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
  if (!text) return fail(text.error());
  if (!*text) return std::optional<R>();
  auto rec = R::from_json_text(**text);
  if (!rec) return fail(Error::with_cause(std::string(context), std::move(rec.error())));
  return std::optional<R>(std::move(*rec));
}

// --- replies kept between reads ------------------------------------------------
// The listing's and the dashboard's last texts, kept while the database is
// as it was when they were read, so that a dashboard polled on an unchanged
// store costs a copy: PRAGMA data_version changes with every commit of
// another connection, total_changes() with every row this connection
// inserts, changes or deletes (a rolled-back one too, which only costs a
// fresh read). Each connection has a thread of its own, so the thread's
// copies are the connection's.
struct KeptReply {
  bool valid = false;
  std::int64_t data_version = 0;
  std::int64_t changes = 0;
  std::string text;
};
thread_local KeptReply kept_listing;
thread_local KeptReply kept_dashboard;

std::optional<std::int64_t> first_integer(sqlite::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
  return stmt->column_int64(0);
}

// `kept`'s text while the database is unchanged since it was kept, else
// what `read(db)` answers, which is kept when it succeeds. The commits of
// others are read before the read, so none after it goes unseen; this
// connection's own changes after it, as the read may give missing summaries.
template <class Read>
Result<Result<std::string>> kept_or_read(sqlite::Database& db, KeptReply& kept, Read&& read) {
  const auto version = first_integer(db, "PRAGMA data_version");
  if (version && kept.valid && kept.data_version == *version &&
      first_integer(db, "SELECT total_changes()") == kept.changes) {
    return Result<std::string>(kept.text);
  }
  kept.valid = false;
  auto answer = read(db);
  const auto changes = first_integer(db, "SELECT total_changes()");
  if (version && changes && answer && *answer) {
    kept.text.assign(**answer);
    kept.data_version = *version;
    kept.changes = *changes;
    kept.valid = true;
  }
  return answer;
}

// The outer result carries a read's statement failures (run adds the
// context); the inner one a row that does not decode, which keeps its own.
template <class T>
Result<T> flatten_read(Result<Result<T>> r) {
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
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
  return run<Result<T>>("all_stored",
                        [acc = std::move(acc), fold = std::move(fold)](
                            sqlite::Database& db) mutable -> Result<Result<T>> {
                          return fold_stored_rows(db, std::move(acc), fold);
                        })
      .then(flatten_read<T>);
}

template <class T, class Fold, class Finish>
auto TraceStore::fold_summaries(Fold fold, Finish finish) const
    -> StoreCall<std::invoke_result_t<Finish, T&&>> {
  using Out = std::invoke_result_t<Finish, T&&>;
  return run<Result<Out>>(
             "all_stored",
             [fold = std::move(fold), finish = std::move(finish)](
                 sqlite::Database& db) mutable -> Result<Result<Out>> {
               auto folded = fold_summary_rows<T>(db, fold);
               if (!folded) return fail(std::move(folded.error()));
               if (!*folded) return Result<Out>(fail(std::move(folded->error())));
               return Result<Out>(finish(std::move(**folded)));
             })
      .then(flatten_read<Out>);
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
    if (auto s = db.execute_batch(kSpanPartsSchema); !s) return s;
    migrate_trace_summaries(db);
    return {};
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
  std::optional<TraceSummary> summary = summary_to_keep(row, data);
  return run<void>("save_trace", [key = row.trace.trace_id, data = std::move(data),
                                  summary = std::move(summary)](sqlite::Database& db) {
    return db.write_transaction([&]() -> Status {
      auto rowid = upsert_trace_row(db, key, data);
      if (!rowid) return fail(std::move(rowid.error()));
      if (summary) static_cast<void>(save_summary_row(db, *rowid, key, *summary));
      return {};
    });
  });
}

StoreCall<std::vector<StoredTrace>> TraceStore::all_stored() const {
  return fold_stored(std::vector<StoredTrace>(), [](std::vector<StoredTrace>& rows,
                                                    StoredTrace&& row) {
    rows.push_back(std::move(row));
  });
}

template <class R>
StoreCall<std::optional<R>> TraceStore::get_one(std::string context, std::string_view sql,
                                                std::string id, std::string_view record) const {
  return run<std::optional<std::string>>(
             std::move(context),
             [sql, id = std::move(id)](sqlite::Database& db) { return first_text(db, sql, id); })
      .then([decode = "deserialise " + std::string(record)](
                Result<std::optional<std::string>> text) {
        return decode_one<R>(std::move(text), decode);
      });
}

StoreCall<std::optional<StoredTrace>> TraceStore::get_trace(std::string id) const {
  return get_one<StoredTrace>("get_trace", kGetTrace, std::move(id), "StoredTrace");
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
  return get_one<KgpEntry>("get_kb_entry", kGetKbEntry, std::move(id), "KgpEntry");
}

StoreCall<void> TraceStore::delete_kb_entry(std::string id) const {
  return run<void>("delete_kb_entry", [id = std::move(id)](sqlite::Database& db) {
    return execute_write(db, kDeleteKbEntry, {id});
  });
}

// --- summaries and aggregates ---------------------------------------------------

StoreCall<std::vector<TraceSummary>> TraceStore::list_traces() const {
  return fold_summaries<std::vector<TraceSummary>>(
      [](std::vector<TraceSummary>& rows, const TraceSummary& row) { rows.push_back(row); },
      [](std::vector<TraceSummary>&& rows) { return std::move(rows); });
}

StoreCall<std::string> TraceStore::list_traces_json() const {
  return run<Result<std::string>>("all_stored", [](sqlite::Database& db) {
           return kept_or_read(db, kept_listing, summary_list_json);
         })
      .then(flatten_read<std::string>);
}

StoreCall<std::vector<AgentStats>> TraceStore::list_agents() const {
  return fold_summaries<AgentRankingFold>(
      [](AgentRankingFold& fold, const TraceSummary& row) { fold.add(row.figures()); },
      [](AgentRankingFold&& fold) { return fold.finish(); });
}

StoreCall<std::string> TraceStore::dashboard_json() const {
  return run<Result<std::string>>("all_stored", [](sqlite::Database& db) {
           return kept_or_read(db, kept_dashboard, dashboard_text);
         })
      .then(flatten_read<std::string>);
}

StoreCall<DashboardStats> TraceStore::dashboard_stats() const {
  return fold_summaries<DashboardFolds>(
      [](DashboardFolds& folds, const TraceSummary& row) {
        folds.agents.add(row.figures());
        folds.dashboard.add(row);
      },
      [](DashboardFolds&& folds) {
        return std::move(folds.dashboard).finish(folds.agents.finish());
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
