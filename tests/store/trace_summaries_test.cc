// The summary rows kept beside the traces: every summary read (list_traces,
// list_traces_json, list_agents, dashboard_stats, dashboard_json) answers
// what decoding the rows answers, after each kind of write by the store or
// by another program, and reads the summary table whenever it covers the
// rows; a store of the shape before the table opens, gains it and lists;
// one that cannot take it (read-only) lists by decoding; a row that does not
// decode still fails them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "store/sqlite.h"
#include "store/trace_store.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

// Drives a trace store through a chain of writes and, after each, compares its quick reads with
// answers worked out from the fully decoded rows. The helpers at the top build traces, reports and
// row texts, and a second SQLite connection plays the other program, both to write behind the
// store's back and to count table rows. The long test keeps one database file for its whole run,
// so each step starts from what the steps before it left. The shorter tests each start from a new
// store and cover a file without summary tables, a read-only file and a row that cannot be
// decoded.
Trace listed_trace(std::string id, std::string agent, std::size_t steps) {
  Trace t;
  t.trace_id = std::move(id);
  t.agent_name = std::move(agent);
  t.framework = "raw";
  for (std::size_t i = 0; i < steps; ++i) {
    TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    s.content = "step \"" + std::to_string(i + 1) + "\"";  // a text that needs escaping
    s.tokens = static_cast<std::uint32_t>(7 * (i + 1));
    t.steps.push_back(std::move(s));
  }
  return t;
}

// Copies the id, agent and step count from `t`, so report and trace agree; fields not set here
// keep their defaults.
TraceReport listed_report(const Trace& t, double tas, std::uint32_t saved, Grade grade) {
  TraceReport r;
  r.trace_id = t.trace_id;
  r.agent_name = t.agent_name;
  r.total_steps = t.steps.size();
  r.score.score = tas;
  r.score.grade = grade;
  r.savings.tokens_saved = saved;
  return r;
}

// Gives the text for the `data` column of a row written past the store, with a `stored_at` the
// test picks.
std::string row_text(std::string stored_at, Trace t, std::optional<TraceReport> report) {
  std::string out;
  StoredTrace{std::move(stored_at), std::move(t), std::move(report)}.write_json(out);
  return out;
}

// Runs `sql` with `params` bound as texts on a second connection, as another
// program (or an earlier version of this one) would.
void foreign_sql(const std::string& path, const std::string& sql,
                 const std::vector<std::string>& params = {}) {
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db) << db.error().chained();
  // Callers that pass several statements pass no params. A failed ASSERT in this helper returns
  // from the helper only; the calling test goes on.
  if (params.empty()) {
    auto s = db->execute_batch(sql);
    ASSERT_TRUE(s) << sql << ": " << s.error().chained();
    return;
  }
  auto stmt = db->prepare(sql);
  ASSERT_TRUE(stmt) << stmt.error().chained();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to ?1.
    ASSERT_TRUE(stmt->bind_text(static_cast<int>(i + 1), params[i]));
  }
  auto s = stmt->run();
  ASSERT_TRUE(s) << sql << ": " << s.error().chained();
}

// The first column of the one row `sql` answers on a second connection; -1
// when it fails (no such table).
std::int64_t foreign_count(const std::string& path, const std::string& sql) {
  auto db = sqlite::Database::open(path);
  if (!db) return -1;
  auto stmt = db->prepare(sql);
  // A failed step and an answer without rows both give -1, which no count(*) can return.
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int64(0);
}

// Each statement ends in a semicolon, so callers can append more SQL. There is no IF EXISTS:
// running this when a trigger is already gone fails the batch.
constexpr std::string_view kDropSummaryTriggers =
    "DROP TRIGGER trace_summaries_after_insert;"
    "DROP TRIGGER trace_summaries_after_update;"
    "DROP TRIGGER trace_summaries_after_delete;";

// The rows of trace_summaries when trace_figures has as many, else -2.
std::int64_t summary_row_count(const std::string& path) {
  const std::int64_t texts = foreign_count(path, "SELECT count(*) FROM trace_summaries");
  // With both tables missing, -1 equals -1 and the answer is -1. With 5 texts and 4 figures, or
  // just one table missing, it is -2, which matches neither a row count nor the -1 expected for
  // dropped tables.
  return texts == foreign_count(path, "SELECT count(*) FROM trace_figures") ? texts : -2;
}

