// The list command end to end in a temporary HOME: the empty store, the
// table and its padding, the agent filter, rows without a report, the JSON
// rows and the fallback of a store file that is no database.
#include "cli/list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "core/model/report.h"
#include "platform/files.h"
#include "store/trace_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kf::cli {
namespace {

// Expected for a store with no rows and also for the in-memory store that replaces an unusable
// file.
constexpr std::string_view kEmptyListing =
    "No traces stored in this session.\n"
    "Run `kestrelfin audit <file>` to analyse and store a trace.\n";

struct ListRun {
  int status = 0;
  std::string out;
  std::string err;
};

class ListTest : public ::testing::Test {
 protected:
  // The constructor body uses home_, which is declared before env_ and so exists by then.
  // KESTRELFIN_DB_PATH is among the guarded variables, as the tests count on the store being below
  // HOME.
  ListTest() : env_({"HOME", "USERPROFILE", "KESTRELFIN_DB_PATH"}) {
    env_.set("HOME", home_.path());
  }

  // Has to name the file that the list command opens by default, or the rows saved by store_rows
  // would not be listed.
  std::string db_path() const { return home_.path() + "/.kestrelfin/store.db"; }

  // Saves one row per entry: a trace of `steps` steps, with a report of
  // `tas` and `grade` when `tas` is given.
  struct Row {
    std::string id;
    std::string agent;
    std::size_t steps;
    // Without a value the trace is saved with no report, which the table shows as N/A and the JSON
    // as null.
    std::optional<double> tas;
    // Used only when tas is given, so the default does not leak into a row without a report.
    Grade grade = Grade::Good;
  };
  void store_rows(const std::vector<Row>& rows) {
    // The folder is created first, because the temporary HOME starts without it.
    ASSERT_TRUE(platform::create_dirs(home_.path() + "/.kestrelfin"));
    // The store's calls are asynchronous, and wait() blocks until each has finished, so the rows
    // are saved before a test runs the command. The store object itself is gone when this helper
    // returns.
    auto store = TraceStore::open(db_path()).wait();
    ASSERT_TRUE(store) << store.error().chained();
    for (const Row& row : rows) {
      Trace trace;
      trace.trace_id = row.id;
      trace.agent_name = row.agent;
      trace.framework = "native";
      // Default steps are enough, since the listing shows only how many there are.
      trace.steps.resize(row.steps);
      std::optional<TraceReport> report;
      if (row.tas) {
        report.emplace();
        report->trace_id = row.id;
        report->score.score = *row.tas;
        report->score.grade = row.grade;
      }
      ASSERT_TRUE(store->save_trace(trace, report).wait());
    }
  }

  ListRun run(std::vector<std::string> args) {
    args.insert(args.begin(), "list");
    Console console;
    const int status = run_main(args, console);
    return {status, console.captured_out(), console.captured_err()};
  }

