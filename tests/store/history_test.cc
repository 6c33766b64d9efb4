// The history questions: upper medians of steps and tokens, the earlier tool
// sequences, the metric vector's scales, and anomaly detection with its
// five-report minimum, deviation floor, strict threshold and key order, as
// pure functions and from the store's one read of an agent's rows.
#include "store/history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "store/trace_store.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

// Checks the history questions on hand-built traces and scores, then puts the same questions to a
// store. This builder makes traces of one-token steps, so a row's step count is also its token
// total, and adds a report only when a score is given. The pure functions pick one agent's rows
// out of a list by exact name, and find_anomalies compares a current score with the metric vectors
// of earlier reports. The store tests save rows first and expect audit_history to return in one
// answer what those functions give over the whole table.
StoredTrace row(std::string agent, std::size_t steps, std::optional<double> tas = std::nullopt) {
  StoredTrace r;
  r.stored_at = "2025-01-01T00:00:00+00:00";
  // The id depends on the step count alone, so tests that save several rows use different counts
  // or set their own ids.
  r.trace.trace_id = "t" + std::to_string(steps);
  r.trace.agent_name = std::move(agent);
  r.trace.framework = "raw";
  for (std::size_t i = 0; i < steps; ++i) {
    TraceStep s;
    s.id = static_cast<std::uint32_t>(i);
    s.content = "c";
    s.tokens = 1;
    r.trace.steps.push_back(s);
  }
  if (tas) {
    r.report.emplace();
    r.report->agent_name = r.trace.agent_name;
    r.report->score.score = *tas;
  }
  return r;
}

std::vector<StoredTrace> rows_with_steps(const std::vector<std::size_t>& steps) {
  std::vector<StoredTrace> rows;
  for (auto n : steps) rows.push_back(row("Planner", n));
  // Rows of other agents, one differing only in case, never count.
  rows.push_back(row("planner", 1000));
  // The trailing space checks that names are not trimmed. The 1000 steps make a leak visible: with
  // {5, 9} one extra row would complete the minimum of three and give 9 instead of no answer.
  rows.push_back(row("Planner ", 1000));
  return rows;
}

TEST(History, MedianStepCountIsTheUpperMedianOfAtLeastThree) {
  struct Case {
    const char* name;
    std::vector<std::size_t> steps;
    std::optional<double> expected;
  };
  // The value at index n / 2 of the sorted list is expected: 4, 6, 8, 10 gives index 2, so 8, and
  // the six values give index 3, also 8. Averaging the middle pair would give 7 in both cases.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"two", {5, 9}, std::nullopt},
      {"three", {5, 9, 7}, 7.0},
      {"four takes the upper middle", {4, 6, 8, 10}, 8.0},
      {"unsorted even", {10, 4, 8, 6, 2, 12}, 8.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(median_step_count(rows_with_steps(c.steps), "Planner"), c.expected) << c.name;
  }
}

TEST(History, MedianTokenTotalNeedsOneValue) {
  auto summary = [](std::string agent, std::uint32_t tokens) {
    TraceSummary s;
    s.agent_name = std::move(agent);
    s.total_tokens = tokens;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> tokens;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"one", {1200}, 1200u},
      {"even count", {300, 100, 200, 400}, 300u},
      {"odd count", {5, 1, 3}, 3u},
  };
  for (const auto& c : cases) {
    // A row of another agent is present even in the empty case; counting it would give 1 instead
    // of no answer.
    std::vector<TraceSummary> rows = {summary("planner", 1)};
    for (auto t : c.tokens) rows.push_back(summary("Planner", t));
    EXPECT_EQ(median_token_total(rows, "Planner"), c.expected) << c.name;
  }
}

