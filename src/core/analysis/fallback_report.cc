#include "core/analysis/fallback_report.h"

#include <string>

#include "core/model/metric_table.h"
#include "core/text/format.h"

namespace kf {
namespace {

// Neutral metric values: each result says "nothing measured" in the form
// that keeps the deltas of a simulation against it meaningful. Every metric
// takes its neutral score and its target from the metric table, and passes,
// but OBS.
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

  for_each_metric([&](auto m) {
    auto& r = metric_field(s, m);
    r.score = m.info.neutral_score;
    r.pass = true;
    if constexpr (requires { r.target; }) {
      r.target = m.info.target;
    } else {
      r.warning_threshold = m.info.target;
    }
  });

  s.srr.total_steps = n;
  s.ldi.total_steps = n;

  s.rda.classified_complexity = Complexity::Moderate;
  s.rda.expected_steps = 4.0;
  s.rda.actual_steps = n;
  s.rda.uses_historical_baseline = false;

  s.isr.steps_with_novel_info = n;
  s.isr.total_steps = n;

  s.dbo.cold_start = true;

  s.vdi.step_results.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps) {
    VdiStepResult r;
    r.step_id = step.id;
    r.score = 1.0;
    s.vdi.step_results.push_back(r);
  }

  s.ccr.step_results.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps) {
    CcrStepResult r;
    r.step_id = step.id;
    s.ccr.step_results.push_back(r);
  }

  // The only result that fails, with a target of 0 (not the analysed 0.3).
  s.obs.pass = false;
  s.obs.target = 0.0;
  return s;
}

}  // namespace

TraceReport build_fallback_report(const Trace& trace) {
  TraceReport r = report_of_trace(trace, total_tokens(trace));
  r.score = fallback_score(trace);
  r.savings = SavingsEstimate{};
  r.mvtg = 0.0;
  r.summary = "Trace " + trace.trace_id + " has " + text::format_plain(r.total_steps) +
              " steps (below minimum for analysis).";
  r.summary_oneliner = r.summary;
  r.path_entropy = default_report_path_entropy();
  return r;
}

}  // namespace kf
