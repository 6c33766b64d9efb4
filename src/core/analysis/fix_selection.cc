/*
 * Picks the fixes to apply by risk and estimates what a set of fixes saves together. Selection
 * hands out pointers into the caller's fixes, the same form the savings sum takes, so the caller's
 * storage must outlive both steps.
 */
#include "core/analysis/fix_selection.h"

#include <algorithm>
#include <unordered_map>

#include "core/analysis/fixes.h"

namespace kf {

namespace {

// The five kinds whose patch is wording for the system prompt
// (verbosity_reduction, hedge_reduction, caveman_prompt_insert,
// reformulation_guard, goal_anchor).
bool is_prompt_text_fix(FixType type) {
  switch (type) {
    case FixType::VerbosityReduction:
    case FixType::HedgeReduction:
    case FixType::CavemanPromptInsert:
    case FixType::ReformulationGuard:
    case FixType::GoalAnchor:
      return true;
    case FixType::ToolSchema:
    case FixType::PromptInsert:
    case FixType::TerminationGuard:
    case FixType::ContextCompression:
      return false;
  }
  return false;
}

}  // namespace

std::vector<const Fix*> select_fixes_to_apply(std::span<const Fix> fixes, bool all, bool force) {
  std::vector<const Fix*> selected;
  for (const Fix& fix : fixes) {
    bool take = false;
    switch (fix.risk) {
      case FixRisk::Safe:
        // Safe alone is not enough by default: the kind and the target must both match. A safe fix
        // aimed elsewhere waits for `all`.
        take = all || (is_prompt_text_fix(fix.fix_type) && fix.target == kSystemPromptTarget);
        break;
      case FixRisk::NeedsReview:
        take = all;
        break;
      case FixRisk::Dangerous:
        // `force` without `all` has no effect.
        take = all && force;
        break;
    }
    if (take) selected.push_back(&fix);
  }
  return selected;
}

// Example: one fix saves 100 at step 1 and 50 at step 2, another saves 80 at step 1. The shares
// sum to 230 but the largest per step to 150, so `overlapped` is set; a trace of 120 tokens then
// caps the result at 120.
FixSavingsSum sum_fix_savings(std::span<const Fix* const> fixes,
                              std::optional<std::uint32_t> trace_tokens) {
  std::unordered_map<std::uint32_t, std::uint32_t> largest;
  std::uint64_t whole = 0;   // estimates of fixes without step shares
  std::uint64_t shares = 0;  // every step share, overlaps included
  for (const Fix* fix : fixes) {
    if (fix->step_savings.empty()) {
      whole += fix->estimated_token_savings;
      continue;
    }
    for (const auto& [step, tokens] : fix->step_savings) {
      shares += tokens;
      // A step seen for the first time starts at 0, so its first share is kept as it is.
      std::uint32_t& kept = largest[step];
      kept = std::max(kept, tokens);
    }
  }
  std::uint64_t once = 0;
  for (const auto& [step, tokens] : largest) once += tokens;
  FixSavingsSum sum;
  std::uint64_t total = whole + once;
  sum.overlapped = once < shares;
  if (trace_tokens && total > *trace_tokens) {
    total = *trace_tokens;
    sum.capped = true;
  }
  // The sums run in 64 bits; this limit only makes the total fit the field and leaves `capped`
  // unchanged.
  sum.tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  return sum;
}

}  // namespace kf