TEST(History, ToolSequencesKeepNamedStepsInOrder) {
  StoredTrace tools = row("a", 0);
  // A step without a tool name is left out of the sequence, while an empty name is still a name
  // and stays.
  for (std::optional<std::string> name :
       {std::optional<std::string>("search"), std::optional<std::string>(),
        std::optional<std::string>(""), std::optional<std::string>("read")}) {
    TraceStep s;
    s.tool_name = name;
    s.tokens = 7;
    tools.trace.steps.push_back(s);
  }
  StoredTrace reasoning_only = row("a", 2);
  // Its two steps hold one token each, so the expected 500 shows that a total set on the trace
  // wins over the sum of the steps.
  reasoning_only.trace.total_tokens = 500;
  const std::vector<StoredTrace> rows = {tools, row("b", 3), reasoning_only};

  auto seqs = agent_tool_sequences(rows, "a");
  ASSERT_EQ(seqs.size(), 2u);
  EXPECT_EQ(seqs[0].tools, (std::vector<std::string>{"search", "", "read"}));
  // Four steps of 7 tokens: the step without a tool drops out of the sequence but not out of the
  // sum.
  EXPECT_EQ(seqs[0].total_tokens, 28u) << "summed from the steps when the total is 0";
  EXPECT_TRUE(seqs[1].tools.empty()) << "a trace without tools still counts";
  EXPECT_EQ(seqs[1].total_tokens, 500u);
}

TEST(History, MetricVectorScales) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double srr, ldi, tca, tur, dbo;
    MetricVector expected;  // cce, rda, isr fixed below
  };
  // In the first case srr 25 gives 1 - 25 / 100 = 0.75, ldi 0.25 gives 1 - 0.25 = 0.75, tca 50
  // gives 50 / 100 = 0.5, tur 0.35 gives 0.35 / 0.7 = 0.5 and dbo stays 0.5. In the second, srr
  // and ldi stop at 0 and dbo at 1, while tca reaches 1.5 and tur -1.
  const Case cases[] = {
      {"plain", 25, 0.25, 50, 0.35, 0.5, {60, 0.75, 0.75, 0.5, 0.5, 0.9, 0.8, 0.5, 0.5}},
      {"no upper clamps on tca, lower on tur",
       150,
       1.5,
       150,
       -0.7,
       1.5,
       {60, 0, 0, 1.5, -1, 0.9, 0.8, 0.5, 1}},
      {"NaN srr gives 0, NaN tur gives 1", nan, 0, 0, nan, 0, {60, 0, 1, 0, 1, 0.9, 0.8, 0.5, 0}},
  };
  for (const auto& c : cases) {
    TasScore s;
    s.score = 60;
    s.srr.score = c.srr;
    s.ldi.score = c.ldi;
    s.tca.score = c.tca;
    s.tur.score = c.tur;
    s.cce.score = 0.9;
    s.rda.score = 0.8;
    s.isr.score = 50;
    s.dbo.score = c.dbo;
    const MetricVector v = metric_vector(s);
    for (std::size_t k = 0; k < kMetricVectorSize; ++k) {
      // The tolerance covers rounding in the divisions. A NaN let through would fail here, since
      // NaN equals nothing.
      EXPECT_DOUBLE_EQ(v[k], c.expected[k]) << c.name << " " << kMetricVectorKeys[k];
    }
  }
}

// Sets the overall score and leaves the other metrics at their defaults. These are then the same
// in history and current score, so only tas_score can be reported.
TasScore tas_score(double tas) {
  TasScore s;
  s.score = tas;
  return s;
}

MetricVector tas_vector(double tas) { return metric_vector(tas_score(tas)); }

TEST(History, AnomalyThresholdAndFloor) {
  struct Case {
    const char* name;
    std::vector<double> history;
    double current;
    // An entry reads: key, current value, distance from the mean in deviations rounded to two
    // decimals, mean, deviation.
    std::vector<Anomaly> expected;
  };
  // Five equal scores have deviation 0, raised to 0.01, so 80.03 lies 0.03 / 0.01 = 3 away.
  // Against mean 2 and deviation 4, 10.5 gives 8.5 / 4 = 2.125, shown as 2.13, and -7 gives -9 / 4
  // = -2.25: the sign is kept and the threshold applies to the size. A sample deviation, dividing
  // by four, would be about 4.47 and miss 10.5.
  const Case cases[] = {
      {"four reports never suffice", {80, 80, 80, 80}, 0, {}},
      {"deviation floored to 0.01",
       {80, 80, 80, 80, 80},
       80.03,
       {{"tas_score", 80.03, 3.0, 80.0, 0.01}}},
      // mean 2, population deviation 4: z is exactly 2.0.
      {"z of exactly 2 is not anomalous", {0, 0, 0, 0, 10}, 10, {}},
      {"just above 2", {0, 0, 0, 0, 10}, 10.5, {{"tas_score", 10.5, 2.13, 2.0, 4.0}}},
      {"below the baseline", {0, 0, 0, 0, 10}, -7, {{"tas_score", -7, -2.25, 2.0, 4.0}}},
  };
  for (const auto& c : cases) {
    std::vector<MetricVector> history;
    for (double t : c.history) history.push_back(tas_vector(t));
    EXPECT_EQ(find_anomalies(history, tas_score(c.current)), c.expected) << c.name;
  }
}

