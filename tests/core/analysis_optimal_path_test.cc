/*
 * Checks how flagged trace steps become a diff of keep, trim and delete lines, and how such a diff
 * turns into saved tokens, money and time. In diff_line_for_step the flags, tool name and tool
 * success pick the action; build_optimal_path_diff gives the lines for a whole trace, and
 * estimate_savings subtracts what the lines keep from the total. The estimate tests make their
 * lines directly with line_of, so a change to the flag rules does not disturb them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/analysis/optimal_path.h"
#include "core/json/json_value.h"

namespace kf {
namespace {

TraceStep make_step(std::uint32_t id, std::uint32_t tokens, std::vector<StepFlag> flags = {},
                    std::vector<std::string> details = {}) {
  TraceStep s;
  s.id = id;
  s.step_type = StepType::Reasoning;
  s.content = "step content";
  s.tokens = tokens;
  s.flags = std::move(flags);
  s.flag_details = std::move(details);
  return s;
}

// Takes no flag details, so a redundant step built here gets the justification "Redundant: " with
// nothing after it.
TraceStep tool_step(std::uint32_t id, std::uint32_t tokens, std::string tool,
                    std::optional<bool> success, std::vector<StepFlag> flags) {
  TraceStep s = make_step(id, tokens, std::move(flags));
  s.step_type = StepType::ToolCall;
  s.tool_name = std::move(tool);
  s.tool_success = success;
  return s;
}

// The rows fix precedence as well as single rules. The create_order and get_order rows with equal
// flags and success differ in the tool name alone, so the name decides whether a call changes
// state. An absent success counts as successful; an explicit false lets the deletion through. Loop
// wins over LoopStart, yet the first detail is used whichever flag stands first.
TEST(OptimalPathDiff, RuleTable) {
  using F = StepFlag;
  struct Case {
    const char* name;
    TraceStep step;
    DiffAction action;
    std::optional<std::string> justification;
    // Absent for Keep, 0 for Delete, a target count for Trim.
    std::optional<std::uint32_t> suggested;
  };
  // Trim targets have floors. OverDepth takes a quarter but at least 100, so 1000 gives 250 and 60
  // gives 100, more than the step used. Reformulation takes two thirds but at least 50, so 60
  // gives 50, not 40. For 4294967295, doubling in 32 bits before dividing would wrap and give
  // 1431655764 instead of 2863311530.
  const Case cases[] = {
      {"redundant with detail", make_step(1, 40, {F::Redundant}, {"high: 91% sim w/ step 2"}),
       DiffAction::Delete, "Redundant: high: 91% sim w/ step 2", 0},
      {"redundant without detail", make_step(1, 40, {F::Redundant}), DiffAction::Delete,
       "Redundant: ", 0},
      {"state-changing call kept", tool_step(3, 50, "create_order", true, {F::Redundant}),
       DiffAction::Keep, "Successful state-changing call (kept; not deletable)", std::nullopt},
      {"state-changing call, success absent",
       tool_step(3, 50, "create_order", std::nullopt, {F::Loop}), DiffAction::Keep,
       "Successful state-changing call (kept; not deletable)", std::nullopt},
      {"failed state-changing call deleted",
       tool_step(3, 50, "create_order", false, {F::Redundant}), DiffAction::Delete,
       "Redundant: ", 0},
      {"read-only call deleted", tool_step(3, 50, "get_order", true, {F::Redundant}),
       DiffAction::Delete, "Redundant: ", 0},
      {"loop default", make_step(2, 10, {F::Loop}), DiffAction::Delete, "Loop: loop", 0},
      {"loop before loop start", make_step(2, 10, {F::LoopStart, F::Loop}, {"first", "second"}),
       DiffAction::Delete, "Loop: first", 0},
      {"loop start default", make_step(2, 10, {F::LoopStart}), DiffAction::Keep,
       "Loop start (keep first): loop start", std::nullopt},
      {"misfire", make_step(2, 10, {F::Misfire}, {"boom"}), DiffAction::Delete, "Misfired: boom",
       0},
      {"retry alone is kept", make_step(2, 10, {F::Retry}, {"retry of 1"}), DiffAction::Keep,
       std::nullopt, std::nullopt},
      {"over depth quarter", make_step(2, 1000, {F::OverDepth}), DiffAction::Trim,
       "Reduce reasoning depth (simple task)", 250},
      {"over depth floor exceeds tokens", make_step(2, 60, {F::OverDepth}), DiffAction::Trim,
       "Reduce reasoning depth (simple task)", 100},
      {"context bloat", make_step(2, 300, {F::ContextBloat}, {"57% dup"}), DiffAction::Trim,
       "Compress context: 57% dup", 132},
      {"reformulation", make_step(2, 300, {F::Reformulation}), DiffAction::Trim,
       "Reformulation: ", 200},
      {"reformulation floor", make_step(2, 60, {F::Reformulation}), DiffAction::Trim,
       "Reformulation: ", 50},
      {"reformulation without overflow", make_step(2, 4294967295u, {F::Reformulation}),
       DiffAction::Trim, "Reformulation: ", 2863311530u},
      {"plain keep", make_step(2, 10), DiffAction::Keep, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const DiffLine line = diff_line_for_step(c.step);
    EXPECT_EQ(line.action, c.action) << c.name;
    EXPECT_EQ(line.justification, c.justification) << c.name;
    EXPECT_EQ(line.tokens_suggested, c.suggested) << c.name;
    EXPECT_EQ(line.step_id, c.step.id) << c.name;
    EXPECT_EQ(line.tokens_actual, c.step.tokens) << c.name;
  }
}

// A tool call is described by its tool, the other steps by their first 50 characters. The euro
// sign is the 50th, so the expected text is 52 bytes long and the letters after it fall away; a
// cut at 50 bytes would split the sign. Lines keep the order of the trace.
TEST(OptimalPathDiff, DescriptionsAndOrder) {
  Trace t;
  TraceStep tool = tool_step(7, 5, "search_docs", true, {});
  TraceStep reasoning = make_step(8, 5);
  // 49 ASCII letters then a 3-byte character: the 50th character stays whole.
  reasoning.content = std::string(49, 'a') + "\u20ac" + std::string(30, 'b');
  TraceStep handoff = make_step(9, 5);
  handoff.step_type = StepType::Handoff;
  handoff.content = "short";
  t.steps = {tool, reasoning, handoff};

  const std::vector<DiffLine> lines = build_optimal_path_diff(t);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].description, "Call search_docs");
  EXPECT_EQ(lines[0].step_type, "tool_call");
  EXPECT_EQ(lines[1].description, std::string(49, 'a') + "\u20ac");
  EXPECT_EQ(lines[1].step_type, "reasoning");
  EXPECT_EQ(lines[2].description, "short");
  EXPECT_EQ(lines[2].step_type, "handoff");
  EXPECT_TRUE(build_optimal_path_diff(Trace{}).empty());
}

DiffLine line_of(DiffAction action, std::uint32_t actual, std::optional<std::uint32_t> suggested) {
  DiffLine l;
  l.action = action;
  l.tokens_actual = actual;
  l.tokens_suggested = suggested;
  return l;
}

// 500 - 400 kept leaves 100 saved, or 20%. At 3.0 per million that is 0.0003 a run, and 15.0 over
// 50000 runs. The call passes no run count, so the result marks its 50000 as assumed.
TEST(SavingsEstimate, ExampleOfKeepAndDelete) {
  const std::vector<DiffLine> diff = {line_of(DiffAction::Keep, 400, std::nullopt),
                                      line_of(DiffAction::Delete, 100, 0)};
  const SavingsEstimate s = estimate_savings(diff, 500, 3.0);
  EXPECT_EQ(s.tokens_saved, 100u);
  EXPECT_EQ(s.reduction_pct, 20.0);
  EXPECT_EQ(s.cost_saved_per_run_usd, 0.0003);
  EXPECT_EQ(s.monthly_savings_usd, 15.0);
  EXPECT_EQ(s.latency_saved_seconds, 0.1);
  EXPECT_EQ(s.monthly_runs, 50000u);
  EXPECT_TRUE(s.monthly_runs_assumed);
}

TEST(SavingsEstimate, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<DiffLine> diff;
    std::uint32_t total;
    std::uint32_t saved;
    double reduction;
  };
  // Saved is the total minus the kept tokens, floored at 0. Keep counts its actual tokens, Trim
  // its suggestion or else its actual tokens, Delete nothing: 300 - 132 = 168, or 56.0%. In the
  // saturating row a sum that wrapped at 32 bits would be 9 and report nearly the whole total as
  // saved. A zero total must give 0.0% without dividing by it.
  const Case cases[] = {
      {"empty diff saves all", {}, 500, 500, 100.0},
      {"zero total", {line_of(DiffAction::Delete, 10, 0)}, 0, 0, 0.0},
      // A trim suggestion above the actual tokens can push kept above T.
      {"kept beyond total floors at 0", {line_of(DiffAction::Trim, 60, 100)}, 80, 0, 0.0},
      {"trim without suggestion keeps all",
       {line_of(DiffAction::Trim, 60, std::nullopt)},
       60,
       0,
       0.0},
      {"trim keeps its suggestion", {line_of(DiffAction::Trim, 300, 132)}, 300, 168, 56.0},
      {"one third", {line_of(DiffAction::Keep, 2, std::nullopt)}, 3, 1, 33.3},
      {"kept sum saturates",
       {line_of(DiffAction::Keep, 4294967295u, std::nullopt),
        line_of(DiffAction::Keep, 10, std::nullopt)},
       4294967295u,
       0,
       0.0},
  };
  for (const Case& c : cases) {
    const SavingsEstimate s = estimate_savings(c.diff, c.total, 3.0);
    EXPECT_EQ(s.tokens_saved, c.saved) << c.name;
    EXPECT_EQ(s.reduction_pct, c.reduction) << c.name;
  }
  const SavingsEstimate zero = estimate_savings({}, 0, 3.0);
  EXPECT_EQ(zero.cost_saved_per_run_usd, 0.0);
  EXPECT_EQ(zero.monthly_savings_usd, 0.0);
  EXPECT_EQ(zero.latency_saved_seconds, 0.0);
}

TEST(SavingsEstimate, MoneyRoundsFromTheUnroundedCost) {
  // 1 token at 3.0 per million: 0.000003 per run rounds to 0.0 at four
  // decimals, but the month (0.15) comes from the unrounded cost.
  const SavingsEstimate s = estimate_savings({}, 1, 3.0);
  EXPECT_EQ(s.cost_saved_per_run_usd, 0.0);
  // Multiplying the rounded 0.0 by 50000 runs would report no monthly saving at all.
  EXPECT_EQ(s.monthly_savings_usd, 0.15);
  // 75 tokens: latency 0.05025 rounds to 0.1.
  EXPECT_EQ(estimate_savings({}, 75, 3.0).latency_saved_seconds, 0.1);
}

}  // namespace
}  // namespace kf
