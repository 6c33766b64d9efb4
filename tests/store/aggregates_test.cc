// Summary rows and the aggregates over them: the row of a stored trace, one
// agent's averages with their rounding and empty cases, the ranking with its
// ties, the dashboard's totals and its two stably sorted lists, and the same
// through a store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "store/agent_stats.h"
#include "store/dashboard_stats.h"
#include "store/trace_store.h"
#include "store/trace_summary.h"

namespace kf {
namespace {

// Feeds hand-built summary rows to the per-agent, ranking and dashboard aggregates and compares
// the exact numbers, orders and JSON text that come back. The rows go to aggregate_agent_stats or
// rank_agents; a ranking can then be handed to build_dashboard_stats, which reports it beside
// totals, newest rows and a trend taken from the rows themselves. Averages and dashboard costs are
// compared with plain equality because they arrive rounded. The last test saves traces in an
// in-memory store and expects list_agents and dashboard_stats to agree with the pure functions.
TraceSummary summary(std::string agent, std::optional<double> tas, std::uint32_t tokens = 100,
                     std::optional<std::uint32_t> saved = std::nullopt,
                     std::string stored_at = "2025-01-01T00:00:00+00:00") {
  TraceSummary s;
  // Must come before the two moves below, which leave agent and stored_at with unspecified
  // contents.
  s.trace_id = agent + "-" + stored_at;
  s.agent_name = std::move(agent);
  s.framework = "raw";
  s.total_tokens = tokens;
  s.tas_score = tas;
  // An unscored row keeps grade and tokens_saved unset, so a saving passed without a score is
  // dropped. A scored row without a saving gets 0, not null.
  if (tas) {
    s.grade = "GOOD";
    s.tokens_saved = saved.value_or(0);
  }
  s.stored_at = std::move(stored_at);
  return s;
}

std::string compact(const auto& record) {
  std::string out;
  record.write_json(out);
  return out;
}

TEST(TraceSummaryRow, FromStoredTrace) {
  StoredTrace stored;
  stored.stored_at = "2025-03-01T09:15:02.123+00:00";
  stored.trace.trace_id = "t1";
  stored.trace.agent_name = "planner";
  stored.trace.framework = "langsmith";
  // The middle step keeps its default token count, so the expected total of 42 is 40 + 0 + 2,
  // summed over the steps because the trace's own total is not set.
  stored.trace.steps.resize(3);
  stored.trace.steps[0].tokens = 40;
  stored.trace.steps[2].tokens = 2;

  TraceSummary bare = TraceSummary::from_stored(stored);
  EXPECT_EQ(compact(bare),
            "{\"trace_id\":\"t1\",\"agent_name\":\"planner\",\"framework\":\"langsmith\","
            "\"total_steps\":3,\"total_tokens\":42,\"tas_score\":null,\"grade\":null,"
            "\"stored_at\":\"2025-03-01T09:15:02.123+00:00\",\"tokens_saved\":null}");

  // The same trace with a report now fills the three fields that were null above.
  stored.report.emplace();
  stored.report->score.score = 81.5;
  stored.report->score.grade = Grade::Good;
  stored.report->savings.tokens_saved = 12;
  TraceSummary scored = TraceSummary::from_stored(stored);
  EXPECT_EQ(scored.tas_score, 81.5);
  EXPECT_EQ(scored.grade, "GOOD") << "the display form, not the JSON form of the grade";
  EXPECT_EQ(scored.tokens_saved, 12u);
}

TEST(AgentStatsAggregate, ExamplesOfThePerAgentFigures) {
  // "Planner" carries extreme figures so that a match ignoring case would show in the results. The
  // matching rows give (80 + 85 + 90) / 3 = 85 and (100 + 200 + 300 + 400) / 4 = 250.
  const std::vector<TraceSummary> rows = {
      summary("planner", 80, 100, 10), summary("planner", 85, 200, 20),
      summary("Planner", 10, 999, 999), summary("planner", 90, 300, 30),
      summary("planner", std::nullopt, 400)};
  auto s = aggregate_agent_stats("planner", rows);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->trace_count, 4u);
  EXPECT_EQ(s->avg_tas, 85.0) << "divided by the three scored rows";
  EXPECT_EQ(s->avg_tokens, 250.0) << "divided by all four rows";
  EXPECT_EQ(s->min_tas, 80.0);
  EXPECT_EQ(s->max_tas, 90.0);
  EXPECT_EQ(s->total_tokens_saved, 60u);
  // 60 saved tokens at 3 dollars per million make 0.00018. The product is a binary fraction, hence
  // the comparison with a small tolerance.
  EXPECT_DOUBLE_EQ(s->total_cost_saved_usd, 0.00018);