// Every summary read answers what the rows, decoded and summarised, give.
void expect_reads_match_rows(const TraceStore& store, const std::string& label) {
  // The decoded rows are the reference for all that follows. Their order counts too, since the
  // lists are compared element by element.
  auto rows = store.all_stored().wait();
  ASSERT_TRUE(rows) << label << ": " << rows.error().chained();
  std::vector<TraceSummary> expected;
  for (const auto& row : *rows) expected.push_back(TraceSummary::from_stored(row));

  auto listed = store.list_traces().wait();
  ASSERT_TRUE(listed) << label << ": " << listed.error().chained();
  EXPECT_EQ(*listed, expected) << label;
  std::string json;
  json::Codec<std::vector<TraceSummary>>::write(json::Out{json}, expected);
  // Twice: the second answer is the kept one.
  for (int i = 0; i < 2; ++i) {
    auto text = store.list_traces_json().wait();
    ASSERT_TRUE(text) << label << ": " << text.error().chained();
    EXPECT_EQ(**text, json) << label;
  }

  // The expected ranking comes from the same `rank_agents`, so a difference points at the
  // summaries the store fed in, not at the ranking rules.
  const std::vector<AgentStats> ranking = rank_agents(expected);
  auto agents = store.list_agents().wait();
  ASSERT_TRUE(agents) << label;
  EXPECT_EQ(*agents, ranking) << label;
  const DashboardStats expected_dashboard = build_dashboard_stats(expected, ranking);
  auto dashboard = store.dashboard_stats().wait();
  ASSERT_TRUE(dashboard) << label;
  EXPECT_EQ(*dashboard, expected_dashboard) << label;
  std::string dashboard_json;
  expected_dashboard.write_json(dashboard_json);
  for (int i = 0; i < 2; ++i) {
    auto dashboard_text = store.dashboard_json().wait();
    ASSERT_TRUE(dashboard_text) << label << ": " << dashboard_text.error().chained();
    EXPECT_EQ(**dashboard_text, dashboard_json) << label;
  }
}

