// Fix selection for apply: the rule of each risk under the flag combinations.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/analysis/fix_selection.h"

namespace kf {
namespace {

// Sets just the fields that selection looks at, plus a dummy patch. Estimates and step shares are
// filled in by the savings test below where it needs them.
Fix fix(FixType type, std::string target, FixRisk risk) {
  Fix f;
  f.fix_type = type;
  f.target = std::move(target);
  f.patch = "p";
  f.risk = risk;
  return f;
}

struct Flags {
  bool all;
  bool force;
};

// Without flags a fix is taken when it is Safe, of a prompt-text kind and aimed at exactly
// "system_prompt". The all flag admits every other fix except a Dangerous one, which needs all and
// force together. Force alone selects nothing more than no flags do.
TEST(SelectFixesToApply, RuleTable) {
  const Flags none{false, false}, force{false, true}, all{true, false}, both{true, true};
  struct Case {
    const char* name;
    Fix fix;
    // Lists each flag pair that selects the fix; a pair left out must reject it, so every row is
    // checked under all four.
    std::vector<Flags> selected_under;
  } cases[] = {
      {"safe prompt text at the system prompt",
       fix(FixType::GoalAnchor, "system_prompt", FixRisk::Safe),
       {none, force, all, both}},
      {"every prompt-text kind counts",
       fix(FixType::VerbosityReduction, "system_prompt", FixRisk::Safe),
       {none, force, all, both}},
      {"target compared case-sensitively",
       fix(FixType::GoalAnchor, "System_prompt", FixRisk::Safe),
       {all, both}},
      {"target compared whole",
       fix(FixType::HedgeReduction, "system_prompt.txt", FixRisk::Safe),
       {all, both}},
      {"safe but outside the prompt-text kinds",
       fix(FixType::TerminationGuard, "system_prompt", FixRisk::Safe),
       {all, both}},
      {"safe tool schema", fix(FixType::ToolSchema, "tools", FixRisk::Safe), {all, both}},
      {"needs review, even of a prompt-text kind",
       fix(FixType::GoalAnchor, "system_prompt", FixRisk::NeedsReview),
       {all, both}},
      {"dangerous", fix(FixType::TerminationGuard, "system_prompt", FixRisk::Dangerous), {both}},
  };
  const Flags combos[] = {none, force, all, both};
  for (const auto& c : cases) {
    const std::vector<Fix> fixes = {c.fix};
    for (const Flags& flags : combos) {
      bool expected = false;
      for (const Flags& f : c.selected_under) {
        expected = expected || (f.all == flags.all && f.force == flags.force);
      }
      const auto got = select_fixes_to_apply(fixes, flags.all, flags.force);
      // One fix goes in, so the size of the result alone tells whether it was selected.
      EXPECT_EQ(got.size(), expected ? 1u : 0u)
          << c.name << " (all=" << flags.all << ", force=" << flags.force << ")";
    }
  }
}

TEST(SelectFixesToApply, KeepsInputOrderAndDuplicates) {
  const std::vector<Fix> fixes = {
      fix(FixType::GoalAnchor, "system_prompt", FixRisk::Safe),
      fix(FixType::ToolSchema, "tools", FixRisk::Dangerous),
      fix(FixType::ContextCompression, "context", FixRisk::NeedsReview),
      fix(FixType::GoalAnchor, "system_prompt", FixRisk::Safe),
  };
  const auto safe = select_fixes_to_apply(fixes, false, false);
  ASSERT_EQ(safe.size(), 2u);
  // The result points into the caller's vector, so addresses are compared. That tells the two
  // equal GoalAnchor fixes apart and shows that neither is merged away; it also means the input
  // has to outlive the selection.
  EXPECT_EQ(safe[0], &fixes[0]);
  EXPECT_EQ(safe[1], &fixes[3]);
  const auto every = select_fixes_to_apply(fixes, true, true);
  ASSERT_EQ(every.size(), 4u);
  for (std::size_t i = 0; i < every.size(); ++i) EXPECT_EQ(every[i], &fixes[i]) << i;
  EXPECT_TRUE(select_fixes_to_apply({}, true, true).empty());
}

// Overlapping estimates never add up to more than the steps they come from:
// each step counts once, at its largest share; fixes without step shares (an
// older fixes file) are summed and capped at the trace's tokens.
TEST(SumFixSavings, EachStepOnceAndCappedAtTheTraceTokens) {
  // No step_savings here, so this estimate can be added only as a whole. Two of them are summed
  // without being reported as overlapping, since there are no steps to compare.
  Fix a = fix(FixType::ToolSchema, "t", FixRisk::Safe);
  a.estimated_token_savings = 3840;
  Fix b = a;
  // The largest 32-bit value: adding two of them must stop there and not wrap round to a small
  // number.
  b.estimated_token_savings = 4294967295u;
  Fix loop = fix(FixType::TerminationGuard, "system_prompt", FixRisk::Dangerous);
  loop.estimated_token_savings = 700;
  // The shares add up to the estimate of 700. Step 4 appears again in misfire with 500, the larger
  // share, which gives 300 + 500 = 800 for the pair.
  loop.step_savings = {{2, 300}, {4, 400}};
  Fix misfire = fix(FixType::ToolSchema, "t", FixRisk::NeedsReview);
  misfire.estimated_token_savings = 500;
  misfire.step_savings = {{4, 500}};
  Fix other = fix(FixType::GoalAnchor, "system_prompt", FixRisk::Safe);
  other.estimated_token_savings = 90;
  other.step_savings = {{7, 90}};
  const struct {
    std::vector<const Fix*> fixes;
    // Without a trace total no cap applies. A sum equal to the total is not reported as capped:
    // 7680 of 7680 stays false, while 7680 against 6930 is cut and flagged. Saturation at the
    // 32-bit limit does not set the flag either.
    std::optional<std::uint32_t> trace_tokens;
    std::uint32_t tokens;
    bool overlapped;
    bool capped;
  } cases[] = {
      {{&a, &a}, 6930, 6930, false, true},
      {{&a}, 6930, 3840, false, false},
      {{&a, &a}, 7680, 7680, false, false},
      {{&a, &a}, std::nullopt, 7680, false, false},
      {{&b, &b}, std::nullopt, 4294967295u, false, false},  // saturates
      {{}, 10, 0, false, false},
      // Step 4 is the loop's and the misfire's: counted once, at 500.
      {{&loop, &misfire}, std::nullopt, 800, true, false},
      {{&loop, &misfire, &other}, 10000, 890, true, false},
      {{&loop, &other}, std::nullopt, 790, false, false},
      {{&loop, &loop}, std::nullopt, 700, true, false},
      // Shares and a whole estimate together, capped by the trace.
      {{&loop, &a}, 4000, 4000, false, true},
  };
  for (const auto& c : cases) {
    // For the last row 700 + 3840 = 4540 is cut to 4000. Overlap and cap are separate findings, so
    // each has its own check; the same loop passed twice overlaps with itself and still counts
    // 700.
    const FixSavingsSum sum = sum_fix_savings(c.fixes, c.trace_tokens);
    EXPECT_EQ(sum.tokens, c.tokens) << c.fixes.size();
    EXPECT_EQ(sum.overlapped, c.overlapped) << c.fixes.size();
    EXPECT_EQ(sum.capped, c.capped) << c.fixes.size();
  }
}

}  // namespace
}  // namespace kf
