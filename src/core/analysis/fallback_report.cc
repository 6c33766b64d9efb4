#include "core/analysis/fallback_report.h"

#include <string>

#include "core/text/format.h"

namespace kf {
namespace {

// Neutral metric values: each result says "nothing measured" in the form
// that keeps the deltas of a simulation against it meaningful.
TasScore fallback_score(const Trace& trace) {
  const std::uint64_t n = trace.steps.size();
  TasScore s;
  s.score = 0.0;
  s.raw_tas = 0.0;
  s.task_value_score = 1.0;
  s.grade = Grade::Poor;
  s.vae = 0.0;
  s.passes_threshold = false;
  s.avs = 0.0;

  s.srr.score = 0.0;
  s.srr.total_steps = n;
  s.srr.pass = true;
  s.srr.target = 15.0;

  s.ldi.score = 0.0;
  s.ldi.total_steps = n;
  s.ldi.pass = true;
  s.ldi.warning_threshold = 0.1;

  s.tca.score = 100.0;
  s.tca.pass = true;
  s.tca.target = 85.0;

  s.tur.score = 1.0;
  s.tur.pass = true;
  s.tur.target = 0.35;

  s.cce.score = 1.0;
  s.cce.pass = true;
  s.cce.target = 0.6;

  s.rda.score = 0.75;
  s.rda.classified_complexity = Complexity::Moderate;
  s.rda.expected_steps = 4.0;
  s.rda.actual_steps = n;
  s.rda.uses_historical_baseline = false;
  s.rda.pass = true;
  s.rda.target = 0.75;

  s.isr.score = 80.0;
  s.isr.steps_with_novel_info = n;
  s.isr.total_steps = n;
  s.isr.pass = true;
  s.isr.target = 80.0;

  s.dbo.score = 0.7;
  s.dbo.cold_start = true;
  s.dbo.pass = true;
  s.dbo.target = 0.7;

  s.vdi.score = 1.0;
  s.vdi.step_results.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps) {
    VdiStepResult r;
    r.step_id = step.id;
    r.score = 1.0;
    s.vdi.step_results.push_back(r);
  }
  s.vdi.pass = true;
  s.vdi.target = 0.6;

  s.shl.score = 0.0;
  s.shl.pass = true;
  s.shl.target = 0.2;

  s.ccr.score = 0.0;
  s.ccr.step_results.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps) {
    CcrStepResult r;
    r.step_id = step.id;
    s.ccr.step_results.push_back(r);
  }
  s.ccr.pass = true;
  s.ccr.target = 0.3;

  s.gar.score = 1.0;
  s.gar.pass = true;
  s.gar.target = 0.4;

  s.csd.score = 1.0;
  s.csd.pass = true;
  s.csd.target = 0.6;

  // The only result that fails, with a target of 0 (not the analysed 0.3).
  s.obs.score = 0.0;
  s.obs.pass = false;
  s.obs.target = 0.0;
  return s;
}

}  // namespace

TraceReport build_fallback_report(const Trace& trace) {
  TraceReport r;
  r.schema_version = default_report_schema_version();
  r.trace_id = trace.trace_id;
  r.agent_name = trace.agent_name;
  r.framework = trace.framework;
  r.total_steps = trace.steps.size();
  r.total_tokens = total_tokens(trace);
  r.analysis_duration_ms = 0;
  r.score = fallback_score(trace);
  r.savings = SavingsEstimate{};
  r.mvtg = 0.0;
  r.summary = "Trace " + trace.trace_id + " has " + text::format_plain(r.total_steps) +
              " steps (below minimum for analysis).";
  r.summary_oneliner = r.summary;
  TpeResult& p = r.path_entropy;
  p = TpeResult{};
  p.path_entropy = 0.0;
  p.directedness = 0.0;
  p.focus_score = 1.0;
  p.goal_origin = GoalOrigin::NotApplicable;
  p.high_drift = false;
  p.pass = true;
  p.target = 0.5;
  return r;
}

}  // namespace kf
