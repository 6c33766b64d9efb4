#include "core/analysis/fix_selection.h"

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

}  // namespace kf
