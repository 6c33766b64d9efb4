/*
 * Turns a flagged trace into a step-by-step edit plan and prices the result. Each step is judged
 * alone by a chain of flag tests, where the first match decides the action, the reason and, for
 * deletes and trims, the suggested tokens. The savings estimate then adds up what the lines keep
 * and subtracts that from a total the caller supplies. Flags must therefore be set before the diff
 * is built.
 */
#include "core/analysis/optimal_path.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "core/metrics/step_text.h"
#include "core/model/token_math.h"
#include "core/text/format.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

constexpr std::size_t kDescriptionChars = 50;

// A tool name takes precedence over content. Content is cut by Unicode scalars, not bytes, so a
// multi-byte character is not split.
std::string describe(const TraceStep& step) {
  if (step.tool_name) return "Call " + *step.tool_name;
  return std::string(text::cut_scalars(step.content, kDescriptionChars));
}

// "{prefix}{detail}" with the step's first flag detail, whichever flag it
// belongs to, or `fallback` when the step has none.
std::string justify(const TraceStep& step, std::string_view prefix, std::string_view fallback) {
  std::string out(prefix);
  out += step.flag_details.empty() ? fallback : std::string_view(step.flag_details.front());
  return out;
}

}  // namespace

DiffLine diff_line_for_step(const TraceStep& step) {
  DiffLine line;
  line.step_id = step.id;
  line.step_type = std::string(as_str(step.step_type));
  line.description = describe(step);
  line.tokens_actual = step.tokens;

  const auto keep = [&](std::optional<std::string> why) {
    line.action = DiffAction::Keep;
    line.justification = std::move(why);
  };
  const auto remove = [&](std::string why) {
    line.action = DiffAction::Delete;
    line.justification = std::move(why);
    line.tokens_suggested = 0;
  };
  const auto trim = [&](std::string why, std::uint32_t suggested) {
    line.action = DiffAction::Trim;
    line.justification = std::move(why);
    line.tokens_suggested = suggested;
  };

  const bool redundant = has_flag(step, StepFlag::Redundant);
  const bool loop = has_flag(step, StepFlag::Loop);
  // Must come before the redundant and loop branches, which would delete the call. Only a
  // tool_success equal to false lets a state-changing call go on to them.
  if ((redundant || loop) && is_state_changing(step) && step.tool_success != false) {
    keep("Successful state-changing call (kept; not deletable)");
  } else if (redundant) {
    remove(justify(step, "Redundant: ", ""));
  } else if (loop) {
    remove(justify(step, "Loop: ", "loop"));
  } else if (has_flag(step, StepFlag::LoopStart)) {
    keep(justify(step, "Loop start (keep first): ", "loop start"));
  } else if (has_flag(step, StepFlag::Misfire)) {
    remove(justify(step, "Misfired: ", ""));
  } else if (has_flag(step, StepFlag::OverDepth)) {
    // A quarter of the tokens, but at least 100: 1000 becomes 250, while 200 gives 50 and is
    // raised to 100.
    trim("Reduce reasoning depth (simple task)", std::max<std::uint32_t>(step.tokens / 4, 100));
  } else if (has_flag(step, StepFlag::ContextBloat)) {
    trim(justify(step, "Compress context: ", ""),
         tokens::from_decimal(std::floor(step.tokens * 0.44)));
  } else if (has_flag(step, StepFlag::Reformulation)) {
    // Widened to 64 bits because doubling a count above 2147483647 would wrap in 32. With the
    // minimum of 50 below, 100 tokens become 66 and 60 become 50.
    const auto two_thirds = static_cast<std::uint32_t>(std::uint64_t{step.tokens} * 2 / 3);
    trim(justify(step, "Reformulation: ", ""), std::max<std::uint32_t>(two_thirds, 50));
  } else {
    keep(std::nullopt);
  }
  return line;
}

std::vector<DiffLine> build_optimal_path_diff(const Trace& trace) {
  std::vector<DiffLine> lines;
  lines.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps) lines.push_back(diff_line_for_step(step));
  return lines;
}

SavingsEstimate estimate_savings(std::span<const DiffLine> diff, std::uint32_t total_tokens,
                                 double cost_per_million_tokens) {
  std::uint32_t kept = 0;
  for (const DiffLine& line : diff) kept = tokens::add(kept, kept_tokens(line));
  // The total is passed separately from the diff, so the kept sum can exceed it; unsigned
  // subtraction would then wrap to a huge saving.
  const std::uint32_t saved = kept > total_tokens ? 0 : total_tokens - kept;

  SavingsEstimate est;
  est.tokens_saved = saved;
  if (total_tokens > 0) {
    est.reduction_pct = text::round_half_away(static_cast<double>(saved) / total_tokens * 100.0, 1);
  }
  // Kept unrounded for the monthly figure: 10 tokens at 3 USD per million cost 0.00003, which
  // rounds to 0 per run but gives 1.50 over 50000 runs.
  const double per_run = cost_per_million_tokens / 1'000'000.0 * saved;
  est.cost_saved_per_run_usd = text::round_half_away(per_run, 4);
  est.monthly_savings_usd = text::round_half_away(ASSUMED_MONTHLY_RUNS * per_run, 2);
  est.latency_saved_seconds = text::round_half_away(SECONDS_PER_TOKEN * saved, 1);
  est.monthly_runs = ASSUMED_MONTHLY_RUNS;
  est.monthly_runs_assumed = true;
  return est;
}

}  // namespace kf