TEST(History, AnomaliesComeInKeyOrder) {
  TasScore past = tas_score(80);  // ldi score 0: normalised 1
  std::vector<MetricVector> history(6, metric_vector(past));
  TasScore now = tas_score(90);
  now.ldi.score = 1.0;  // normalised 0
  // Both deviations are floored to 0.01, giving (90 - 80) / 0.01 = 1000 and (0 - 1) / 0.01 = -100.
  // The rise in raw ldi appears as a fall because the vector holds its inverted value.
  const std::vector<Anomaly> expected = {{"tas_score", 90, 1000, 80, 0.01},
                                         {"ldi", 0, -100, 1, 0.01}};
  EXPECT_EQ(find_anomalies(history, now), expected);
}

// Gives each test its own in-memory store. The optional stays empty until SetUp moves the opened
// store in.
class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TraceStore::open_in_memory().wait();
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
  }
  // Waits for the save to finish, so a later read in the test finds the row and a failed save is
  // reported at once.
  void save(const StoredTrace& r) { ASSERT_TRUE(store_->save_trace(r.trace, r.report).wait()); }
  std::optional<TraceStore> store_;
};

TEST_F(HistoryStore, AnswersReadTheAgentsRows) {
  for (std::size_t steps : {5, 9, 7}) save(row("Planner", steps, 80));
  save(row("planner", 100, 10));
  auto history = store_->audit_history("Planner").wait();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->median_steps, std::optional<double>(7.0));
  // One token per step makes the totals 5, 9 and 7, with median 7; the 100-step row of "planner"
  // belongs to another agent.
  EXPECT_EQ(history->baseline_tokens, std::optional<std::uint32_t>(7u));
  EXPECT_EQ(history->tool_sequences.size(), 3u);
}

TEST_F(HistoryStore, AnomaliesNeedFiveStoredReports) {
  TraceReport now;
  now.score.score = 80.03;
  for (std::size_t i = 1; i <= 4; ++i) save(row("a", i, 80));
  save(row("a", 5));  // no report: counts for steps, not for anomalies
  auto four = store_->audit_history("a").wait();
  ASSERT_TRUE(four);
  EXPECT_TRUE(find_anomalies(four->metric_vectors, now.score).empty());
  // Five rows with 1 to 5 steps have median 3, although only four of them carry a report.
  EXPECT_EQ(four->median_steps, std::optional<double>(3.0));

  // The fifth report completes the minimum, and the same current score that was passed over above
  // is now reported.
  save(row("a", 6, 80));
  auto five = store_->audit_history("a").wait();
  ASSERT_TRUE(five);
  EXPECT_EQ(find_anomalies(five->metric_vectors, now.score),
            (std::vector<Anomaly>{{"tas_score", 80.03, 3.0, 80.0, 0.01}}));
}

// A row with tools, tokens and (every third row aside) a report that vary
// with `n`, so each answer depends on which rows are the agent's.
StoredTrace varied_row(const std::string& agent, int n) {
  // Rows get 3 to 13 steps, and scores from 50 to 89. Rows 2, 5 and 8 have no report.
  StoredTrace r = row(agent, 3 + static_cast<std::size_t>(n * 7 % 11),
                      n % 3 == 2 ? std::nullopt : std::optional<double>(50.0 + n * 13 % 40));
  // Replaces the id made from the step count, which rows of two agents with the same n would
  // share.
  r.trace.trace_id = agent + "-" + std::to_string(n);
  for (std::size_t i = 0; i < r.trace.steps.size(); ++i) {
    TraceStep& s = r.trace.steps[i];
    s.tokens = static_cast<std::uint32_t>(10 + (n * 31 + static_cast<int>(i) * 17) % 90);
    if ((i + static_cast<std::size_t>(n)) % 3 == 0) s.tool_name = "tool" + std::to_string(i % 4);
  }
  if (r.report) {
    r.report->score.srr.score = n * 9 % 30;
    r.report->score.ldi.score = n % 5 * 0.1;
    r.report->score.isr.score = n * 17 % 100;
  }
  return r;
}

