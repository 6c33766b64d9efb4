/*
 * Pins what compute_gar reports when it compares a trace's steps with a goal and averages the
 * similarities by token count. A scripted similarity returns chosen values and logs the text pairs
 * it receives, so the tests can check the numbers as well as the comparisons behind them. The
 * cases cover traces with nothing to compare, a goal taken from the trace itself, the weighting
 * and rounding, and the text extracted from a fenced step.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/metrics/gar.h"
#include "support/scripted_similarity.h"

namespace kf {
namespace {

TraceStep gar_reasoning(std::uint32_t id, std::string content, std::uint32_t tokens = 1) {
  TraceStep s;
  s.id = id;
  s.step_type = StepType::Reasoning;
  s.content = std::move(content);
  s.tokens = tokens;
  return s;
}

// With nothing to compare, the score is 1.0 and the trace passes. Neither the fourteen-word
// handoff nor the eleven-word tool call counts as an action here. In the last case the only
// action, id 4, becomes the goal, which leaves no step to judge.
TEST(Gar, ShortCases) {
  std::vector<std::pair<std::string, std::string>> calls;
  const SimilarityFn sim = test::ScriptedSimilarity{{}, &calls};
  TraceStep handoff = gar_reasoning(9, "a b c d e f g h i j k l m n");
  handoff.step_type = StepType::Handoff;
  TraceStep short_tool =
      gar_reasoning(8, "only eleven words here one two three four five six seven");
  short_tool.step_type = StepType::ToolCall;

  struct Case {
    const char* name;
    std::vector<TraceStep> steps;
    std::optional<std::string_view> goal;
    std::optional<std::uint32_t> goal_step_id;
  } cases[] = {
      {"no actions, goal", {handoff, short_tool}, "goal", std::nullopt},
      {"no actions, no goal", {}, std::nullopt, std::nullopt},
      {"one action, no goal", {handoff, gar_reasoning(4, "x")}, std::nullopt, 4u},
  };
  for (const Case& c : cases) {
    Trace t;
    t.steps = c.steps;
    const GarResult r = compute_gar(t, sim, c.goal);
    EXPECT_EQ(r.score, 1.0) << c.name;
    EXPECT_TRUE(r.pass) << c.name;
    EXPECT_EQ(r.target, 0.4) << c.name;
    EXPECT_TRUE(r.step_results.empty()) << c.name;
    EXPECT_TRUE(r.low_advancement_steps.empty()) << c.name;
    EXPECT_EQ(r.goal_step_id, c.goal_step_id) << c.name;
  }
  // The log is shared by the three cases, so one check shows that none of them asked for a
  // similarity.
  EXPECT_TRUE(calls.empty());
}

// Without a goal, step 2 supplies the goal text and its id is reported. It is not scored against
// itself, so the score is step 1's 0.5 alone.
TEST(Gar, LastActionStandsInForMissingGoal) {
  std::vector<std::pair<std::string, std::string>> calls;
  const SimilarityFn sim = test::ScriptedSimilarity{{{"first", 0.5}}, &calls};
  Trace t;
  t.steps = {gar_reasoning(1, "first"), gar_reasoning(2, "second")};
  const GarResult r = compute_gar(t, sim, std::nullopt);
  ASSERT_EQ(r.step_results.size(), 1u);
  EXPECT_EQ(r.step_results[0].step_id, 1u);
  EXPECT_EQ(r.goal_step_id, std::optional<std::uint32_t>(2));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"first", "second"}));
  EXPECT_EQ(r.score, 0.5);
}

// Token weighting gives (0.1*100 + 0.5*300) / 400 = 0.4, which just meets the target. A zero token
// count weighs as one, so 0.0 and 1.0 average to 0.5. Similarity 0.19996 is recorded as 0.2 but
// still listed as low, so the low check must use the value before rounding. Values outside 0 to 1
// are clamped before averaging.
TEST(Gar, ScoresWeightsAndClamps) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, std::uint32_t>> sims_tokens;
    double score;
    std::vector<double> recorded;
    std::vector<std::uint32_t> low;
    bool pass;
  } cases[] = {
      {"token weighting", {{0.1, 100}, {0.5, 300}}, 0.4, {0.1, 0.5}, {1}, true},
      {"zero tokens weigh one", {{0.0, 0}, {1.0, 1}}, 0.5, {0.0, 1.0}, {1}, true},
      {"rounded up yet low", {{0.19996, 1}}, 0.2, {0.2}, {1}, false},
      {"clamped", {{1.2, 1}, {-0.1, 1}}, 0.5, {1.0, 0.0}, {2}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> calls;
    test::ScriptedSimilarity fake{{}, &calls};
    Trace t;
    std::uint32_t id = 1;
    for (const auto& [s, tokens] : c.sims_tokens) {
      const std::string text = "step " + std::to_string(id);
      // The script is filled before the fake is wrapped below, so each step's value is in place
      // when it is asked for.
      fake.by_text[text] = s;
      t.steps.push_back(gar_reasoning(id++, text, tokens));
    }
    const GarResult r = compute_gar(t, SimilarityFn(fake), "the goal");
    EXPECT_EQ(r.score, c.score) << c.name;
    EXPECT_EQ(r.pass, c.pass) << c.name;
    EXPECT_FALSE(r.goal_step_id.has_value()) << c.name;
    EXPECT_EQ(r.low_advancement_steps, c.low) << c.name;
    ASSERT_EQ(r.step_results.size(), c.recorded.size()) << c.name;
    for (std::size_t i = 0; i < c.recorded.size(); ++i)
      EXPECT_EQ(r.step_results[i].goal_similarity, c.recorded[i]) << c.name << " #" << i;
    for (const auto& call : calls) EXPECT_EQ(call.second, "the goal") << c.name;
  }
}

// For a shell block, the fence lines and the command word cp drop out while its arguments stay and
// join the following prose.
TEST(Gar, ComparesProseTextOfFencedSteps) {
  std::vector<std::pair<std::string, std::string>> calls;
  const SimilarityFn sim = test::ScriptedSimilarity{{}, &calls};
  Trace t;
  t.steps = {gar_reasoning(1, "Plan:\n```bash\ncp x.txt /tmp/y\n```\nDone")};
  compute_gar(t, sim, "goal");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "Plan:\nx.txt /tmp/y Done\n");
}

}  // namespace
}  // namespace kf