  // Without a matching row the answer is empty rather than a record of zeros.
  EXPECT_FALSE(aggregate_agent_stats("PLANNER", rows));
  EXPECT_FALSE(aggregate_agent_stats("planner", {}));
}

TEST(AgentStatsAggregate, RoundingAndEmptyScores) {
  // 72 and 72.5 average 72.25; times ten that is 722.5, which becomes 723 and so 72.3. Rounding
  // halves to even would give 72.2.
  auto halves = aggregate_agent_stats("a", {summary("a", 72), summary("a", 72.5)});
  ASSERT_TRUE(halves);
  EXPECT_EQ(halves->avg_tas, 72.3) << "722.5 rounds away from zero";

  // With rows but no scores the average falls back to 0.0 while min and max stay null, and the
  // token average still divides by the one row.
  auto unscored = aggregate_agent_stats("a", {summary("a", std::nullopt, 10)});
  ASSERT_TRUE(unscored);
  EXPECT_EQ(unscored->avg_tas, 0.0);
  EXPECT_EQ(compact(*unscored),
            "{\"agent_name\":\"a\",\"trace_count\":1,\"avg_tas\":0.0,\"avg_tokens\":10.0,"
            "\"min_tas\":null,\"max_tas\":null,\"total_tokens_saved\":0,"
            "\"total_cost_saved_usd\":0.0}");

  auto small = aggregate_agent_stats("a", {summary("a", 50, 1, 999)});
  ASSERT_TRUE(small);
  EXPECT_DOUBLE_EQ(small->total_cost_saved_usd, 0.002997) << "not rounded per agent";
}

TEST(AgentStatsAggregate, TokensSavedSaturate) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // In 32 bits max - 1 plus 5 would wrap to 3, and the dashboard's two maxima below to max - 1;
  // both sums must stop at max instead.
  auto s = aggregate_agent_stats("a", {summary("a", 50, 1, max - 1), summary("a", 50, 1, 5)});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total_tokens_saved, max);
  EXPECT_EQ(build_dashboard_stats({summary("a", 50, 1, max), summary("a", 50, 1, max)}, {})
                .total_tokens_saved,
            max);
}

TEST(AgentRanking, LowestAverageFirstTiesByName) {
  // The order uses the rounded averages: unrounded, gamma's 0 would come before delta's 0.04, but
  // as a tie the name decides. Names compare by byte, so the capital in "Alpha" puts it before
  // "beta" among the three agents at 70.
  const std::vector<TraceSummary> rows = {summary("zeta", 70),  summary("alpha", 90),
                                          summary("beta", 70),  summary("gamma", std::nullopt),
                                          summary("Alpha", 70), summary("delta", 0.04)};
  std::vector<std::string> names;
  for (const auto& s : rank_agents(rows)) names.push_back(s.agent_name);
  // gamma has no report (0), delta 0.04 rounds to 0.0 as well.
  EXPECT_EQ(names, (std::vector<std::string>{"delta", "gamma", "Alpha", "beta", "zeta", "alpha"}));
  EXPECT_TRUE(rank_agents({}).empty());
}

TEST(Dashboard, EmptyStore) {
  EXPECT_EQ(compact(build_dashboard_stats({}, {})),
            "{\"total_traces\":0,\"total_agents\":0,\"avg_tas\":0.0,\"total_tokens_saved\":0,"
            "\"total_cost_saved_usd\":0.0,\"agent_rankings\":[],\"recent_traces\":[],"
            "\"tas_trend\":[]}");
}