TEST(TraceSummaries, ReadsAgreeWithTheRowsAfterEveryKindOfWrite) {
  test::TempDir dir;
  const std::string path = dir.file("store.db");
  // An optional, so a step can assign a newly opened store; the lambdas hold it by reference and
  // use the new one from then on. The right side runs first, so the new store opens while the old
  // one is still open.
  std::optional<TraceStore> store = *TraceStore::open(path).wait();
  // Without a `tas` the trace is saved with no report. With one, tokens saved are ten per step:
  // save("t1", "planner", 3, 80.0) reports 30.
  const auto save = [&](const std::string& id, const std::string& agent, std::size_t steps,
                        std::optional<double> tas) {
    Trace t = listed_trace(id, agent, steps);
    std::optional<TraceReport> r;
    if (tas) r = listed_report(t, *tas, static_cast<std::uint32_t>(steps * 10), Grade::Fair);
    ASSERT_TRUE(store->save_trace(t, r).wait());
  };
  // A trace whose parts came in several writes is assembled by the reads,
  // with the latest write's source: its `steps` and a step per part.
  set_span_trace_assembly([](const std::string& id, std::vector<SpanPartText> parts,
                             const std::string& source) -> Result<Trace> {
    // `source` must be a decimal number, as `span_write` makes it. For the second write of o1,
    // source "3" with the parts span-2 and span-3 gives 3 + 2 = 5 steps.
    return listed_trace(id, "otlp", std::stoul(source) + parts.size());
  });
  // An OTLP write of one span; a stored trace merges into `steps` steps and
  // one per part.
  const auto span_write = [&](const std::string& id, std::size_t steps) {
    SpanTraceWrite w;
    w.trace_id = id;
    // The name carries the step count, so two writes for one trace need different counts to bring
    // different parts.
    w.parts = {SpanPartText{"span-" + std::to_string(steps), "{}"}};
    w.row_if_first =
        row_text("2025-02-01T00:00:00+00:00", listed_trace(id, "otlp", steps), std::nullopt);
    w.source = std::to_string(steps);
    std::vector<SpanTraceWrite> writes;
    writes.push_back(std::move(w));
    ASSERT_TRUE(store->save_span_traces("", std::move(writes)).wait());
  };
  // Its time lies before the 2025-02-01 of the o1 row although it is inserted later, so order by
  // time and order by insertion differ.
  const std::string foreign_row =
      row_text("2024-12-31T23:59:59+00:00", listed_trace("f1", "foreign", 4),
               listed_report(listed_trace("f1", "foreign", 4), 61.25, 5, Grade::Good));

  struct Step {
    const char* label;
    std::function<void()> write;
    // False only for the step that leaves the summary tables dropped; the count expected then is
    // -1.
    bool table_covers_rows = true;
  };
  // The order matters. The rows go from t1 to t4, plus o1 and f1 (6), less t1 (5), less f1 (4),
  // plus t5 (5).
  const Step steps[] = {
      {"empty", [] {}},
      {"saved with and without reports",
       [&] {
         save("t1", "planner", 3, 80.0);
         save("t2", "coder", 1, std::nullopt);
         save("t3", "planner", 5, 55.5);
         save("t4", "Planner", 2, 91.0);
       }},
      {"an upsert keeps the row's place and takes the new summary",
       [&] { save("t1", "planner", 6, 42.0); }},
      {"deleted, then saved again last",
       [&] {
         ASSERT_TRUE(store->delete_trace("t2").wait());
         save("t2", "coder", 2, 70.0);
       }},
      {"an OTLP first text", [&] { span_write("o1", 2); }},
      {"an OTLP merge over stored parts", [&] { span_write("o1", 3); }},
      {"another program inserts a row",
       [&] {
         foreign_sql(path, "INSERT INTO traces (id, data) VALUES ('f1', ?1)", {foreign_row});
       }},
      {"another program changes a row",
       [&] {
         // The new text has no report and 9 steps in place of 5, so a summary kept from before
         // would differ in both.
         foreign_sql(path, "UPDATE traces SET data = ?1 WHERE id = 't3'",
                     {row_text("2025-03-01T00:00:00+00:00", listed_trace("t3", "planner", 9),
                               std::nullopt)});
       }},
      {"another program replaces a row",
       [&] {
         // REPLACE removes the old row without firing delete triggers unless recursive_triggers is
         // on. A summary left behind would show as one row too many in the count.
         foreign_sql(path, "INSERT OR REPLACE INTO traces (id, data) VALUES ('t4', ?1)",
                     {row_text("2025-03-02T00:00:00+00:00", listed_trace("t4", "Planner", 1),
                               std::nullopt)});
       }},
      {"another program deletes a row",
       [&] { foreign_sql(path, "DELETE FROM traces WHERE id = 't1'"); }},
      {"another program deletes a row while the triggers are gone",
       [&] {
         // The triggers go first in the batch, so the delete runs without them. The count is taken
         // after the reads, so the left-over summary must be gone by then.
         foreign_sql(path,
                     std::string(kDropSummaryTriggers) + "DELETE FROM traces WHERE id = 'f1';");
       }},
      {"another program changes a row while the triggers are gone, then a reopen",
       [&] {
         // Drops no triggers itself and relies on the step before. The number of rows stays the
         // same, so only the comparison of contents can catch an old summary: t2 goes from 2 steps
         // to 8.
         foreign_sql(
             path, "UPDATE traces SET data = ?1 WHERE id = 't2'",
             {row_text("2025-03-03T00:00:00+00:00", listed_trace("t2", "coder", 8), std::nullopt)});
         store = *TraceStore::open(path).wait();
       }},
      {"a summary the store cannot read is given anew",
       [&] {
         // The row stays in place, so the counts still agree and only the reads can show the
         // damage.
         foreign_sql(path,
                     "UPDATE trace_figures SET figures = x'02' "
                     "WHERE trace_row = (SELECT max(trace_row) FROM trace_figures)");
       }},
      {"a summary's figures gone missing are given anew",
       [&] {
         // The text row stays without its figures, so `summary_row_count` gives -2 until the
         // figures are back.
         foreign_sql(path,
                     "DELETE FROM trace_figures "
                     "WHERE trace_row = (SELECT min(trace_row) FROM trace_figures)");
       }},
      {"another program removes the summaries: reads decode the rows, saves go on",
       [&] {
         // Dropping the triggers succeeds only if the earlier reopen put them back. They go before
         // the tables, so that none is left to name a missing table when t5 is saved.
         foreign_sql(path, std::string(kDropSummaryTriggers) +
                               "DROP TABLE trace_summaries; DROP TABLE trace_figures;");
         save("t5", "reviewer", 2, 66.0);
       },
       false},
      {"reopened, the table is back and filled", [&] { store = *TraceStore::open(path).wait(); }},
  };
  for (const auto& step : steps) {
    step.write();
    // Reads come before the counts, so whatever a read repairs is already in the file when the
    // tables are counted.
    expect_reads_match_rows(*store, step.label);
    const std::int64_t rows = foreign_count(path, "SELECT count(*) FROM traces");
    EXPECT_EQ(summary_row_count(path), step.table_covers_rows ? rows : -1) << step.label;
  }
  // The assembler is set through a free function, not on the store, so it is cleared for the tests
  // that follow. A failed ASSERT inside a lambda leaves only that lambda, so this line is still
  // reached.
  set_span_trace_assembly({});
}

