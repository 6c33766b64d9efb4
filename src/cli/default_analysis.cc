/*
 * Turns a path into a parsed trace and a trace into an audit report, as two steps that
 * analyse_trace_pair strings together for two files. A failure in either step goes straight back
 * to the caller. Traces are moved from step to step, so the caller's copy is spent once it has
 * been handed to the analysis.
 */
#include "cli/default_analysis.h"

#include <utility>

#include "ingest/parse_trace.h"
#include "pipeline/audit_options.h"
#include "pipeline/audit_trace.h"
#include "platform/files.h"

namespace kf::cli {

Result<Trace> read_trace_file(const std::string& path, ParseErrorContext context) {
  auto text = platform::read_input_file(path);
  if (!text) return fail(Error::with_cause("Cannot read " + path, std::move(text.error())));
  auto trace = parse_trace(*text, TraceFormat::Auto);
  // With Bare this condition is false, and the return below hands on the parser's own error.
  if (!trace && context == ParseErrorContext::FailedToParse) {
    return fail(Error::with_cause("Failed to parse " + path, std::move(trace.error())));
  }
  return trace;
}

Result<AnalysedTrace> analyse_with_defaults(Trace trace) {
  AuditSettings settings;
  // The dereference of the report below relies on this setting; a caller that wants a minimum step
  // count has to check it beforehand, as run_cost does.
  settings.gate = MinStepsGate::None;
  settings.record_manifest = false;
  auto audited = audit_parsed_trace(std::move(trace), {}, std::move(settings));
  if (!audited) return fail(std::move(audited.error().error));
  // Without a gate the pipeline always gives a report.
  return AnalysedTrace{std::move(audited->trace), std::move(*audited->report)};
}

Result<AnalysedPair> analyse_trace_pair(const std::string& first, const std::string& second) {
  auto first_trace = read_trace_file(first, ParseErrorContext::Bare);
  if (!first_trace) return fail(std::move(first_trace.error()));
  auto second_trace = read_trace_file(second, ParseErrorContext::Bare);
  if (!second_trace) return fail(std::move(second_trace.error()));
  auto first_analysed = analyse_with_defaults(std::move(*first_trace));
  if (!first_analysed) return fail(std::move(first_analysed.error()));
  auto second_analysed = analyse_with_defaults(std::move(*second_trace));
  if (!second_analysed) return fail(std::move(second_analysed.error()));
  return AnalysedPair{std::move(*first_analysed), std::move(*second_analysed)};
}

}  // namespace kf::cli
