#include "cli/audit.h"

#include <optional>
#include <utility>

#include "cli/audit_batch.h"
#include "cli/audit_common.h"
#include "cli/audit_inputs.h"
#include "cli/output.h"
#include "cli/value_lists.h"
#include "core/analysis/analyzer.h"
#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/analysis/text_report.h"
#include "core/provenance/digest.h"
#include "core/text/format.h"
#include "ingest/parse_trace.h"
#include "semantic/bag_of_words.h"
#include "semantic/embedding_index.h"
#include "store/default_store.h"
#include "store/trace_store.h"

namespace kf::cli {
namespace {

JsonValue skip_object(const std::string& path, std::uint64_t steps, std::uint64_t min_steps) {
  JsonValue v = JsonValue::object();
  v["min_steps"] = min_steps;
  v["reason"] = "below_min_steps";
  v["status"] = "skipped";
  v["steps_found"] = steps;
  v["trace"] = path;
  return v;
}

// Asks the store about the agent's history, in the order the options are
// documented; a question that fails leaves its option empty.
void read_history(const TraceStore& store, const std::string& agent, AnalysisOptions& options) {
  if (auto tokens = store.historical_baseline_tokens(agent).wait()) {
    options.baseline_tokens = *tokens;
  }
  if (auto median = store.historical_median_steps(agent).wait()) {
    options.historical_median_steps = *median;
  }
  if (auto sequences = store.historical_tool_sequences(agent).wait()) {
    options.historical_sequences = std::move(*sequences);
  }
}

std::string degraded_warning(const IngestQuality& quality) {
  return "WARNING: degraded ingest - " + text::format_fixed(quality.zero_token_pct * 100.0, 0) +
         "% of steps have zero tokens and " +
         text::format_fixed(quality.placeholder_content_pct * 100.0, 0) +
         "% have placeholder content. Token- and content-derived metrics are unreliable for "
         "this trace; check the trace format (-F) and exporter configuration.";
}

}  // namespace

CommandOutcome run_audit_command(const CliCommand::Audit& command, Console& console) {
  if (auto st = check_finite_options(command.threshold, command.cost_per_million); !st) {
    return fail(std::move(st.error()));
  }
  auto files = collect_trace_files(command.files);
  if (!files) return fail(std::move(files.error()));
  if (files->size() == 1) return run_audit(files->front(), command, console);
  BatchAuditArgs batch;
  batch.files = std::move(*files);
  batch.json = command.format == OutputFormat::Json;
  batch.threshold = command.threshold;
  batch.trace_format = to_trace_format(command.trace_format);
  batch.cost_per_million = command.cost_per_million;
  batch.weights = command.weights;
  batch.min_steps = command.min_steps;
  return run_batch_audit(batch, console);
}

CommandOutcome run_audit(const std::string& path, const CliCommand::Audit& command,
                         Console& console) {
  if (auto st = check_finite_options(command.threshold, command.cost_per_million); !st) {
    return fail(std::move(st.error()));
  }
  // 1-3: read, hash, parse.
  auto text = read_utf8_file(path);
  if (!text) return fail(Error::with_cause("Cannot read file: " + path, std::move(text.error())));
  std::string trace_sha256 = sha256_hex(*text);
  auto parsed = parse_trace(*text, to_trace_format(command.trace_format));
  if (!parsed) {
    return fail(Error::with_cause("Failed to parse trace: " + path, std::move(parsed.error())));
  }
  Trace trace = std::move(*parsed);

  // 4: the minimum-steps gate, before anything else is read or opened.
  const std::uint64_t min_steps = effective_min_steps(command.min_steps);
  const std::uint64_t steps = trace.steps.size();
  if (steps < min_steps) {
    if (command.format == OutputFormat::Json) {
      print_json(console, write_json_value_pretty(skip_object(path, steps, min_steps)));
    } else {
      console.err_line("Notice: Trace '" + trace.trace_id + "' has " + std::to_string(steps) +
                       " steps (minimum " + std::to_string(min_steps) +
                       " required). Use --min-steps to audit short traces.");
    }
    return std::nullopt;
  }

  // 5-6: options and weights.
  auto audit_options =
      audit_analysis_options(command.threshold, command.cost_per_million, command.weights);
  if (!audit_options) return fail(std::move(audit_options.error()));
  AnalysisOptions& options = audit_options->analysis;
  if (audit_options->weights_file) {
    console.err_line("Using calibrated weights from " + *audit_options->weights_file);
  }

  // 7: history, unless hermetic. The new audit is saved only after the
  // output, so an earlier audit of the same trace counts as history.
  std::optional<TraceStore> store;
  if (!command.hermetic) {
    auto opened = open_default_store();
    if (!opened) return fail(std::move(opened.error()));
    store = std::move(*opened);
    read_history(*store, trace.agent_name, options);
  }

  // 8: similarity and analysis.
  Result<TraceReport> analysed = fail("not analysed");
  std::string backend(kBowBackend);
  if (command.enhanced) {
    EnhancedSimilarity similarity = build_enhanced_similarity(trace);
    backend = std::move(similarity.backend);
    analysed = analyze_trace(trace, similarity.similarity, options);
  } else {
    analysed = analyze_trace_with_backend(trace, owned_bow_similarity(), options);
  }
  if (!analysed) return fail(std::move(analysed.error()));
  TraceReport report = std::move(*analysed);

  // 9: anomalies against the agent's stored reports.
  if (store) {
    if (auto anomalies = store->detect_anomalies(trace.agent_name, report).wait()) {
      report.anomalies = std::move(*anomalies);
    }
  }

  // 10-11: ingest quality and the run manifest.
  IngestQuality quality = assess_trace_ingest_quality(trace);
  if (quality.degraded) console.err_line(degraded_warning(quality));
  auto manifest = build_run_manifest(std::move(trace_sha256), kToolVersion, std::move(backend),
                                     options, min_steps, command.hermetic, std::move(quality));
  if (!manifest) return fail(std::move(manifest.error()));
  report.manifest = std::move(*manifest);

  // 12-13: signature and output.
  sign_with_env_key(report, console);
  if (command.format == OutputFormat::Json) {
    print_json(console, write_report_pretty(report));
  } else {
    console.out_line(render_text_report(report));
  }

  // 14: save. A failure here is an error (exit 2) even though the report is
  // already out, and the gate does not run.
  if (store && command.store) {
    auto saved = store->save_trace(trace, report).wait();
    if (!saved) return fail(std::move(saved.error()));
  }

  // 15: the gate, only for an explicit --threshold.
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
