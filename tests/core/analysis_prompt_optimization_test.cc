// The optimiser's texts: deleted step ids, the waste summary and its fix
// order, the user message, the Markdown report and the JSON result document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/analysis/prompt_optimization.h"
#include "support/golden.h"

namespace kf {
namespace {

// Target and risk are the same for all fixes built here, so differences in the output come from
// type, patch and saving.
Fix fix_saving(FixType type, std::string patch, std::uint32_t savings) {
  Fix fix;
  fix.fix_type = type;
  fix.target = "system_prompt";
  fix.patch = std::move(patch);
  fix.estimated_token_savings = savings;
  fix.risk = FixRisk::Safe;
  return fix;
}

// Seven fixes saving 10, 50, 50, 5, 80, 20 and 1 tokens, in report order;
// the two of 50 differ in their patch.
std::vector<Fix> seven_fixes() {
  // The list is not in order of saving, so a sort has work to do, and the two fifties show whether
  // it keeps equal entries in place.
  return {
      fix_saving(FixType::ToolSchema, "Validate ids before lookup_order", 10),
      fix_saving(FixType::PromptInsert, "Finish in 4 steps (first of the fifties)", 50),
      fix_saving(FixType::TerminationGuard, "Stop once the refund succeeds (second fifty)", 50),
      fix_saving(FixType::ContextCompression, "Carry three facts forward", 5),
      fix_saving(FixType::VerbosityReduction, "Answer in one sentence", 80),
      fix_saving(FixType::HedgeReduction, "Drop hedges", 20),
      fix_saving(FixType::GoalAnchor, "Keep the refund as the goal", 1),
  };
}

// The saving is set directly and not added up from the fixes: the summary test passes 1234, while
// its seven fixes sum to 216.
TraceReport report_with(double tas, Grade grade, std::uint32_t tokens, std::uint32_t saved,
                        std::vector<Fix> fixes) {
  TraceReport report;
  report.score.score = tas;
  report.score.grade = grade;
  report.total_tokens = tokens;
  report.savings.tokens_saved = saved;
  report.fixes = std::move(fixes);
  return report;
}

// The ids are a plain filter of the Delete lines, neither sorted nor made unique: 9, 3, 9 comes
// back just as it stood in the diff.
TEST(PromptOptimization, DeletedStepIdsInDiffOrderWithRepeats) {
  const auto line = [](DiffAction action, std::uint32_t id) {
    DiffLine l;
    l.action = action;
    l.step_id = id;
    return l;
  };
  struct Case {
    const char* name;
    std::vector<DiffLine> diff;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"empty diff", {}, {}},
      {"keeps and trims only", {line(DiffAction::Keep, 1), line(DiffAction::Trim, 2)}, {}},
      {"deletes in diff order, repeats kept",
       {line(DiffAction::Delete, 9), line(DiffAction::Keep, 1), line(DiffAction::Delete, 3),
        line(DiffAction::Trim, 4), line(DiffAction::Delete, 9)},
       {9, 3, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_deleted_step_ids(c.diff), c.expected) << c.name;
  }
}

// Pins the lengths in bytes and, for the system prompt, five newlines with none at the end. An
// edit that changes the length of either text must update the numbers here.
TEST(PromptOptimization, RequestConstantsByteForByte) {
  EXPECT_EQ(OPTIMIZER_SYSTEM_PROMPT.size(), 543u);
  EXPECT_EQ(std::count(OPTIMIZER_SYSTEM_PROMPT.begin(), OPTIMIZER_SYSTEM_PROMPT.end(), '\n'), 5);
  EXPECT_NE(OPTIMIZER_SYSTEM_PROMPT.back(), '\n');
  EXPECT_EQ(NO_SYSTEM_PROMPT_PLACEHOLDER.size(), 74u);
}

TEST(PromptOptimization, SummaryListsTheFiveLargestStably) {
  const TraceReport report = report_with(62.14, Grade::Fair, 4000, 1234, seven_fixes());
  // Sorts by falling saving and drops nothing: 80, 50, 50, 20, 10, 5, 1. Equal savings keep their
  // report order; an unstable sort could swap the two fifties.
  const std::vector<Fix> ordered = fixes_by_savings(report.fixes);
  std::vector<std::string> patches;
  for (const Fix& fix : ordered) patches.push_back(fix.patch);
  EXPECT_EQ(patches, (std::vector<std::string>{
                         "Answer in one sentence", "Finish in 4 steps (first of the fifties)",
                         "Stop once the refund succeeds (second fifty)", "Drop hedges",
                         "Validate ids before lookup_order", "Carry three facts forward",
                         "Keep the refund as the goal"}));
  // The ordered fixes go in as a separate argument, because report.fixes itself is still in report
  // order.
  test::expect_golden("optimize/summary_seven_fixes.txt", format_trace_summary(report, ordered));
}

// 91.25 is exact in binary and prints as 91.2, the tie going to the even digit, and 2 of 3 tokens
// prints as 67%. A zero total gives 0%, and the heading of the patterns stays even when no fix
// follows it.
TEST(PromptOptimization, SummaryEdges) {
  struct Case {
    const char* name;
    TraceReport report;
    std::string expected;
  } cases[] = {
      {"no fixes ends with the heading", report_with(91.25, Grade::Excellent, 800, 0, {}),
       "Current TAS: 91.2/100 (EXCELLENT)\nTotal tokens: 800\nEstimated waste: 0 tokens (0%)\n"
       "\nTop waste patterns detected:\n"},
      {"zero tokens give 0%", report_with(0.0, Grade::Poor, 0, 0, {}),
       "Current TAS: 0.0/100 (POOR)\nTotal tokens: 0\nEstimated waste: 0 tokens (0%)\n"
       "\nTop waste patterns detected:\n"},
      {"one fix, percentage without decimals",
       report_with(70.0, Grade::Good, 3, 2, {fix_saving(FixType::GoalAnchor, "Stay on task", 2)}),
       "Current TAS: 70.0/100 (GOOD)\nTotal tokens: 3\nEstimated waste: 2 tokens (67%)\n"
       "\nTop waste patterns detected:\n  - [goal_anchor] Stay on task (est. 2 tokens/run)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_trace_summary(c.report, c.report.fixes), c.expected) << c.name;
  }
}

// One newline is added after the summary and one after the prompt. The blank lines come from the
// newline these texts already end with, so the placeholder gets just the one before the task
// heading. The score in the task is formatted from the number passed in, 62.14 to 62.1, and not
// read from the summary.
TEST(PromptOptimization, UserMessageFramesTheSummaryAndPrompt) {
  const std::string summary = "Current TAS: 62.1/100 (FAIR)\n";
  const std::string task =
      "## Task\nRewrite the system prompt above to eliminate the detected waste patterns. The "
      "current TAS is 62.1/100 with 4000 tokens. Target: reduce token waste by at least 30% "
      "while keeping all capabilities.";
  EXPECT_EQ(build_optimizer_user_message("agent-x", summary, "Be brief.\n", 62.14, 4000),
            "## Agent: agent-x\n## Efficiency audit\nCurrent TAS: 62.1/100 (FAIR)\n\n"
            "## Current system prompt\nBe brief.\n\n" +
                task);
  // An empty prompt does not leave its section blank: the placeholder stands in for it.
  EXPECT_EQ(build_optimizer_user_message("agent-x", summary, "", 62.14, 4000),
            "## Agent: agent-x\n## Efficiency audit\nCurrent TAS: 62.1/100 (FAIR)\n\n"
            "## Current system prompt\n" +
                std::string(NO_SYSTEM_PROMPT_PLACEHOLDER) + "\n" + task);
}

TEST(PromptOptimization, MarkdownReports) {
  // The last number of an entry is its tokens less the original 4000: 3100 gives -900, 4000 gives
  // 0.
  const std::vector<OptimizerIteration> log = {{1, 71.3, 3100, -900}, {2, 71.3, 4000, 0}};
  // The original score and tokens come before the projected pair. Swapping the pairs would still
  // compile and turn the signs of the differences round.
  test::expect_golden(
      "optimize/report_seven_fixes.md",
      render_prompt_optimization_report("agent-x", 62.1, 4000, 71.3, 3100, log, seven_fixes()));
  // Zero differences keep their plus sign; an empty log keeps its header.
  test::expect_golden("optimize/report_unchanged.md",
                      render_prompt_optimization_report("agent-y", 55.0, 1200, 55.0, 1200, {}, {}));
  // Original tokens 0: the waste share is 0%, not a division by zero.
  const std::string no_tokens =
      render_prompt_optimization_report("agent-z", 40.0, 0, 40.0, 0, {}, {});
  // Both rows are searched for as one string, so they must also stay next to each other in the
  // table.
  EXPECT_NE(no_tokens.find("| Tokens | 0 | 0 | +0 |\n| Est. waste removed | - | - | 0% |\n"),
            std::string::npos)
      << no_tokens;
  // More projected tokens than before: a positive difference, no negative
  // waste share.
  const std::string grown =
      render_prompt_optimization_report("agent-z", 40.0, 1000, 48.0, 1500, {}, {});
  // 1500 - 1000 gives +500, while the waste share is held at 0% where the plain quotient would be
  // -50%.
  EXPECT_NE(grown.find("| Tokens | 1000 | 1500 | +500 |\n| Est. waste removed | - | - | 0% |\n"),
            std::string::npos)
      << grown;
}

TEST(PromptOptimization, ResultDocumentKeepsTheRawDelta) {
  PromptOptimizationResult result;
  result.agent_name = "agent-x";
  result.fixes_addressed = 7;
  result.iterations = 2;
  result.model = "gpt-4o-mini";
  result.original_tas = 62.1;
  result.original_tokens = 4000;
  result.output_path = "out/prompt.txt";
  result.projected_tas = 71.3;
  result.projected_tokens = 3100;
  // Left as a subtraction because in doubles it gives about 9.199999999999996, not 9.2, and the
  // document must carry that value unrounded.
  result.tas_delta = 71.3 - 62.1;
  result.token_delta = -900;
  std::string pretty;
  result.write_json_pretty(pretty);
  test::expect_golden("optimize/result_with_output.pretty.json", pretty);
}

}  // namespace
}  // namespace kf
