#include "cli/audit_batch.h"

#include <utility>

#include "cli/args/value_lists.h"
#include "cli/audit_fleet.h"
#include "cli/option_checks.h"
#include "cli/output.h"
#include "core/analysis/tas.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "pipeline/artifact_set.h"
#include "pipeline/audit_options.h"
#include "pipeline/audit_trace.h"

namespace kf::cli {
namespace {

JsonValue failed_object(const std::string& file, std::string_view reason, const std::string& path,
                        const std::string& error) {
  JsonValue v = JsonValue::object();
  // Paths and the messages that name them may hold any bytes: JSON shows
  // them with invalid UTF-8 replaced.
  v["error"] = text::utf8_lossy(error);
  v["file"] = file;
  v["reason"] = reason;
  v["status"] = "skipped";
  v["trace"] = text::utf8_lossy(path);
  return v;
}

}  // namespace

JsonValue below_min_steps_object(const std::string& path, std::uint64_t steps,
                                 std::uint64_t min_steps) {
  JsonValue v = JsonValue::object();
  v["min_steps"] = min_steps;
  v["reason"] = "below_min_steps";
  v["status"] = "skipped";
  v["steps_found"] = steps;
  v["trace"] = text::utf8_lossy(path);
  return v;
}

std::string below_min_steps_notice(std::string_view trace_id, std::uint64_t steps,
                                   std::uint64_t min_steps) {
  return "Notice: Trace '" + text::escape_controls(trace_id) + "' has " + std::to_string(steps) +
         " steps (minimum " + std::to_string(min_steps) + " required).";
}

CommandOutcome run_batch_audit(const std::vector<std::string>& files,
                               const CliCommand::Audit& command, Console& console) {
  if (auto st = check_audit_options(command.threshold, command.cost_per_million); !st) {
    return fail(std::move(st.error()));
  }
  // The weights file is read once, before any trace.
  AuditSettings settings =
      audit_settings(command.threshold, command.cost_per_million, command.weights);
  if (settings.weights_file) {
    auto weights = load_weights_file(*settings.weights_file);
    if (!weights) return fail(std::move(weights.error()));
    settings.analysis.weights = *weights;
    settings.weights_file.reset();
  }
  settings.format = to_trace_format(command.trace_format);
  settings.min_steps = effective_min_steps(command.min_steps);
  settings.record_manifest = false;

  std::vector<FleetRow> rows;
  std::vector<JsonValue> skipped;
  std::uint64_t artifacts = 0;
  for (const std::string& path : files) {
    std::string name = fleet_file_name(path);
    auto text = read_input_file(path);
    if (!text) {
      console.err_line(text::escape_controls("skip " + path + ": " + text.error().chained()));
      skipped.push_back(failed_object(name, "read_error", path, text.error().chained()));
      continue;
    }
    // The reports, fixes and summaries an earlier import --audit wrote
    // beside its traces are no traces: neither audited nor counted.
    if (is_own_artifact(*text)) {
      ++artifacts;
      continue;
    }
    auto audited = audit_trace(std::move(*text), settings);
    // The batch settings raise no warning of their own: these are the
    // reader's, one line per affected file.
    for (const std::string& warning : audited ? audited->warnings : audited.error().warnings) {
      console.err_line(warning);
    }
    if (!audited && audited.error().stage == AuditStage::Parse) {
      const std::string error = audited.error().error.chained();
      console.err_line(text::escape_controls("skip " + path + ": parse failed: " + error));
      skipped.push_back(failed_object(name, "parse_error", path, error));
      continue;
    }
    if (!audited) return fail(std::move(audited.error().error));
    if (!audited->report) {
      JsonValue row =
          below_min_steps_object(path, audited->trace.steps.size(), settings.min_steps);
      row["file"] = std::move(name);
      skipped.push_back(std::move(row));
      continue;
    }
    const TraceReport& report = *audited->report;
    rows.push_back(FleetRow{std::move(name), std::string(display(report.score.grade)),
                            report.score.score, report.fixes.size(),
                            report.savings.tokens_saved});
  }
  if (artifacts > 0) {
    console.err_line("Passed over " + std::to_string(artifacts) +
                     " KestrelFin output file(s) (reports, fixes, summaries, run records): they "
                     "are not traces.");
  }
  if (rows.empty()) {
    return fail("no analysable traces in batch (" + std::to_string(skipped.size()) + " skipped)");
  }
  const FleetReport fleet = build_fleet_report(files.size() - artifacts, std::move(rows),
                                               std::move(skipped));
  if (command.format == ReportFormat::Json) {
    print_json(console, write_json_value_pretty(fleet_report_json(fleet)));
  } else {
    console.out(render_fleet_text(fleet));
  }
  if (command.threshold && *command.threshold > fleet.mean_tas) {
    console.err_line("FAIL: mean TAS " + text::format_fixed(fleet.mean_tas, 1) +
                     " is below threshold " + text::format_fixed(*command.threshold, 1));
    console.flush();
    return 1;
  }
  return std::nullopt;
}

}  // namespace kf::cli
