#include "core/model/report.h"

#include <utility>

namespace kf {

std::string default_report_schema_version() { return "kestrelfin-report/v1"; }

TpeResult default_report_path_entropy() {
  TpeResult r;
  r.path_entropy = 0.0;
  r.directedness = 0.0;
  r.focus_score = 1.0;
  r.action_entropy = 0.0;
  r.advances = 0;
  r.stalls = 0;
  r.regresses = 0;
  r.distinct_actions = 0;
  r.goal_origin = GoalOrigin::NotApplicable;
  r.high_drift = false;
  r.pass = true;
  r.target = 0.5;
  return r;
}

KF_JSON_RECORD_DEFINE(TraceReport)

Result<std::optional<TraceReport>> read_json_opt_trace_report(json::Reader& r) {
  return json::read_json_opt<TraceReport>(r);
}

std::optional<TraceReport> clone_trace_report(const std::optional<TraceReport>& report) {
  if (!report) return std::nullopt;
  return report->clone();
}

}  // namespace kf
