// The texts of the system-prompt optimiser: the rewrite request's system
// prompt and user message, the waste summary the message carries, the
// optimiser's iteration log, its Markdown report and its JSON result
// document, and the step ids whose removal every iteration projects. The
// optimiser itself (the LLM calls, the projections and the printing) lives
// with the command line; everything here is a pure function of its inputs.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/analysis/simulation.h"
#include "core/json/json_record.h"
#include "core/model/diff.h"
#include "core/model/fix.h"
#include "core/model/report.h"

namespace kf {

// A trace with fewer steps is not optimised.
inline constexpr std::uint64_t MIN_OPTIMIZE_STEPS = 5;

// Sent as the current system prompt while the current prompt is empty.
inline constexpr std::string_view NO_SYSTEM_PROMPT_PLACEHOLDER =
    "(no system prompt - generate one from scratch based on the waste patterns)";

// The system prompt of every rewrite request: six lines, no final line feed.
inline constexpr std::string_view OPTIMIZER_SYSTEM_PROMPT =
    "You are an expert AI agent system-prompt optimizer. Your sole job is to rewrite a system "
    "prompt so that the agent produces shorter, more direct reasoning traces with less token "
    "waste - without removing any existing capabilities or business logic.\n"
    "Rules:\n"
    "- Keep all tool descriptions and business constraints verbatim.\n"
    "- Eliminate hedge phrases, preambles, and unnecessary meta-commentary.\n"
    "- Add an EFFICIENCY RULES section with 3-5 concise bullet directives.\n"
    "- Return ONLY the rewritten system prompt text - no explanation, no markdown fences.";

// One successful iteration of the optimiser: the projection of its
// simulation.
struct OptimizerIteration {
  std::uint8_t iteration = 0;  // from 1
  double projected_tas = 0.0;
  std::uint32_t projected_tokens = 0;
  // Projected minus original tokens; negative when tokens fall.
  std::int64_t token_delta = 0;

  friend bool operator==(const OptimizerIteration&, const OptimizerIteration&) = default;
};

// The optimiser's JSON result document. Its keys are declared in ascending
// byte order, so the record's writers and its value tree agree.
struct PromptOptimizationResult {
  std::string agent_name;
  std::uint64_t fixes_addressed = 0;
  // Successful iterations: rows of the log, not the requested count.
  std::uint64_t iterations = 0;
  std::string model;
  // The final prompt; none (null) when it went to an output file.
  std::optional<std::string> optimized_prompt;
  double original_tas = 0.0;
  std::uint32_t original_tokens = 0;
  std::optional<std::string> output_path;
  // The best projection of the run (the original values when none was
  // better).
  double projected_tas = 0.0;
  std::uint32_t projected_tokens = 0;
  // projected_tas - original_tas, not rounded.
  double tas_delta = 0.0;
  std::int64_t token_delta = 0;

  KF_JSON_RECORD_MEMBERS(PromptOptimizationResult);

  friend bool operator==(const PromptOptimizationResult&,
                         const PromptOptimizationResult&) = default;
};

// The step id of every delete line, in diff order, repeats kept; empty when
// there is none.
std::vector<std::uint32_t> collect_deleted_step_ids(std::span<const DiffLine> diff);

// A copy of `fixes` ordered by estimated savings, largest first, equal
// savings in their original order: the order the summary lists them in.
std::vector<Fix> fixes_by_savings(std::span<const Fix> fixes);

// The waste summary of `report`: TAS and grade, tokens, estimated waste and
// the first five of `fixes` (given in the order to list them). Ends with a
// line feed.
std::string format_trace_summary(const TraceReport& report, std::span<const Fix> fixes);

// The user message of one rewrite request: agent, summary, current prompt
// (the placeholder when empty) and the task with the original TAS and
// tokens, joined by line feeds, without a final one.
std::string build_optimizer_user_message(std::string_view agent_name, std::string_view summary,
                                         std::string_view current_prompt, double original_tas,
                                         std::uint32_t original_tokens);

// The Markdown report of a run: the before and after table, the iteration
// log and every fix in report order. Ends with the last fix line's line
// feed, or with the blank line after the fixes heading when there is none.
std::string render_prompt_optimization_report(std::string_view agent_name, double original_tas,
                                              std::uint32_t original_tokens,
                                              double best_projected_tas,
                                              std::uint32_t best_projected_tokens,
                                              std::span<const OptimizerIteration> log,
                                              std::span<const Fix> fixes);

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(PromptOptimizationResult, KF_REQUIRED(agent_name), KF_REQUIRED(fixes_addressed),
               KF_REQUIRED(iterations), KF_REQUIRED(model), KF_REQUIRED(optimized_prompt),
               KF_REQUIRED(original_tas), KF_REQUIRED(original_tokens), KF_REQUIRED(output_path),
               KF_REQUIRED(projected_tas), KF_REQUIRED(projected_tokens), KF_REQUIRED(tas_delta),
               with_codec<I64Codec>(KF_REQUIRED(token_delta)));

}  // namespace kf::json