TEST_F(HistoryStore, OneReadGivesTheAnswersOfTheSingleQuestions) {
  // Agents with many rows, with two (too few for the step median), with one,
  // a name differing only in case, and the audited agent with no rows.
  const std::pair<std::string, int> counts[] = {
      {"Planner", 9}, {"planner", 2}, {"Coder", 1}, {"Reviewer", 6}};
  // Saves row n of every agent before row n + 1 of any, so the agents' rows lie interleaved in the
  // table and a read cannot rely on them being adjacent.
  for (int n = 0; n < 9; ++n) {
    for (const auto& [agent, count] : counts) {
      if (n < count) save(varied_row(agent, n));
    }
  }
  TraceReport now;
  // Planner's six reported scores average about 68.8 with deviation about 14.6, so 99 is just over
  // two deviations out; isr at 100 is about 2.9 out. Changing the formulas in varied_row can move
  // these below the threshold and empty the anomaly list checked at the end.
  now.score.score = 99.0;
  now.score.isr.score = 100.0;
  // The answers of the pure questions over the whole table.
  const std::vector<StoredTrace> rows = store_->all_stored().wait().value();
  const std::vector<TraceSummary> summaries = store_->list_traces().wait().value();
  for (const std::string agent : {"Planner", "planner", "Coder", "Reviewer", "Nobody"}) {
    auto history = store_->audit_history(agent).wait();
    ASSERT_TRUE(history) << agent;
    EXPECT_EQ(history->median_steps, median_step_count(rows, agent)) << agent;
    EXPECT_EQ(history->baseline_tokens, median_token_total(summaries, agent)) << agent;
    EXPECT_EQ(history->tool_sequences, agent_tool_sequences(rows, agent)) << agent;
    EXPECT_EQ(history->metric_vectors, agent_metric_history(rows, agent)) << agent;
    EXPECT_EQ(find_anomalies(history->metric_vectors, now.score),
              find_anomalies(agent_metric_history(rows, agent), now.score))
        << agent;
  }
  // The answers themselves, so agreeing on empty answers cannot pass.
  auto planner = store_->audit_history("Planner").wait().value();
  EXPECT_TRUE(planner.median_steps && planner.baseline_tokens);
  EXPECT_EQ(planner.tool_sequences.size(), 9u);
  // Nine rows less numbers 2, 5 and 8.
  EXPECT_EQ(planner.metric_vectors.size(), 6u) << "rows without a report have no vector";
  EXPECT_FALSE(find_anomalies(planner.metric_vectors, now.score).empty());
  // An agent without rows gets a successful but empty answer, not an error.
  auto nobody = store_->audit_history("Nobody").wait().value();
  EXPECT_EQ(nobody.baseline_tokens, std::nullopt);
  EXPECT_EQ(nobody.median_steps, std::nullopt);
  EXPECT_TRUE(nobody.tool_sequences.empty());
  EXPECT_TRUE(nobody.metric_vectors.empty());
}

TEST(HistoryStoreErrors, AnUnreadableStoreReturnsTheReadError) {
  test::TempDir dir;
  const std::string path = dir.file("h.db");
  auto store = TraceStore::open(path).wait();
  ASSERT_TRUE(store);
  {
    // A second connection plants a row that is not JSON behind the store's back, which needs a
    // database file rather than a memory store. The scope closes it before the store reads.
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch("INSERT INTO traces (id, data) VALUES ('x', 'nope')"));
  }
  // The planted row names no agent, yet it fails the audit of "a": an undecodable row is reported,
  // not skipped.
  EXPECT_EQ(store->audit_history("a").wait().error().message(), "deserialise StoredTrace");
}

}  // namespace
}  // namespace kf
