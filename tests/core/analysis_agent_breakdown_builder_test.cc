/*
 * Checks how a trace shared by several agents is split into one breakdown row per agent. The
 * helpers build a trace from pairs of agent and token count, collect the agent ids, and pass both
 * to the builder with a similarity that always returns zero. The tests cover id order, the
 * per-agent sub-trace, token shares, and the cases in which a row carries no score or grade.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/analysis/agent_breakdown_builder.h"
#include "core/analysis/analyzer.h"

namespace kf {
namespace {

double no_similarity(std::string_view, std::string_view) { return 0.0; }

// The id is worked into the content, so no two steps of a trace share the same text.
TraceStep agent_step(std::uint32_t id, std::optional<std::string> agent, std::uint32_t tokens) {
  TraceStep s;
  s.id = id;
  s.step_type = StepType::Reasoning;
  s.content = "Work item " + std::to_string(id) + " moves the task forward by one more piece";
  s.tokens = tokens;
  s.agent_id = std::move(agent);
  return s;
}

Trace breakdown_trace_of(
    const std::vector<std::pair<std::optional<std::string>, std::uint32_t>>& steps,
    std::uint32_t stated_total = 0) {
  Trace t;
  t.trace_id = "t-1";
  t.agent_name = "crew";
  t.framework = "native";
  t.total_tokens = stated_total;
  std::uint32_t id = 0;
  for (const auto& [agent, tokens] : steps) t.steps.push_back(agent_step(++id, agent, tokens));
  return t;
}

// The share's denominator is passed separately and need not match the trace's own total_tokens.
std::vector<AgentBreakdown> rows_of(const Trace& t, double total) {
  return build_agent_breakdowns(collect_agent_ids(t.steps), t, total, SimilarityFn(no_similarity),
                                AnalysisOptions{});
}

TEST(AgentBreakdown, CollectIdsInFirstAppearanceOrder) {
  // A step without an agent adds no id, the second "b" keeps its first position, and "Planner" and
  // "planner" stay apart because ids match by case.
  const Trace t = breakdown_trace_of(
      {{"b", 1}, {std::nullopt, 1}, {"a", 1}, {"b", 1}, {"Planner", 1}, {"planner", 1}});
  EXPECT_EQ(collect_agent_ids(t.steps), (std::vector<std::string>{"b", "a", "Planner", "planner"}));
  EXPECT_TRUE(collect_agent_ids({}).empty());
}

TEST(AgentBreakdown, SubTrace) {
  Trace t = breakdown_trace_of({{"planner", 10}, {"coder", 20}, {"planner", 30}});
  t.task_value_score = 0.5;
  t.metadata["task"] = JsonValue("plan it");
  t.steps[2].flags = {StepFlag::Loop};
  t.steps[2].flag_details = {"cycle"};
  const Trace sub = agent_sub_trace(t, "planner");
  EXPECT_EQ(sub.trace_id, "t-1-planner");
  EXPECT_EQ(sub.agent_name, "planner");
  EXPECT_EQ(sub.framework, "native");
  EXPECT_EQ(sub.task_value_score, 0.5);
  EXPECT_EQ(sub.metadata, t.metadata);
  // Summed from the agent's own steps, 10 + 30; the parent states a total of 0.
  EXPECT_EQ(sub.total_tokens, 40u);
  ASSERT_EQ(sub.steps.size(), 2u);
  EXPECT_EQ(sub.steps[0], t.steps[0]);
  EXPECT_EQ(sub.steps[1], t.steps[2]);
  EXPECT_TRUE(agent_sub_trace(t, "Planner").steps.empty());
}

TEST(AgentBreakdown, TwoAgents) {
  std::vector<std::pair<std::optional<std::string>, std::uint32_t>> steps;
  for (int i = 0; i < 6; ++i) steps.push_back({"a", 100});
  for (int i = 0; i < 3; ++i) steps.push_back({"b", 100});
  // The unattributed step gets no row, yet its 100 tokens are part of the 1000, so the shares add
  // up to 90 and not 100.
  steps.push_back({std::nullopt, 100});
  const Trace t = breakdown_trace_of(steps, 1000);
  const std::vector<AgentBreakdown> rows = rows_of(t, 1000.0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].agent_id, "a");
  EXPECT_EQ(rows[0].total_steps, 6u);
  EXPECT_EQ(rows[0].total_tokens, 600u);
  EXPECT_EQ(rows[0].token_share_pct, 60.0);
  ASSERT_TRUE(rows[0].tas_score.has_value());
  ASSERT_TRUE(rows[0].grade.has_value());
  EXPECT_TRUE(*rows[0].grade == "EXCELLENT" || *rows[0].grade == "GOOD" ||
              *rows[0].grade == "FAIR" || *rows[0].grade == "POOR")
      << *rows[0].grade;
  EXPECT_EQ(rows[1], (AgentBreakdown{"b", 3, 300, 30.0, std::nullopt, std::nullopt}));
  // The sub-analysis works on copies: the parent trace keeps its steps.
  EXPECT_EQ(t, breakdown_trace_of(steps, 1000));
}

TEST(AgentBreakdown, ScoreFromFiveSteps) {
  struct Case {
    int steps;
    bool scored;
  } cases[] = {{4, false}, {5, true}};
  for (const Case& c : cases) {
    std::vector<std::pair<std::optional<std::string>, std::uint32_t>> steps;
    for (int i = 0; i < c.steps; ++i) steps.push_back({"x", 10});
    // With four "x" steps this one brings the trace to five, so the case only passes if the
    // agent's own steps are counted.
    steps.push_back({"y", 10});
    const Trace t = breakdown_trace_of(steps);
    const AgentBreakdown row =
        build_agent_breakdown("x", t, 1.0, SimilarityFn(no_similarity), AnalysisOptions{});
    EXPECT_EQ(row.tas_score.has_value(), c.scored) << c.steps;
    EXPECT_EQ(row.grade.has_value(), c.scored) << c.steps;
    EXPECT_EQ(row.total_steps, static_cast<std::uint64_t>(c.steps));
  }
}

TEST(AgentBreakdown, SharesRoundHalfAway) {
  // Shares are percentages rounded to one decimal and not capped at 100. 1 of 16 is exactly 6.25,
  // which tells the rounding modes apart: half away from zero gives 6.3, half to even would give
  // 6.2.
  struct Case {
    std::uint32_t tokens;
    double total;
    double share;
  } cases[] = {{0, 1.0, 0.0},  {100, 1.0, 10000.0}, {1, 3.0, 33.3},
               {2, 3.0, 66.7}, {1, 8.0, 12.5},      {1, 16.0, 6.3}};
  for (const Case& c : cases) {
    const Trace t = breakdown_trace_of({{"a", c.tokens}});
    const AgentBreakdown row =
        build_agent_breakdown("a", t, c.total, SimilarityFn(no_similarity), AnalysisOptions{});
    EXPECT_EQ(row.token_share_pct, c.share) << c.tokens << "/" << c.total;
  }
}

TEST(AgentBreakdown, FailedSubAnalysisLeavesScoreAbsent) {
  std::vector<std::pair<std::optional<std::string>, std::uint32_t>> steps(6, {"a", 10});
  AnalysisOptions options;
  // Six steps are enough for a score, so its absence here comes from the rejected weight. The
  // counts and the share are still filled in.
  options.weights.tca = -1.0;
  const AgentBreakdown row = build_agent_breakdown("a", breakdown_trace_of(steps), 60.0,
                                                   SimilarityFn(no_similarity), options);
  EXPECT_EQ(row, (AgentBreakdown{"a", 6, 60, 100.0, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace kf