TEST(Dashboard, TotalsAndRounding) {
  struct Case {
    const char* name;
    std::vector<TraceSummary> rows;
    double avg_tas;
    std::uint32_t saved;
    double cost;
  };
  // In the second case the unscored row is left out of the average, (50 + 60) / 2 = 55, but still
  // counts as a trace. Its 1234000 + 567 saved tokens cost 3.703701, shown as 3.7. The 999 tokens
  // of the third cost 0.002997, which the dashboard rounds to 0 although the agent's own figure
  // keeps it.
  const Case cases[] = {
      {"75.125 rounds to 75.1", {summary("a", 70.25), summary("b", 80.0)}, 75.1, 0, 0.0},
      {"1234567 tokens cost 3.7",
       {summary("a", 50, 1, 1234000), summary("a", std::nullopt), summary("b", 60, 1, 567)},
       55.0,
       1234567,
       3.7},
      {"999 tokens cost 0 on the dashboard", {summary("a", 50, 1, 999)}, 50.0, 999, 0.0},
  };
  for (const auto& c : cases) {
    auto d = build_dashboard_stats(c.rows, rank_agents(c.rows));
    EXPECT_EQ(d.total_traces, c.rows.size()) << c.name;
    EXPECT_EQ(d.avg_tas, c.avg_tas) << c.name;
    EXPECT_EQ(d.total_tokens_saved, c.saved) << c.name;
    EXPECT_EQ(d.total_cost_saved_usd, c.cost) << c.name;
    // The agent count follows the ranking handed in: in the second case agent a has two rows and
    // counts once.
    EXPECT_EQ(d.total_agents, d.agent_rankings.size()) << c.name;
  }
}

TEST(Dashboard, RecentTracesAndTrendAreStablySorted) {
  std::vector<TraceSummary> rows;
  // 7 and 25 share no factor, so the formula gives each minute from 0 to 24 once and none of these
  // rows tie.
  for (int i = 0; i < 25; ++i) {
    // Out of time order, with an unscored row every fifth.
    const int minute = (i * 7) % 25;
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2025-01-01T00:%02d:00+00:00", minute);
    // The explicit optional gives both branches one type; a bare double beside std::nullopt would
    // not compile.
    rows.push_back(summary("a", i % 5 == 4 ? std::nullopt : std::optional<double>(i), 1, 0, stamp));
  }
  // Two rows with the same stored_at keep their list order in both lists.
  rows.push_back(summary("first", 1, 1, 0, "2025-01-01T00:30:00+00:00"));
  rows.push_back(summary("second", 2, 1, 0, "2025-01-01T00:30:00+00:00"));

  auto d = build_dashboard_stats(rows, {});
  ASSERT_EQ(d.recent_traces.size(), 20u);
  EXPECT_EQ(d.recent_traces[0].agent_name, "first");
  EXPECT_EQ(d.recent_traces[1].agent_name, "second");
  for (std::size_t i = 2; i < d.recent_traces.size(); ++i) {
    EXPECT_GT(d.recent_traces[i - 1].stored_at, d.recent_traces[i].stored_at) << i;
  }
  // The 20 places go to the two rows at minute 30 and the 18 rows from minute 24 down to 7.
  EXPECT_EQ(d.recent_traces.back().stored_at, "2025-01-01T00:07:00+00:00");

  // Of the 25 loop rows five have no score, which leaves 20 plus the two tied rows.
  ASSERT_EQ(d.tas_trend.size(), 22u) << "every scored row, not cut";
  for (std::size_t i = 1; i < d.tas_trend.size(); ++i) {
    EXPECT_LE(d.tas_trend[i - 1].timestamp, d.tas_trend[i].timestamp) << i;
  }
  // The trend runs oldest first, yet the tied rows still read first, second. Reversing a
  // newest-first list would swap them.
  EXPECT_EQ(d.tas_trend[20].agent_name, "first");
  EXPECT_EQ(d.tas_trend[21].agent_name, "second");
  EXPECT_EQ(compact(d.tas_trend[21]),
            "{\"timestamp\":\"2025-01-01T00:30:00+00:00\",\"agent_name\":\"second\","
            "\"tas_score\":2.0,\"tokens\":1}");
}