  test::TempDir home_;
  test::ScopedEnv env_;
};

TEST_F(ListTest, EmptyStore) {
  const ListRun text = run({});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, kEmptyListing);
  EXPECT_EQ(text.err, "");
  const ListRun json = run({"-f", "json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "[]\n");
}

TEST_F(ListTest, TableRowsFilterAndOrder) {
  // At 40 characters the id is longer than its 36-character column. It is printed whole and pushes
  // the rest of its row to the right.
  const std::string long_id(40, 'L');
  // Two ids and two agents that differ only in the case of one letter, so neither the store nor
  // the filter may fold case.
  store_rows({{"t-planner", "planner", 12, 82.44, Grade::Good},
              {"t-Planner", "Planner", 3, 45.0, Grade::Poor},
              {long_id, "replan-bot", 7, std::nullopt},
              {"t-other", "writer", 100, 91.25, Grade::Excellent}});

  const std::string header =
      "TRACE ID                             AGENT                  FRAMEWORK  STEPS    TAS\n" +
      std::string(90, '-') + "\n";
  const ListRun all = run({});
  EXPECT_EQ(all.status, 0);
  // Scores are shown to one decimal: 82.44 becomes 82.4, and 91.25, an exact tie in binary, goes
  // to the even digit and becomes 91.2. The rows come in the order in which they were saved.
  EXPECT_EQ(all.out,
            header +
                "t-planner                            planner                native     12       "
                "82.4 (GOOD)\n"
                "t-Planner                            Planner                native     3        "
                "45.0 (POOR)\n" +
                long_id +
                " replan-bot             native     7        N/A\n"
                "t-other                              writer                 native     100      "
                "91.2 (EXCELLENT)\n");
  EXPECT_EQ(run({}).out, all.out) << "the same order on every call";

  // Case-sensitive substring of the agent name; no match is the empty text.
  const ListRun plan = run({"--agent", "plan"});
  // The text "plan" is found in "planner" and inside "replan-bot" but not in "Planner".
  EXPECT_EQ(plan.out, header +
                          "t-planner                            planner                native     "
                          "12       82.4 (GOOD)\n" +
                          long_id + " replan-bot             native     7        N/A\n");
  // A store with rows that the filter leaves empty says so, not that the
  // store is empty.
  EXPECT_EQ(run({"--agent", "nobody"}).out,
            "No stored trace matches the agent \"nobody\".\n"
            "Run `kestrelfin list` to see every stored trace.\n");
  // An empty filter matches every agent, just as if the option were absent.
  EXPECT_EQ(run({"--agent", ""}).out, all.out);

  const ListRun json = run({"--agent", "plan", "-f", "json"});
  // The JSON keeps the score as stored, 82.44, where the table rounds it. The row without a report
  // keeps its "grade" and "tas" keys, with null as their value.
  EXPECT_EQ(json.out, R"([
  {
    "agent": "planner",
    "framework": "native",
    "grade": "GOOD",
    "steps": 12,
    "tas": 82.44,
    "trace_id": "t-planner"
  },
  {
    "agent": "replan-bot",
    "framework": "native",
    "grade": null,
    "steps": 7,
    "tas": null,
    "trace_id": ")" + long_id +
                          R"("
  }
]
)");
}

TEST_F(ListTest, StoreFileThatIsNoDatabaseFallsBackToAnEmptyListing) {
  ASSERT_TRUE(platform::create_dirs(home_.path() + "/.kestrelfin"));
  ASSERT_TRUE(platform::write_file_atomic(db_path(), "not a database\n"));
  const ListRun r = run({});
  // A broken store file does not fail the command: it warns on standard error and lists an empty
  // store in memory.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kEmptyListing);
  EXPECT_EQ(r.err,
            "Warning: could not open persistent store (failed to initialise sqlite schema: file "
            "is not a database); move " +
                db_path() +
                " aside to start a new store. Using an "
                "in-memory store: nothing is saved past this command.\n");
}

// Calls the table renderer directly with a summary built by hand, as store_rows sets a score and a
// grade together.
TEST(ListTable, ScoreWithoutGradeAndWideCharacters) {
  TraceSummary row;
  row.trace_id = "t";
  // Seven bytes but six characters, so a column of 22 needs 16 spaces, where counting bytes would
  // give 15.
  row.agent_name = "\xc3\xa9quipe";  // padded by characters, not bytes
  row.framework = "native";
  row.total_steps = 2;
  // The nearest double lies just below 70.05, so one decimal gives 70.0 and not 70.1.
  row.tas_score = 70.05;
  const std::string table = render_list_table({row});
  // The leading line feed ties the match to the start of a row. As no grade was set, the score is
  // followed by "(?)".
  EXPECT_NE(table.find("\n" + std::string("t") + std::string(35, ' ') + " \xc3\xa9quipe" +
                       std::string(16, ' ') + " native     2        70.0 (?)\n"),
            std::string::npos)
      << table;
}

}  // namespace
}  // namespace kf::cli
