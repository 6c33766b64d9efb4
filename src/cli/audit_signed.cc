/*
 * Turns a parsed trace into a signed audit report: a step-count check, the analysis, a run
 * manifest stored in the report, then signing. A failure before signing returns an error instead
 * of a report.
 */
#include "cli/audit_signed.h"

#include <string>
#include <utility>

#include "cli/audit_common.h"
#include "core/analysis/analyzer.h"
#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/provenance/digest.h"
#include "semantic/bag_of_words.h"
#include "semantic/embedding_index.h"

namespace kf::cli {

Result<TraceReport> audit_trace_signed(Trace trace, std::string_view bytes,
                                       std::string_view format_label, Console& console) {
  if (trace.steps.size() < 2) {
    return fail("trace '" + trace.trace_id + "' has " + std::to_string(trace.steps.size()) +
                " step(s); at least 2 are required for audit");
  }
  const AnalysisOptions options;  // built-in weights, threshold 70, 3.0 per million
  auto report = analyze_trace_with_backend(trace, owned_bow_similarity(), options);
  if (!report) return report;
  IngestQuality quality = assess_ingest_quality(format_label, trace);
  // The digest covers `bytes` as passed in, not the parsed trace, so both arguments must come from
  // the same input.
  auto manifest = build_run_manifest(sha256_hex(bytes), kToolVersion, std::string(kBowBackend),
                                     options, 2, true, std::move(quality));
  if (!manifest) return fail(std::move(manifest.error()));
  report->manifest = std::move(*manifest);
  // Signing comes last, with the manifest already in place; nothing else here changes the report
  // afterwards.
  sign_with_env_key(*report, console);
  return report;
}

Result<TraceReport> audit_trace_signed(Trace trace, std::string_view bytes,
                                       std::string_view format_label) {
  return audit_trace_signed(std::move(trace), bytes, format_label, Console::process());
}

}  // namespace kf::cli
