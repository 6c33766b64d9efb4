#include "cli/audit.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "cli/args/value_lists.h"
#include "cli/audit_batch.h"
#include "cli/audit_inputs.h"
#include "cli/option_checks.h"
#include "cli/output.h"
#include "core/analysis/text_report.h"
#include "core/text/format.h"
#include "pipeline/audit_options.h"
#include "pipeline/audit_trace.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "store/trace_store.h"

namespace kf::cli {
CommandOutcome run_audit_command(const CliCommand::Audit& command, Console& console) {
  if (auto st = check_audit_options(command.threshold, command.cost_per_million); !st) {
    return fail(std::move(st.error()));
  }
  if (command.files.empty()) {
    return fail(
        "no trace file given: name a trace file or a directory of them "
        "(kestrelfin audit trace.json)");
  }
  if (std::ranges::find(command.files, "-") != command.files.end()) {
    return fail(
        "audit does not read standard input: save the trace to a file and name that "
        "file in place of -");
  }
  auto files = collect_trace_files(command.files);
  if (!files) return fail(std::move(files.error()));
  if (files->size() == 1) return run_audit(files->front(), command, console);
  return run_batch_audit(*files, command, console);
}

CommandOutcome run_audit(const std::string& path, const CliCommand::Audit& command,
                         Console& console) {
  auto text = platform::read_input_file(path);
  if (!text) return fail(Error::with_cause("Cannot read file: " + path, std::move(text.error())));
  // The parsed trace takes about as much as its text, in small blocks.
  platform::prepare_heap_top(2 * text->size());

  AuditSettings settings =
      audit_settings(command.threshold, command.cost_per_million, command.weights);
  settings.format = to_trace_format(command.trace_format);
  settings.min_steps = effective_min_steps(command.min_steps);
  settings.history = command.hermetic ? AuditHistory::Hermetic : AuditHistory::DefaultStore;
  settings.enhanced = command.enhanced;
  settings.warn_degraded = true;
  settings.sign = true;
  // Without a store to save the trace to, nothing reads its texts after the
  // analysis.
  settings.analysis.release_step_texts = command.hermetic || !command.store;
  const std::uint64_t min_steps = settings.min_steps;
  auto parsed = parse_audit_trace(std::move(*text), settings);
  if (!parsed) {
    return fail(Error::with_cause("Failed to parse trace: " + path, std::move(parsed.error())));
  }
  auto audited = audit_trace(std::move(*parsed), std::move(settings));
  if (!audited) {
    AuditFailure& failure = audited.error();
    for (const std::string& warning : failure.warnings) console.err_line(warning);
    return fail(std::move(failure.error));
  }
  for (const std::string& warning : audited->warnings) console.err_line(warning);

  const Trace& trace = audited->trace;
  if (!audited->report) {
    const std::uint64_t steps = trace.steps.size();
    if (command.format == ReportFormat::Json) {
      print_json(console, write_json_value_pretty(below_min_steps_object(path, steps, min_steps)));
    } else {
      console.err_line(below_min_steps_notice(trace.trace_id, steps, min_steps) +
                       " Use --min-steps to audit short traces.");
    }
    return std::nullopt;
  }
  const TraceReport& report = *audited->report;
  std::optional<TraceStore>& store = audited->store;
  // The report holds all it prints; without a store to save the trace to,
  // the trace's memory goes before the report is written, for the writing
  // to reuse.
  if (!(store && command.store)) audited->trace = Trace{};
  if (command.format == ReportFormat::Json) {
    print_report_pretty(console, report);
  } else {
    console.out_line(render_text_report(report));
  }

  // A save failure is an error (exit 2) even though the report is already
  // out, and the gate does not run.
  if (store && command.store) {
    auto saved = store->save_trace(trace, report).wait();
    if (!saved) return fail(std::move(saved.error()));
  }

  // The gate runs only for an explicit --threshold.
  if (command.threshold && !report.score.passes_threshold) {
    console.err_line("FAIL: TAS " + text::format_fixed(report.score.score, 1) +
                     " is below threshold " + text::format_fixed(*command.threshold, 1));
    store.reset();
    stop_store_threads();
    console.flush();
    return 1;
  }
  return std::nullopt;
}

}  // namespace kf::cli
