/*
 * Builds the texts around a system-prompt rewrite from values that are already computed. Before
 * the rewrite, the fixes are sorted, summarised with the trace's figures and embedded in the user
 * message. Afterwards, the original and best projected values, the iteration rows and the fixes
 * become a Markdown report. The functions share no state, so the caller carries the sorted fixes
 * and the summary from one to the next.
 */
#include "core/analysis/prompt_optimization.h"

#include <algorithm>
#include <array>

#include "core/analysis/tas.h"
#include "core/text/format.h"
#include "core/text/join.h"

namespace kf {
namespace {

using text::format_fixed;
using text::format_fixed_signed;
using text::format_plain;

// The summary lists at most this many fixes.
constexpr std::size_t kSummaryFixCount = 5;

// A token difference with its sign always written: "+0", "+12", "-40".
std::string signed_token_text(std::int64_t delta) {
  // Only the plus is added here; a negative number already brings its own minus sign.
  return (delta >= 0 ? "+" : "") + format_plain(delta);
}

// `part` of `whole` as a whole percentage; 0 when `whole` is 0.
std::string whole_percent_text(std::uint64_t part, std::uint32_t whole) {
  const double pct =
      whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
  return format_fixed(pct, 0);
}

}  // namespace

KF_JSON_RECORD_DEFINE(PromptOptimizationResult)

std::vector<std::uint32_t> collect_deleted_step_ids(std::span<const DiffLine> diff) {
  std::vector<std::uint32_t> ids;
  for (const DiffLine& line : diff)
    if (line.action == DiffAction::Delete) ids.push_back(line.step_id);
  return ids;
}

std::vector<Fix> fixes_by_savings(std::span<const Fix> fixes) {
  std::vector<Fix> sorted(fixes.begin(), fixes.end());
  // The comparison must stay strict, as the sort requires an ordering in which equal elements do
  // not precede each other. Savings of 50, 80, 50 come out as 80, then the two 50s in their
  // original order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Fix& a, const Fix& b) {
    return a.estimated_token_savings > b.estimated_token_savings;
  });
  return sorted;
}

// Does not sort: to list the largest savings, pass the result of fixes_by_savings, otherwise the
// cut keeps whichever fixes come first.
std::string format_trace_summary(const TraceReport& report, std::span<const Fix> fixes) {
  std::string out = "Current TAS: " + format_fixed(report.score.score, 1) + "/100 (" +
                    std::string(display(report.score.grade)) + ")\n";
  out += "Total tokens: " + format_plain(report.total_tokens) + "\n";
  out += "Estimated waste: " + format_plain(report.savings.tokens_saved) + " tokens (" +
         whole_percent_text(report.savings.tokens_saved, report.total_tokens) + "%)\n";
  out += "\nTop waste patterns detected:\n";
  // Taking more elements than a span holds is undefined behaviour, so the count is limited to the
  // size; with no fixes the heading stands alone.
  for (const Fix& fix : fixes.first(std::min(fixes.size(), kSummaryFixCount))) {
    out += "  - [" + std::string(display(fix.fix_type)) + "] " + fix.patch + " (est. " +
           format_plain(fix.estimated_token_savings) + " tokens/run)\n";
  }
  return out;
}

std::string build_optimizer_user_message(std::string_view agent_name, std::string_view summary,
                                         std::string_view current_prompt, double original_tas,
                                         std::uint32_t original_tokens) {
  // The order of the parts is the order of the message. A summary from format_trace_summary
  // already ends with a line feed, so joining leaves a blank line after it.
  const std::array<std::string, 7> parts = {
      "## Agent: " + std::string(agent_name),
      "## Efficiency audit",
      std::string(summary),
      "## Current system prompt",
      std::string(current_prompt.empty() ? NO_SYSTEM_PROMPT_PLACEHOLDER : current_prompt),
      "## Task",
      "Rewrite the system prompt above to eliminate the detected waste patterns. The current "
      "TAS is " +
          format_fixed(original_tas, 1) + "/100 with " + format_plain(original_tokens) +
          " tokens. Target: reduce token waste by at least 30% while keeping all capabilities.",
  };
  return text::join(parts, "\n");
}

std::string render_prompt_optimization_report(std::string_view agent_name, double original_tas,
                                              std::uint32_t original_tokens,
                                              double best_projected_tas,
                                              std::uint32_t best_projected_tokens,
                                              std::span<const OptimizerIteration> log,
                                              std::span<const Fix> fixes) {
  // Both counts are widened to signed 64 bits before subtracting, so going from 1000 to 800 tokens
  // gives -200 instead of wrapping.
  const std::int64_t token_change =
      static_cast<std::int64_t>(best_projected_tokens) - static_cast<std::int64_t>(original_tokens);
  // A projection that does not lower the tokens counts as 0 removed, while the Tokens row still
  // shows the rise. From 1000 to 700, 300 are removed, shown as 30%.
  const std::uint64_t removed =
      best_projected_tokens < original_tokens ? original_tokens - best_projected_tokens : 0;

  std::string out = "#  KestrelFin Optimize - " + std::string(agent_name) + "\n\n";
  out += "| | Before | After (projected) | Delta |\n";
  out += "|---|---:|---:|---:|\n";
  // The delta comes from the unrounded scores and can differ from the printed ones: 70.04 and
  // 80.06 print as 70.0 and 80.1, with a delta of +10.0.
  out += "| TAS | " + format_fixed(original_tas, 1) + " | " + format_fixed(best_projected_tas, 1) +
         " | " + format_fixed_signed(best_projected_tas - original_tas, 1) + " |\n";
  out += "| Tokens | " + format_plain(original_tokens) + " | " +
         format_plain(best_projected_tokens) + " | " + signed_token_text(token_change) + " |\n";
  out +=
      "| Est. waste removed | - | - | " + whole_percent_text(removed, original_tokens) + "% |\n\n";

  out += "## Iteration log\n\n";
  out += "| Iter | Projected TAS | Projected tokens | Token delta |\n";
  out += "|---:|---:|---:|---:|\n";
  for (const OptimizerIteration& row : log) {
    out += "| " + format_plain(row.iteration) + " | " + format_fixed(row.projected_tas, 1) + " | " +
           format_plain(row.projected_tokens) + " | " + signed_token_text(row.token_delta) + " |\n";
  }
  out += "\n";

  out += "## Waste patterns addressed (" + format_plain(fixes.size()) + ")\n\n";
  // Lists every fix in the order given, without the limit of five that the summary applies.
  for (const Fix& fix : fixes) {
    out += "- **" + std::string(display(fix.fix_type)) + "**: " + fix.patch + " *(est. " +
           format_plain(fix.estimated_token_savings) + " tokens/run)*\n";
  }
  return out;
}

}  // namespace kf
