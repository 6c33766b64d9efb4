#include "cli/prompt_optimizer.h"

#include <utility>
#include <vector>

#include "cli/output.h"
#include "core/analysis/prompt_optimization.h"
#include "core/analysis/simulation.h"
#include "core/text/format.h"
#include "ingest/parse_trace.h"
#include "pipeline/audit_options.h"
#include "pipeline/audit_trace.h"
#include "platform/files.h"
#include "semantic/bag_of_words.h"
#include "semantic/llm_client.h"
#include "semantic/llm_config.h"

namespace kf::cli {
namespace {

using text::format_fixed;
using text::format_fixed_signed;
using text::format_plain;

// The error without LLM settings: its message, or what is wrong with the
// provider variables, and two hint lines.
Error no_credentials_error(const std::optional<std::string>& problem) {
  Error e(problem ? *problem : std::string("No LLM credentials found."));
  e.hint("Set one of: OPENAI_API_KEY, ANTHROPIC_API_KEY, or KESTRELFIN_LLM_* env vars.");
  e.hint("Example: OPENAI_API_KEY=sk-your-key-here kestrelfin optimize trace.json");
  return e;
}

// The trace as parsed and its audit with the built-in settings. The parsed
// trace is kept apart because the analysis leaves its flags on the trace it
// is given, and every projection starts from the trace as read.
struct OptimizerAudit {
  Trace parsed;
  TraceReport report;
};

Result<OptimizerAudit> audit_for_optimizer(const std::string& trace_path, Console& console) {
  auto text = platform::read_input_file(trace_path);
  if (!text) {
    return fail(Error::with_cause("Cannot read trace: " + trace_path, std::move(text.error())));
  }
  auto parsed = parse_trace_with_warnings(*text, TraceFormat::Auto);
  if (!parsed) {
    return fail(
        Error::with_cause("Failed to parse trace: " + trace_path, std::move(parsed.error())));
  }
  for (const std::string& warning : parsed->warnings) console.err_line(warning);
  const Trace& trace = parsed->trace;
  if (trace.steps.size() < MIN_OPTIMIZE_STEPS) {
    return fail("Trace '" + trace.trace_id + "' has " + format_plain(trace.steps.size()) +
                " steps (minimum " + format_plain(MIN_OPTIMIZE_STEPS) + " required for analysis).");
  }
  // Built-in weights, threshold and price, no history and bag-of-words
  // similarity; the gate above already ran.
  AuditSettings settings;
  settings.gate = MinStepsGate::None;
  settings.min_steps = MIN_OPTIMIZE_STEPS;
  settings.record_manifest = false;
  auto audited = audit_parsed_trace(trace, {}, std::move(settings));
  if (!audited) {
    for (const std::string& warning : audited.error().warnings) console.err_line(warning);
    return fail(std::move(audited.error().error));
  }
  for (const std::string& warning : audited->warnings) console.err_line(warning);
  // Without a gate the pipeline always gives a report.
  return OptimizerAudit{std::move(parsed->trace), std::move(*audited->report)};
}

// What the iterations reached: their log, the best projection and the last
// prompt.
struct OptimizerProgress {
  std::vector<OptimizerIteration> log;
  double best_tas = 0;
  std::uint32_t best_tokens = 0;
  std::string prompt;
};

// Asks the model for a better prompt up to `iterations` times, each answer
// the next iteration's prompt, and projects the trace as read with the
// diff's deleted steps removed; stops at the first failed call or once the
// projection reaches `target_tas`.
OptimizerProgress run_optimizer_iterations(const LlmConfig& config, const Trace& trace,
                                           const TraceReport& report, std::string prompt,
                                           std::uint8_t iterations, double target_tas,
                                           Console& console) {
  const double original_tas = report.score.score;
  const std::uint32_t original_tokens = report.total_tokens;
  const std::string summary = format_trace_summary(report, fixes_by_savings(report.fixes));
  SimulationRequest removal;
  removal.remove = collect_deleted_step_ids(report.diff);
  OptimizerProgress progress{{}, original_tas, original_tokens, std::move(prompt)};
  // Counted wider than the 8-bit cap so that 255 iterations end the loop.
  for (unsigned i = 1; i <= iterations; ++i) {
    console.err("  Iteration " + format_plain(i) + "/" + format_plain(iterations) +
                " - calling LLM... ");
    const std::string message = build_optimizer_user_message(
        trace.agent_name, summary, progress.prompt, original_tas, original_tokens);
    LlmResult<std::string> answer = complete_chat(config, OPTIMIZER_SYSTEM_PROMPT, message);
    if (!answer) {
      console.err_line("FAILED (" + answer.error().message() + ")");
      for (const std::string& warning : answer.warnings) console.err_line(warning);
      break;
    }
    // The projection does not read the answer: every iteration removes the
    // same steps from the trace as read.
    const SimulationResult projection =
        simulate_trace(trace, removal, AnalysisOptions{}, owned_bow_similarity());
    console.err_line("projected TAS " + format_fixed(projection.projected_tas, 1) + " (" +
                     format_fixed_signed(projection.projected_tas - original_tas, 1) +
                     "), tokens " + (projection.token_delta >= 0 ? "+" : "") +
                     format_plain(projection.token_delta));
    for (const std::string& warning : answer.warnings) console.err_line(warning);
    progress.log.push_back({static_cast<std::uint8_t>(i), projection.projected_tas,
                            projection.projected_tokens, projection.token_delta});
    if (projection.projected_tas > progress.best_tas) {
      progress.best_tas = projection.projected_tas;
      progress.best_tokens = projection.projected_tokens;
    }
    progress.prompt = std::move(*answer);
    if (projection.projected_tas >= target_tas) {
      console.err_line("  Target reached - stopping early.");
      break;
    }
  }
  return progress;
}

// The optimiser. The checks run in this order, each ending the run with its
// error: "Cannot read trace: {path}" and "Failed to parse trace: {path}" over
// the cause; "Trace '{id}' has {n} steps (minimum 5 required for analysis).";
// the analysis's own error. A TAS at or above `target_tas` then ends the run
// with success and one line, before any LLM setting is read. Next come the
// credentials ("No LLM credentials found." with two hint lines) and the
// system-prompt file ("Cannot read system prompt: {path}" over the cause). A
// failed provider call ends the loop with "FAILED ({message})" and the run
// goes on to its outputs; an output file that cannot be written fails with
// the atomic write's "Cannot write {path}" over the reason.
CommandOutcome run_legacy_prompt_optimizer(const std::string& trace_path,
                                           const std::optional<std::string>& system_prompt_path,
                                           const std::optional<std::string>& output_path,
                                           std::uint8_t iterations, double target_tas,
                                           OutputFormat format, Console& console) {
  auto audit = audit_for_optimizer(trace_path, console);
  if (!audit) return fail(std::move(audit.error()));
  const Trace& trace = audit->parsed;
  const TraceReport& report = audit->report;
  const double original_tas = report.score.score;
  const std::uint32_t original_tokens = report.total_tokens;
  if (original_tas >= target_tas) {
    console.err_line("TAS " + format_fixed(original_tas, 1) + " already meets target " +
                     format_fixed(target_tas, 1) + ". Nothing to do.");
    return std::nullopt;
  }

  const std::optional<LlmConfig> config = LlmConfig::from_env();
  // A provider variable that is wrong says so: as the error when nothing
  // else configures a provider, else as a warning beside the one chosen.
  const std::optional<std::string> problem = llm_env_problem();
  if (!config) return fail(no_credentials_error(problem));
  if (problem) console.err_line("Warning: " + *problem + "; it is ignored.");
  std::string prompt;
  if (system_prompt_path) {
    auto text = platform::read_utf8_file(*system_prompt_path);
    if (!text) {
      return fail(Error::with_cause("Cannot read system prompt: " + *system_prompt_path,
                                    std::move(text.error())));
    }
    prompt = std::move(*text);
  }

  console.err_line("Optimizing '" + trace.agent_name + "' (TAS " + format_fixed(original_tas, 1) +
                   " -> target " + format_fixed(target_tas, 1) + ") using " + config->model +
                   "...");
  OptimizerProgress progress = run_optimizer_iterations(*config, trace, report, std::move(prompt),
                                                        iterations, target_tas, console);
  std::string& current_prompt = progress.prompt;
  const std::vector<OptimizerIteration>& log = progress.log;
  const double best_tas = progress.best_tas;
  const std::uint32_t best_tokens = progress.best_tokens;

  if (output_path) {
    if (auto st = write_output_file_as("Cannot write output: ", *output_path, current_prompt);
        !st) {
      return fail(std::move(st.error()));
    }
    console.err_line("Wrote optimised prompt -> " + *output_path);
  } else if (format == OutputFormat::Markdown) {
    console.out_line(current_prompt);
  }

  if (format == OutputFormat::Markdown) {
    console.err_line(render_prompt_optimization_report(
        trace.agent_name, original_tas, original_tokens, best_tas, best_tokens, log, report.fixes));
    return std::nullopt;
  }
  PromptOptimizationResult result;
  result.agent_name = trace.agent_name;
  result.fixes_addressed = report.fixes.size();
  result.iterations = log.size();
  result.model = config->model;
  if (!output_path) result.optimized_prompt = std::move(current_prompt);
  result.original_tas = original_tas;
  result.original_tokens = original_tokens;
  result.output_path = output_path;
  result.projected_tas = best_tas;
  result.projected_tokens = best_tokens;
  result.tas_delta = best_tas - original_tas;
  result.token_delta =
      static_cast<std::int64_t>(best_tokens) - static_cast<std::int64_t>(original_tokens);
  print_json(console, write_json_value_pretty(result.to_json_value()));
  return std::nullopt;
}

}  // namespace

CommandOutcome run_legacy_optimize(const CliCommand::Optimize& command, Console& console) {
  if (!command.file) return fail("legacy optimize needs a TRACE argument");
  return run_legacy_prompt_optimizer(*command.file, command.system_prompt, command.output,
                                     command.iterations, command.target_tas, command.format,
                                     console);
}

}  // namespace kf::cli
