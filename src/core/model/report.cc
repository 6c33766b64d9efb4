#include "core/model/report.h"

#include <utility>

#include "core/model/trace.h"

namespace kf {

std::string default_report_schema_version() { return "kestrelfin-report/v1"; }

// The diagnostic's own defaults are those of a report without a reasoning
// path: entropy and directedness 0, focus 1, no goal, passing at target 0.5.
TpeResult default_report_path_entropy() { return TpeResult{}; }

KF_JSON_RECORD_DEFINE(TraceReport)

std::optional<TraceReport> clone_trace_report(const std::optional<TraceReport>& report) {
  if (!report) return std::nullopt;
  return report->clone();
}

TraceReport report_of_trace(const Trace& trace, std::uint32_t total_tokens) {
  TraceReport report;
  report.trace_id = trace.trace_id;
  report.agent_name = trace.agent_name;
  report.framework = trace.framework;
  report.total_steps = trace.steps.size();
  report.total_tokens = total_tokens;
  return report;
}

}  // namespace kf
