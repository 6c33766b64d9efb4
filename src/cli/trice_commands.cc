/*
 * Runs the two context-policy commands as short pipelines: read and parse a trace, cut it into
 * segments, then either build a policy from them under a budget ratio or evaluate a stored policy
 * against them. Both share one trace reader and one way of cutting segments, so a replayed policy
 * is judged on the same kind of segments a policy is built from. Nothing is printed until the
 * inputs have been read and parsed.
 */
#include "cli/trice_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "cli/output.h"
#include "core/text/format.h"
#include "core/trice/policy_builder.h"
#include "core/trice/policy_report.h"
#include "core/trice/replay.h"
#include "core/trice/segment.h"
#include "ingest/parse_trace.h"
#include "pipeline/audit_options.h"
#include "platform/files.h"

namespace kf::cli {
namespace {

constexpr double kMinBudgetRatio = 0.05;
constexpr double kMaxBudgetRatio = 1.0;

// The trace file read and parsed with format detection.
Result<Trace> read_trice_trace(const std::string& path) {
  auto text = platform::read_input_file(path);
  if (!text) return fail(Error::with_cause("Cannot read trace: " + path, std::move(text.error())));
  auto trace = parse_trace(*text, TraceFormat::Auto);
  if (!trace) {
    return fail(Error::with_cause("Failed to parse trace: " + path, std::move(trace.error())));
  }
  return trace;
}

}  // namespace

// A positional path alone does not choose this road. Behind this test, the positional fallback in
// run_optimize_trice matters only when --out was given without --trace.
bool takes_trice_road(const CliCommand::Optimize& command) {
  return command.trace.has_value() || command.out.has_value();
}

CommandOutcome run_optimize_trice(const CliCommand::Optimize& command, Console& console) {
  // The flag wins over the positional path: given both, only the --trace file is read.
  const std::optional<std::string>& trace_path = command.trace ? command.trace : command.file;
  if (!trace_path) return fail("optimize needs --trace <TRACE> (or legacy positional TRACE)");
  const std::optional<std::string>& policy_path = command.out ? command.out : command.output;
  // Written so that NaN fails too.
  if (!(command.budget_ratio >= kMinBudgetRatio && command.budget_ratio <= kMaxBudgetRatio)) {
    return fail("--budget-ratio must be between 0.05 and 1.0");
  }
  auto trace = read_trice_trace(*trace_path);
  if (!trace) return fail(std::move(trace.error()));

  TricePolicy policy = build_trice_policy(build_trice_segments(*trace), command.budget_ratio);
  // run_replay compares this id with the trace it is given to decide whether to warn.
  policy.trace_id = trace->trace_id;
  const bool json = command.format == OutputFormat::Json;
  // Built once for both uses, the console and the file. A Markdown run without a policy file
  // leaves it empty and never reads it.
  const std::string policy_json = json || policy_path ? write_policy_pretty(policy) : std::string();
  if (json) {
    print_json(console, policy_json);
  } else {
    console.out_line(render_trice_policy_markdown(trace->trace_id, policy));
  }
  if (policy_path) {
    if (auto st = write_output_file(*policy_path, policy_json + "\n"); !st) {
      return fail(std::move(st.error()));
    }
    // Sent to standard error so that JSON on standard output stays parseable.
    console.err_line("Wrote TRICE context policy -> " + *policy_path);
  }
  return std::nullopt;
}

CommandOutcome run_replay(const CliCommand::Replay& command, Console& console) {
  auto trace = read_trice_trace(command.trace);
  if (!trace) return fail(std::move(trace.error()));
  auto text = platform::read_utf8_file(command.policy);
  if (!text) {
    return fail(
        Error::with_cause("Cannot read policy: " + command.policy, std::move(text.error())));
  }
  auto policy = TricePolicy::read_json(*text);
  if (!policy) {
    return fail(Error::with_cause("Failed to parse policy JSON: " + command.policy,
                                  std::move(policy.error())));
  }
  // The figures of a policy replayed against a trace it was not built for
  // describe neither: say so before them.
  if (policy->trace_id && *policy->trace_id != trace->trace_id) {
    // A policy that carries no trace id is replayed without this warning, as there is nothing to
    // compare.
    console.err_line("Warning: the policy was built for trace " +
                     text::debug_quoted(*policy->trace_id) + ", not " +
                     text::debug_quoted(trace->trace_id) +
                     ": its figures do not describe this trace.");
  }
  const TriceGates gates = evaluate_trice_policy(build_trice_segments(*trace), *policy);
  if (command.format == OutputFormat::Json) {
    print_json(console,
               write_json_value_pretty(trice_replay_json_value(trace->trace_id, *policy, gates)));
  } else {
    console.out_line(render_trice_replay_markdown(trace->trace_id, *policy, gates));
  }
  return std::nullopt;
}

}  // namespace kf::cli