TEST(Dashboard, NewestRowsAreTheCutOfAStableSort) {
  // The fold keeps the newest rows as it meets them; whatever the row order,
  // they are the first 20 of a stable sort by descending stored_at.
  struct Case {
    const char* name;
    // Maps a row's index to the minute of its stored_at. Results must stay within two digits,
    // since the stamps are compared as text.
    int (*minute)(int row);
  };
  const Case cases[] = {
      {"oldest first, in pairs", [](int i) { return i / 2; }},
      {"newest first", [](int i) { return 40 - i; }},
      {"all at one time", [](int) { return 0; }},
      {"shuffled with ties", [](int i) { return (i * 7) % 9; }},
  };
  for (const auto& c : cases) {
    std::vector<TraceSummary> rows;
    for (int i = 0; i < 30; ++i) {
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "2025-01-01T00:%02d:00+00:00", c.minute(i));
      // The index in the name also enters the trace id, so rows with equal times stay
      // distinguishable and a wrong tie order fails the comparison.
      rows.push_back(summary("r" + std::to_string(i), 50, 1, 0, stamp));
    }
    std::vector<TraceSummary> expected = rows;
    std::stable_sort(
        expected.begin(), expected.end(),
        [](const TraceSummary& a, const TraceSummary& b) { return b.stored_at < a.stored_at; });
    // The 30 rows must outnumber kRecentTraceCount: resize then cuts the list, while on a shorter
    // one it would add default rows.
    expected.resize(kRecentTraceCount);
    EXPECT_EQ(build_dashboard_stats(rows, {}).recent_traces, expected) << c.name;
  }
}

TEST(DashboardThroughStore, ReadsRowsAndRanking) {
  auto store = TraceStore::open_in_memory().wait();
  ASSERT_TRUE(store);
  auto empty = store->dashboard_stats().wait();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, build_dashboard_stats({}, {}));

  // Agent b averages (90 + 70) / 2 = 80 and a has 60; c, saved below without a report, ranks at 0.
  // That gives the order c, a, b.
  for (auto [id, agent, tas] :
       {std::tuple{"t1", "b", 90.0}, std::tuple{"t2", "a", 60.0}, std::tuple{"t3", "b", 70.0}}) {
    Trace t;
    t.trace_id = id;
    t.agent_name = agent;
    TraceReport r;
    r.score.score = tas;
    r.savings.tokens_saved = 100;
    ASSERT_TRUE(store->save_trace(t, r).wait());
  }
  Trace bare;
  bare.trace_id = "t4";
  bare.agent_name = "c";
  ASSERT_TRUE(store->save_trace(bare, std::nullopt).wait());

  auto agents = store->list_agents().wait();
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 3u);
  EXPECT_EQ((*agents)[0].agent_name, "c");
  EXPECT_EQ((*agents)[1].agent_name, "a");
  EXPECT_EQ((*agents)[2].agent_name, "b");
  EXPECT_EQ((*agents)[2].avg_tas, 80.0);

  auto d = store->dashboard_stats().wait();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->total_traces, 4u);
  EXPECT_EQ(d->total_agents, 3u);
  // The average runs over scored traces, (90 + 60 + 70) / 3 = 73.33, not over agents, where 80 and
  // 60 would give 70.
  EXPECT_EQ(d->avg_tas, 73.3);
  EXPECT_EQ(d->total_tokens_saved, 300u);
  EXPECT_EQ(d->agent_rankings, *agents);
  EXPECT_EQ(d->tas_trend.size(), 3u);
  EXPECT_EQ(d->recent_traces.front().trace_id, "t4") << "saved last, so newest";
}

}  // namespace
}  // namespace kf
