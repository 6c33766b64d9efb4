#include "store/summary_rows.h"

#include <bit>
#include <cmath>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "store/agent_stats.h"
#include "store/dashboard_stats.h"
#include "store/packed_bytes.h"

namespace kf {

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

}  // namespace kf

namespace kf::store_detail {
namespace {

constexpr std::string_view kSummaryObjects =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('trace_summaries', 'trace_figures', "
    "'trace_summaries_after_insert', 'trace_summaries_after_update', "
    "'trace_summaries_after_delete')";
constexpr std::int64_t kSummaryObjectCount = 5;
// Each count through the smallest index, which holds the keys only.
constexpr std::string_view kSummaryCounts =
    "SELECT (SELECT count(*) FROM traces), (SELECT count(*) FROM trace_summaries)";
constexpr std::string_view kClearSummaries =
    "DELETE FROM trace_figures; DELETE FROM trace_summaries;";
// Through the key's index, which holds the rowid: the rows' own pages stay
// unread.
constexpr std::string_view kOrphanSummaries =
    "DELETE FROM trace_summaries WHERE NOT EXISTS (SELECT 1 FROM traces t "
    "WHERE t.id = trace_summaries.id AND +t.rowid = trace_summaries.trace_row);"
    "DELETE FROM trace_figures WHERE trace_row NOT IN (SELECT trace_row FROM trace_summaries);";
constexpr std::string_view kSaveSummary =
    "INSERT OR REPLACE INTO trace_summaries (trace_row, id, summary) VALUES (?1, ?2, ?3)";
constexpr std::string_view kSaveFigures =
    "INSERT OR REPLACE INTO trace_figures (trace_row, figures) VALUES (?1, ?2)";
constexpr std::string_view kSummaryFiguresAndRows =
    "SELECT figures, trace_row FROM trace_figures ORDER BY trace_row";
constexpr std::string_view kFirstFigures = "SELECT figures FROM trace_figures LIMIT 1";
constexpr std::string_view kSummaryFiguresAt =
    "SELECT figures FROM trace_figures WHERE trace_row = ?1";

// The figures column: the layout's version byte (kFiguresVersion), a flag
// byte (bit 0 tas_score, bit 1 grade, bit 2 tokens_saved present),
// total_steps (8 bytes), total_tokens (4), tas_score (its 8 IEEE bytes, so
// every double reads back as it was) and tokens_saved (4), least significant
// byte first, then trace_id, agent_name, framework, grade (empty when
// absent), stored_at and the row's TAS trend point as compact JSON (empty
// without a TAS), each a 4-byte length and its bytes.
constexpr unsigned char kFiguresVersion = 1;
constexpr unsigned char kFigureTas = 1, kFigureGrade = 2, kFigureSaved = 4;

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
  put_packed_uint(out, s.total_steps, 8);
  put_packed_uint(out, s.total_tokens, 4);
  put_packed_uint(out, std::bit_cast<std::uint64_t>(s.tas_score.value_or(0.0)), 8);
  put_packed_uint(out, s.tokens_saved.value_or(0), 4);
  const std::string_view grade = s.grade ? std::string_view(*s.grade) : std::string_view();
  for (const std::string_view text :
       {std::string_view(s.trace_id), std::string_view(s.agent_name), std::string_view(s.framework),
        grade, std::string_view(s.stored_at), std::string_view(point)}) {
    put_packed_text(out, text);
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
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != kFiguresVersion) return false;
  const auto flags = static_cast<unsigned char>(in[1]);
  PackedReader r(in, 2);
  std::uint64_t tokens = 0, tas = 0, saved = 0;
  std::string_view grade;
  if (!r.uint(8, v.total_steps) || !r.uint(4, tokens) || !r.uint(8, tas) || !r.uint(4, saved) ||
      !r.text(v.trace_id) || !r.text(v.figures.agent_name) || !r.text(v.framework) ||
      !r.text(grade) || !r.text(v.figures.stored_at) || !r.text(v.trend_point)) {
    return false;
  }
  v.figures.total_tokens = static_cast<std::uint32_t>(tokens);
  v.figures.tas_score.reset();
  if (flags & kFigureTas) v.figures.tas_score = std::bit_cast<double>(tas);
  v.figures.tokens_saved.reset();
  if (flags & kFigureSaved) v.figures.tokens_saved = static_cast<std::uint32_t>(saved);
  v.grade.reset();
  if (flags & kFigureGrade) v.grade = grade;
  return r.at_end();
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
bool summary_storable(const TraceSummary& s) { return !s.tas_score || std::isfinite(*s.tas_score); }

// The rows of traces and of trace_summaries; none when they cannot be
// counted (no such table: a store the migration left alone).
std::optional<std::pair<std::int64_t, std::int64_t>> summary_counts(sqlite::Database& db) {
  auto stmt = db.prepare(kSummaryCounts);
  if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
  return std::pair{stmt->column_int64(0), stmt->column_int64(1)};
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

// A row of kSummaryFiguresAndRows.
struct FiguresAndRow {
  FiguresView view;
  std::int64_t trace_row = 0;
};

Status read_figures_and_row(const sqlite::Statement& stmt, FiguresAndRow& r) {
  r.trace_row = stmt.column_int64(1);
  return read_figures_row(stmt, r.view);
}

// The two folds of one dashboard read.
struct DashboardFolds {
  AgentRankingFold agents;
  DashboardFold dashboard;
};

}  // namespace

Status read_summary_row(const sqlite::Statement& stmt, TraceSummary& s) {
  FiguresView v;
  if (auto r = read_figures_row(stmt, v); !r) return r;
  assign_summary(v, s);
  return {};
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

std::optional<std::size_t> equal_summary_count(sqlite::Database& db) {
  const auto counts = summary_counts(db);
  if (!counts || counts->first != counts->second) return std::nullopt;
  return static_cast<std::size_t>(counts->first);
}

void clear_summaries(sqlite::Database& db) {
  static_cast<void>(db.write_transaction([&] { return db.execute_batch(kClearSummaries); }));
}

std::optional<std::size_t> summarised_row_count(Connection& conn) {
  sqlite::Database& db = conn.db();
  const auto counts = summary_counts(db);
  if (!counts) return std::nullopt;
  if (counts->first == counts->second) return static_cast<std::size_t>(counts->first);
  if (!conn.writable()) {
    conn.hand_to_writer([](sqlite::Database& writer) {
      static_cast<void>(fill_missing_facts(writer));
      if (equal_summary_count(writer)) return;
      static_cast<void>(
          writer.write_transaction([&] { return writer.execute_batch(kOrphanSummaries); }));
    });
    return std::nullopt;
  }
  // The triggers keep every summary's row in place, so equal counts mean
  // every row has its own; a summary left without its row (the triggers
  // dropped for a while) is removed before the counts are trusted again.
  if (!fill_missing_facts(db)) return std::nullopt;
  if (auto rows = equal_summary_count(db)) return rows;
  if (!db.write_transaction([&] { return db.execute_batch(kOrphanSummaries); })) {
    return std::nullopt;
  }
  return equal_summary_count(db);
}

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
    static_cast<void>(db.write_transaction([&]() -> Status {
      if (auto s = db.execute_batch(kTraceSummariesSchema); !s) return s;
      return db.execute_batch(kClearSummaries);
    }));
  }
}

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
Result<std::string> dashboard_text(Connection& conn) {
  sqlite::Database& db = conn.db();
  std::string out;
  const bool scanned =
      scan_summaries(conn, kSummaryFiguresAndRows, [&](sqlite::Statement& stmt, std::size_t rows) {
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
        if (!each_summary_at(db, std::move(newest).take(),
                             [&head](const TraceSummary& s) { head.recent_traces.push_back(s); })) {
          return false;
        }
        std::move(writer).finish(head);
        return true;
      });
  if (scanned) return out;
  auto both = [](DashboardFolds& folds, const TraceSummary& row) {
    folds.agents.add(row.figures());
    folds.dashboard.add(row);
  };
  auto folds = fold_summary_rows<DashboardFolds>(conn, both);
  if (!folds) return fail(std::move(folds.error()));
  out.clear();
  std::move(folds->dashboard).finish(folds->agents.finish()).write_json(out);
  return out;
}

// The compact JSON array of every row's summary, in row order, written as
// the summary texts are read; the failures of fold_summary_rows.
Result<std::string> summary_list_json(Connection& conn) {
  sqlite::Database& db = conn.db();
  std::string out;
  const bool scanned =
      scan_summaries(conn, kSummaryTexts, [&](sqlite::Statement& stmt, std::size_t rows) {
        SummaryCursor<std::string_view, read_summary_text> cursor(stmt, rows);
        json::write_array(json::Out{out}, cursor,
                          [](json::Out o, std::string_view summary) { o.buf.append(summary); });
        return cursor.read_all();
      });
  if (scanned) return out;
  auto collect = [](std::vector<TraceSummary>& list, StoredTrace&& stored) {
    list.push_back(TraceSummary::from_stored(stored));
  };
  auto list = fold_stored_rows(db, std::vector<TraceSummary>(), collect);
  if (!list) return fail(std::move(list.error()));
  out.clear();
  json::Codec<std::vector<TraceSummary>>::write(json::Out{out}, *list);
  return out;
}

}  // namespace kf::store_detail