TEST(TraceSummaries, AStoreOfTheEarlierShapeGainsThemAtOpen) {
  test::TempDir dir;
  const std::string path = dir.file("old.db");
  // Creates the trace and span part tables alone, without the summary tables.
  foreign_sql(path, std::string(kStoreSchema) + std::string(kSpanPartsSchema));
  const Trace scored = listed_trace("s1", "planner", 3);
  // Inserted with the times :02, :01 and :03, so a listing in the wrong order would not match.
  foreign_sql(
      path, "INSERT INTO traces (id, data) VALUES ('s1', ?1), ('b1', ?2), ('s2', ?3)",
      {row_text("2025-01-01T00:00:02+00:00", scored, listed_report(scored, 73.5, 12, Grade::Good)),
       row_text("2025-01-01T00:00:01+00:00", listed_trace("b1", "coder", 1), std::nullopt),
       row_text("2025-01-01T00:00:03+00:00", listed_trace("s2", "planner", 2),
                listed_report(listed_trace("s2", "planner", 2), 12.0, 0, Grade::Poor))});

  auto store = TraceStore::open(path).wait();
  ASSERT_TRUE(store) << store.error().chained();
  EXPECT_EQ(summary_row_count(path), 3) << "filled at open, before any read";
  expect_reads_match_rows(*store, "earlier shape");
}

TEST(TraceSummaries, AReadOnlyStoreOfTheEarlierShapeListsByDecoding) {
  test::TempDir dir;
  const std::string path = dir.file("old.db");
  foreign_sql(path, std::string(kStoreSchema) + std::string(kSpanPartsSchema));
  foreign_sql(
      path, "INSERT INTO traces (id, data) VALUES ('b1', ?1)",
      {row_text("2025-01-01T00:00:01+00:00", listed_trace("b1", "coder", 2), std::nullopt)});

  auto store = TraceStore::open("file:" + path + "?mode=ro").wait();
  ASSERT_TRUE(store) << store.error().chained();
  expect_reads_match_rows(*store, "read-only");
  // -1 means neither summary table exists, so neither the open nor the reads added them.
  EXPECT_EQ(summary_row_count(path), -1) << "the file is left as it was";
  auto listed = store->list_traces().wait();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // History too, from the decoded rows: the store has no history table.
  auto history = store->audit_history("coder").wait();
  ASSERT_TRUE(history) << history.error().chained();
  EXPECT_EQ(history->tool_sequences.size(), 1u);
}

TEST(TraceSummaries, ARowThatDoesNotDecodeFailsEveryReadOfThem) {
  // A TAS that is not finite is written as null, which the row's reader
  // refuses: the summary reads fail as the full read does, not list the row.
  for (const double tas :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // A new store for each value, so the one bad row is the only row the reads meet.
    auto store = TraceStore::open_in_memory().wait();
    ASSERT_TRUE(store);
    const Trace t = listed_trace("t1", "a", 1);
    // The save itself must succeed; the bad value shows only when the row is read back.
    ASSERT_TRUE(store->save_trace(t, listed_report(t, tas, 0, Grade::Poor)).wait());
    auto all = store->all_stored().wait();
    ASSERT_FALSE(all);
    // The whole chain is compared, so each read must fail with the same context and cause as the
    // full read, not merely fail.
    const std::vector<std::string> chain = all.error().chain();
    EXPECT_EQ(chain.front(), "deserialise StoredTrace");
    EXPECT_EQ(store->list_traces().wait().error().chain(), chain) << tas;
    EXPECT_EQ(store->list_traces_json().wait().error().chain(), chain) << tas;
    EXPECT_EQ(store->list_agents().wait().error().chain(), chain) << tas;
    EXPECT_EQ(store->dashboard_stats().wait().error().chain(), chain) << tas;
    EXPECT_EQ(store->dashboard_json().wait().error().chain(), chain) << tas;
  }
}

}  // namespace
}  // namespace kf
