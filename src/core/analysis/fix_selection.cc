#include "core/analysis/fix_selection.h"

#include <algorithm>

#include "core/analysis/fixes.h"

namespace kf {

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

std::vector<const Fix*> select_fixes_to_apply(std::span<const Fix> fixes, bool all, bool force) {
  std::vector<const Fix*> selected;
  for (const Fix& fix : fixes) {
    bool take = false;
    switch (fix.risk) {
      case FixRisk::Safe:
        take = all || (is_prompt_text_fix(fix.fix_type) && fix.target == kSystemPromptTarget);
        break;
      case FixRisk::NeedsReview:
        take = all;
        break;
      case FixRisk::Dangerous:
        take = all && force;
        break;
    }
    if (take) selected.push_back(&fix);
  }
  return selected;
}

FixSavingsSum sum_fix_savings(std::span<const Fix* const> fixes,
                              std::optional<std::uint32_t> trace_tokens) {
  std::uint64_t sum = 0;
  for (const Fix* fix : fixes) sum += fix->estimated_token_savings;
  const std::uint64_t bound = trace_tokens ? *trace_tokens : std::uint64_t{UINT32_MAX};
  return {static_cast<std::uint32_t>(std::min(sum, bound)), trace_tokens && sum > *trace_tokens};
}

}  // namespace kf
