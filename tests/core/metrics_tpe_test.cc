/*
 * Checks how compute_path_entropy scores a trace: it compares the content of reasoning steps with
 * a goal through an injected similarity function, sorts the change between neighbouring values
 * into advance, stall or regress, and derives entropy, directedness and focus from those counts.
 * The fake similarity answers from a script and counts its calls, so the tests also see how often
 * it was asked. path_trace writes that script while it builds the steps, so it has to run before
 * the fake is wrapped as a SimilarityFn. The entropy of the action labels is measured separately.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/metrics/tpe.h"

namespace kf {
namespace {

// Returns the similarity scripted for the first text and counts the calls.
struct TpeScriptedSimilarity {
  std::map<std::string, double> by_text;
  // A pointer, so copies of the fake share one counter and the const call operator can still raise
  // it.
  int* calls;
  double operator()(std::string_view a, std::string_view) const {
    ++*calls;
    auto it = by_text.find(std::string(a));
    return it == by_text.end() ? 0.0 : it->second;
  }
};

TraceStep tpe_step(StepType type, std::string content,
                   std::optional<std::string> tool_name = std::nullopt) {
  TraceStep s;
  s.step_type = type;
  s.content = std::move(content);
  s.tool_name = std::move(tool_name);
  return s;
}

// A trace of reasoning steps "r0", "r1", ... whose scripted similarities are
// `sims`; the fake maps each step's content to its value.
Trace path_trace(const std::vector<double>& sims, TpeScriptedSimilarity& fake) {
  Trace t;
  for (std::size_t i = 0; i < sims.size(); ++i) {
    const std::string text = "r" + std::to_string(i);
    fake.by_text[text] = sims[i];
    t.steps.push_back(tpe_step(StepType::Reasoning, text));
  }
  return t;
}

// Zero counts are ignored and the entropy is divided by its maximum for the kinds that occur: {2,
// 1} gives -(2/3 log2 2/3 + 1/3 log2 1/3) = 0.918 over log2(2) = 1. With fewer than two kinds that
// maximum is 0, so the result is 0 without a division.
TEST(NormalizedEntropy, Cases) {
  struct Case {
    std::vector<std::uint64_t> counts;
    double expected;
  } cases[] = {
      {{}, 0.0},
      {{0, 0}, 0.0},
      {{5}, 0.0},
      {{0, 7, 0}, 0.0},
      {{3, 3}, 1.0},
      {{2, 2, 2}, 1.0},
      {{2, 1}, 0.9182958340544896},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(normalized_entropy(c.counts), c.expected)
        << "counts of size " << c.counts.size();
}

// Two reasoning steps are too few for a path even with a goal text, so focus stays at its best
// value. The actions still count: "reasoning" twice and "search" once, the {2, 1} case above.
TEST(PathEntropy, ShortPathUsesNoSimilarity) {
  int calls = 0;
  const SimilarityFn sim = TpeScriptedSimilarity{{}, &calls};
  Trace t;
  t.steps = {tpe_step(StepType::Reasoning, "a"), tpe_step(StepType::Reasoning, "b"),
             tpe_step(StepType::ToolCall, "c", "search")};
  const TpeResult r = compute_path_entropy(t, sim, "goal");
  EXPECT_EQ(r.action_entropy, 0.9182958340544896);
  EXPECT_EQ(r.distinct_actions, 2u);
  EXPECT_EQ(r.goal_origin, GoalOrigin::NotApplicable);
  EXPECT_EQ(r.focus_score, 1.0);
  EXPECT_EQ(r.path_entropy, 0.0);
  EXPECT_EQ(r.directedness, 0.0);
  EXPECT_TRUE(r.pass);
  EXPECT_FALSE(r.high_drift);
  EXPECT_EQ(r.target, 0.5);

  const TpeResult empty = compute_path_entropy(Trace{}, sim, std::nullopt);
  EXPECT_EQ(empty, TpeResult{});
  EXPECT_EQ(calls, 0);
}

// In "mixed" the changes are +0.2, -0.1 and +0.3: two advances and one regress, so directedness is
// (2 - 1) / 3 = 0.333 and the entropy that of {2, 1}, both rounded to three decimals.
TEST(PathEntropy, TransitionsAndScores) {
  struct Case {
    const char* name;
    std::vector<double> sims;
    std::uint64_t advances, stalls, regresses;
    double path_entropy, directedness, focus;
    bool pass;
  } cases[] = {
      {"mixed", {0.1, 0.3, 0.2, 0.5}, 2, 0, 1, 0.918, 0.333, 0.437, false},
      {"only rising", {0.1, 0.2, 0.4, 0.9}, 3, 0, 0, 0.0, 1.0, 1.0, true},
      {"up and down", {0.1, 0.5, 0.1, 0.5, 0.1}, 2, 0, 2, 1.0, 0.0, 0.25, false},
      {"only stalls", {0.3, 0.3, 0.31}, 0, 2, 0, 0.0, 0.0, 0.5, true},
      {"threshold is a stall", {0.0, 0.02, 0.04}, 0, 2, 0, 0.0, 0.0, 0.5, true},
      {"beyond threshold advances", {0.0, 0.03, 0.03}, 1, 1, 0, 1.0, 0.5, 0.5, true},
      {"clamped above", {1.7, 1.0, 1.0}, 0, 2, 0, 0.0, 0.0, 0.5, true},
  };
  // A change of exactly 0.02 is still a stall, one of 0.03 is not. Without clamping to 1.0, the
  // step from 1.7 to 1.0 would be a regress.
  for (const Case& c : cases) {
    int calls = 0;
    TpeScriptedSimilarity fake{{}, &calls};
    const Trace t = path_trace(c.sims, fake);
    const TpeResult r = compute_path_entropy(t, SimilarityFn(fake), "goal");
    EXPECT_EQ(r.goal_origin, GoalOrigin::TaskGoal) << c.name;
    EXPECT_EQ(r.advances, c.advances) << c.name;
    EXPECT_EQ(r.stalls, c.stalls) << c.name;
    EXPECT_EQ(r.regresses, c.regresses) << c.name;
    EXPECT_EQ(r.path_entropy, c.path_entropy) << c.name;
    EXPECT_EQ(r.directedness, c.directedness) << c.name;
    // The rows fit 0.5 + directedness / 2 - entropy / 4; "mixed" gives 0.5 + 0.167 - 0.230 =
    // 0.437. A focus equal to the target of 0.5 passes.
    EXPECT_EQ(r.focus_score, c.focus) << c.name;
    EXPECT_EQ(r.pass, c.pass) << c.name;
    EXPECT_EQ(r.high_drift, !c.pass) << c.name;
    // One call per reasoning step: each value serves both of its neighbouring transitions.
    EXPECT_EQ(calls, static_cast<int>(c.sims.size())) << c.name;
  }
}

TEST(PathEntropy, LastReasoningStepIsGoalWithoutGoalText) {
  std::vector<std::pair<std::string, std::string>> calls;
  const SimilarityFn sim = [&calls](std::string_view a, std::string_view b) {
    calls.emplace_back(std::string(a), std::string(b));
    return a == "first" ? 0.1 : 0.9;
  };
  Trace t;
  t.steps = {tpe_step(StepType::Reasoning, "first"), tpe_step(StepType::ToolCall, "x", "Read"),
             tpe_step(StepType::Reasoning, "second"), tpe_step(StepType::Reasoning, "final")};
  const TpeResult r = compute_path_entropy(t, sim, std::nullopt);
  EXPECT_EQ(r.goal_origin, GoalOrigin::FinalStep);
  // The tool call is skipped and "final" is not compared with itself, so three reasoning steps
  // leave two values and one transition.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"first", "final"}));
  EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"second", "final"}));
  EXPECT_EQ(r.advances + r.stalls + r.regresses, 1u);
  EXPECT_EQ(r.advances, 1u);
}

TEST(PathEntropy, ActionLabels) {
  Trace t;
  t.steps = {tpe_step(StepType::ToolCall, "", "Read"), tpe_step(StepType::ToolCall, "", "read"),
             tpe_step(StepType::ToolCall, ""),         tpe_step(StepType::Reasoning, "", "Read"),
             tpe_step(StepType::Handoff, ""),          tpe_step(StepType::Unknown, "")};
  EXPECT_EQ(action_label(t.steps[2]), "tool");
  EXPECT_EQ(action_label(t.steps[3]), "reasoning");
  int calls = 0;
  const TpeResult r = compute_path_entropy(t, TpeScriptedSimilarity{{}, &calls}, std::nullopt);
  // Labels are case-sensitive, and a tool name on a reasoning step is ignored. Six different
  // labels, once each, give the maximum entropy.
  EXPECT_EQ(r.distinct_actions, 6u);
  EXPECT_EQ(r.action_entropy, 1.0);
}

}  // namespace
}  // namespace kf
