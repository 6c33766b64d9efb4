/*
 * Renders a finished policy as Markdown by appending to one string: title, figures, an optional
 * budget note, then one table row per decision in policy order.
 */
#include "core/trice/policy_report.h"

#include <fmt/format.h>

#include "core/text/format.h"

namespace kf {

std::string render_trice_policy_markdown(std::string_view title, const TricePolicy& policy) {
  std::string out = fmt::format("# TRICE optimize - {}\n\n", title);
  out += fmt::format("Baseline input tokens: {} | Policy tokens: {} | Projected savings: {}%\n",
                     policy.baseline_input_tokens, policy.policy_tokens,
                     text::format_fixed(policy.projected_input_savings_pct, 2));
  // The flag is taken from the policy as it stands; nothing is compared again here.
  if (policy.budget_exceeded) {
    out += fmt::format("Budget note: locked anchors force {} tokens, above requested budget {}.\n",
                       policy.policy_tokens, policy.budget_tokens);
  }
  // The leading line feed makes the blank line that separates the table from the paragraph above.
  out += "\n| Step | State | Action | Tokens | Rationale |\n|---:|---|---|---:|---|\n";
  for (const TriceDecision& d : policy.decisions) {
    out += fmt::format("| {} | {} | {} | {} -> {} | {} |\n", d.step_id, d.state, d.action,
                       d.original_tokens, d.policy_tokens, d.rationale);
  }
  return out;
}

}  // namespace kf
