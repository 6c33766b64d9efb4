/*
 * Checks compute_dbo, which judges a trace's tool calls against earlier runs, and its helpers
 * is_similar_history and dbo_cold_start_score. With fewer than ten similar runs the score comes
 * from the trace's own successes and repeated calls. With ten or more, each call is checked
 * against the tools of the cheapest similar run, and a low token total earns a boost. The tests
 * describe calls as ToolCall values, which make_trace turns into a Trace, while histories supplies
 * identical past runs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json_record.h"
#include "core/metrics/dbo.h"

namespace kf {
namespace {

struct ToolCall {
  // The defaults let a table row give a name alone, which means no parameters, an unknown outcome
  // and zero tokens.
  ToolCall(std::string n, std::optional<std::string> p = std::nullopt,
           std::optional<bool> s = std::nullopt, std::uint32_t t = 0)
      : name(std::move(n)), params_json(std::move(p)), success(s), tokens(t) {}
  std::string name;
  std::optional<std::string> params_json;
  std::optional<bool> success;
  std::uint32_t tokens = 0;
};

// Numbers the steps from 1 in call order, which the expected step ids in the decisions rely on.
// Leaving total_tokens at 0 makes compute_dbo fall back on the sum of the step tokens.
Trace make_trace(const std::vector<ToolCall>& calls, std::uint32_t total_tokens = 0) {
  Trace trace;
  trace.total_tokens = total_tokens;
  std::uint32_t id = 1;
  for (const ToolCall& call : calls) {
    TraceStep step;
    step.id = id++;
    step.step_type = StepType::ToolCall;
    step.tool_name = call.name;
    // The text must be valid JSON, since the parse result is dereferenced without a check. A call
    // without text leaves tool_params unset, which is not the same as passing "{}".
    if (call.params_json) step.tool_params = *json::from_json_text<JsonValue>(*call.params_json);
    step.tool_success = call.success;
    step.tokens = call.tokens;
    trace.steps.push_back(std::move(step));
  }
  return trace;
}

std::vector<HistoricalSequence> histories(std::size_t n, std::vector<std::string> tools,
                                          std::uint32_t tokens) {
  return std::vector<HistoricalSequence>(n, HistoricalSequence{std::move(tools), tokens});
}

// Twelve runs would be enough to leave the cold start, but with no tool call there is nothing to
// judge, so the score is 1.0 with no decisions.
TEST(Dbo, NoToolStepsScoresOneWhateverTheHistory) {
  Trace trace;
  TraceStep step;
  step.step_type = StepType::Reasoning;
  trace.steps.push_back(step);
  const auto result = compute_dbo(trace, histories(12, {"a"}, 10));
  EXPECT_EQ(result.score, 1.0);
  EXPECT_TRUE(result.pass);
  EXPECT_FALSE(result.cold_start);
  EXPECT_TRUE(result.decisions.empty());
  EXPECT_EQ(result.target, 0.7);
}

// Jaccard is shared tools over all distinct tools. {a, b} against {a} gives 1/2, which is not
// enough because the bound is strict, and repeating "a" changes nothing since sets are compared.
// Against {a, b, c} it gives 2/3, which is similar.
TEST(Dbo, SimilarHistoryNeedsJaccardAboveOneHalf) {
  const ToolSet trace_tools = {"a", "b"};
  const struct {
    const char* name;
    HistoricalSequence history;
    bool expected;
  } cases[] = {
      {"empty tools", {{}, 5}, false},
      {"exactly one half", {{"a"}, 5}, false},
      {"exactly one half, repeated", {{"a", "a", "a"}, 5}, false},
      {"two of three", {{"a", "b", "c"}, 5}, true},
      {"same set", {{"b", "a"}, 5}, true},
      {"case-sensitive", {{"A", "B"}, 5}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_similar_history(trace_tools, c.history), c.expected) << c.name;
  }
}

// Four successful calls score 0.9 with no repeat, 0.875 with one and 0.75 with two. In the first
// case the two searches count as the same call although their keys are in a different order, while
// the two fetches differ in a value.
TEST(Dbo, ColdStartScore) {
  const struct {
    const char* name;
    std::vector<ToolCall> calls;
    double expected;
  } cases[] = {
      {"repeat among successes",
       {{"search", R"({"q":1,"p":2})", true},
        {"search", R"({"p":2,"q":1})", true},
        {"fetch", R"({"u":"a"})", true},
        {"fetch", R"({"u":"b"})", true}},
       0.875},
      {"failing repeats floor at 0.5",
       {{"x", std::nullopt, false},
        {"x", std::nullopt, false},
        {"x", std::nullopt, false},
        {"x", std::nullopt, false}},
       0.5},
      {"flawless capped at 0.9",
       {{"a", std::nullopt, true},
        {"b", std::nullopt, true},
        {"c", std::nullopt, true},
        {"d", std::nullopt, true}},
       0.9},
      {"absent success counts as success",
       {{"a", std::nullopt, std::nullopt}, {"b", std::nullopt, std::nullopt}},
       0.9},
      {"name alone differs from name with params",
       {{"a", std::nullopt, false}, {"a", "{}", false}},
       0.5},
      // The signature is one text: a name holding the colon can equal it.
      {"signatures compared as their joined text",
       {{"a:1", std::nullopt, true},
        {"a", "1", true},
        {"a1", std::nullopt, true},
        {"b", std::nullopt, true}},
       0.875},
      {"a name with a colon and parameters",
       {{"a:1", "2", true},
        {"a:1:2", std::nullopt, true},
        {"a", "1", true},
        {"a:1", std::nullopt, true}},
       0.75},
  };
  for (const auto& c : cases) {
    const Trace trace = make_trace(c.calls);
    EXPECT_DOUBLE_EQ(dbo_cold_start_score(trace), c.expected) << c.name;
    const auto result = compute_dbo(trace, {});
    EXPECT_TRUE(result.cold_start) << c.name;
    EXPECT_EQ(result.score, c.expected) << c.name;
    // The target of 0.7 is inclusive, so among these cases only the ones that score 0.5 fail.
    EXPECT_EQ(result.pass, c.expected >= 0.7) << c.name;
    EXPECT_EQ(result.total_branch_points, 0u) << c.name;
  }
}

// Nine similar runs are one too few, and a tenth that shares no tool with the trace does not help.
// Once ten are similar, each of the two tool calls becomes a branch point.
TEST(Dbo, TenSimilarHistoriesLeaveTheColdStart) {
  const Trace trace = make_trace({{"search"}, {"fetch"}}, 500);
  EXPECT_TRUE(compute_dbo(trace, histories(9, {"search", "fetch"}, 1000)).cold_start);
  auto mixed = histories(9, {"search", "fetch"}, 1000);
  mixed.push_back({{"other"}, 1});  // not similar: does not count
  EXPECT_TRUE(compute_dbo(trace, mixed).cold_start);
  const auto result = compute_dbo(trace, histories(10, {"search", "fetch"}, 1000));
  EXPECT_FALSE(result.cold_start);
  EXPECT_EQ(result.total_branch_points, 2u);
}

// The runs use two of the trace's three tools, a Jaccard of 2/3, so they are similar. Two of three
// calls are on the path, giving 0.667. The cap is 1.15 times the reference's 1000 tokens: a total
// of 1150 adds 0.1 and passes with 0.767, while 1151 adds nothing and fails.
TEST(Dbo, HistoryDecisionsAndBoost) {
  const auto hist = histories(10, {"search", "fetch"}, 1000);
  const struct {
    const char* name;
    std::uint32_t total_tokens;
    double score;
    bool pass;
  } cases[] = {
      {"above the cap", 1151, 0.667, false},
      {"at the cap", 1150, 0.767, true},
  };
  for (const auto& c : cases) {
    const Trace trace = make_trace({{"search"}, {"fetch"}, {"write"}}, c.total_tokens);
    const auto result = compute_dbo(trace, hist);
    EXPECT_EQ(result.score, c.score) << c.name;
    EXPECT_EQ(result.pass, c.pass) << c.name;
    EXPECT_EQ(result.optimal_selections, 2u) << c.name;
    ASSERT_EQ(result.decisions.size(), 3u) << c.name;
    EXPECT_EQ(
        result.decisions[0],
        (BranchDecision{1, true, "search is on the lowest-token historical path (1000 tokens)"}))
        << c.name;
    EXPECT_EQ(
        result.decisions[2],
        (BranchDecision{3, false, "write was not called in the lowest-token historical path"}))
        << c.name;
  }
}

// Runs 3 and 6 tie at 700 tokens, and the earlier one must win. It used c, so all three calls are
// optimal; with run 6 as the reference, c would be off the path. The total of 99999 is far above
// the cap, so the 1.0 owes nothing to the boost.
TEST(Dbo, ReferenceIsTheFirstLowestTokenRun) {
  auto hist = histories(10, {"a", "b"}, 5000);
  hist[3] = {{"a", "b", "c"}, 700};
  hist[6] = {{"a", "b"}, 700};
  const auto result = compute_dbo(make_trace({{"a"}, {"b"}, {"c"}}, 99999), hist);
  ASSERT_EQ(result.decisions.size(), 3u);
  EXPECT_TRUE(result.decisions[2].was_optimal);  // the earlier run used c
  EXPECT_EQ(result.decisions[2].reasoning, "c is on the lowest-token historical path (700 tokens)");
  EXPECT_EQ(result.score, 1.0);
}

TEST(Dbo, BoostCapAndStepTokenSum) {
  const auto hist100 = histories(10, {"a", "b"}, 100);
  const auto hist1000 = histories(10, {"a", "b"}, 1000);
  const struct {
    const char* name;
    Trace trace;
    // Points at the local vectors above, which must outlive the table.
    const std::vector<HistoricalSequence>* hist;
    double score;
  } cases[] = {
      // 100 × 1.15 is just under 115 in binary, so the cap is 114.
      {"114 of 100 boosted", make_trace({{"a"}, {"b"}, {"c"}}, 114), &hist100, 0.767},
      {"115 of 100 not boosted", make_trace({{"a"}, {"b"}, {"c"}}, 115), &hist100, 0.667},
      {"step sum 1200 over cap 1150",
       make_trace({{"a", std::nullopt, std::nullopt, 600},
                   {"b", std::nullopt, std::nullopt, 500},
                   {"c", std::nullopt, std::nullopt, 100}}),
       &hist1000, 0.667},
      {"step sum saturates instead of wrapping",
       make_trace({{"a", std::nullopt, std::nullopt, 4294967295u},
                   {"b", std::nullopt, std::nullopt, 2},
                   {"c"}}),
       &hist1000, 0.667},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_dbo(c.trace, *c.hist).score, c.score) << c.name;
}

}  // namespace
}  // namespace kf
