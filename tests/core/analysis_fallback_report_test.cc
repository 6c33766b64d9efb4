/*
 * Pins the report that stands in for an analysis when a trace has too few steps. Each test builds
 * a trace with trace_with, passes it to build_fallback_report and compares the result with a
 * golden record or with single fields. Identity and counts come from the trace, while scores and
 * optional parts take fixed neutral values.
 */
#include <gtest/gtest.h>

#include "core/analysis/fallback_report.h"
#include "support/golden.h"

namespace kf {
namespace {

// A stated total of 0 means none was given, and the report then adds up the steps: 3 x 40 = 120. A
// stated 500 wins over the 80 tokens of two steps.
Trace trace_with(std::size_t steps, std::uint32_t stated_total) {
  Trace t;
  t.trace_id = "t-9";
  t.agent_name = "agent";
  t.framework = "native";
  t.total_tokens = stated_total;
  for (std::size_t i = 0; i < steps; ++i) {
    TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    s.content = "step";
    s.tokens = 40;
    t.steps.push_back(s);
  }
  return t;
}

TEST(FallbackReport, ThreeStepsGolden) {
  // The whole record, every neutral value included.
  const TraceReport r = build_fallback_report(trace_with(3, 0));
  EXPECT_EQ(r.summary, "Trace t-9 has 3 steps (below minimum for analysis).");
  EXPECT_EQ(r.summary_oneliner, r.summary);
  test::expect_golden_record("analysis/fallback/three_steps", r);
}

TEST(FallbackReport, IdentityAndNeutralValues) {
  const Trace t = trace_with(3, 0);
  const TraceReport r = build_fallback_report(t);
  EXPECT_EQ(r.trace_id, "t-9");
  EXPECT_EQ(r.total_steps, 3u);
  EXPECT_EQ(r.total_tokens, 120u);
  EXPECT_EQ(r.score.score, 0.0);
  EXPECT_EQ(r.score.grade, Grade::Poor);
  EXPECT_FALSE(r.score.passes_threshold);
  EXPECT_FALSE(r.score.obs.pass);
  EXPECT_EQ(r.score.obs.target, 0.0);
  EXPECT_EQ(r.score.vdi.step_results.size(), 3u);
  EXPECT_EQ(r.score.vdi.step_results[2].step_id, 3u);
  // Each step gets a neutral 1.0 even though the overall score is 0.0 and the grade Poor.
  EXPECT_EQ(r.score.vdi.step_results[2].score, 1.0);
  EXPECT_EQ(r.score.ccr.step_results.size(), 3u);
  EXPECT_EQ(r.score.rda.actual_steps, 3u);
  EXPECT_EQ(r.score.isr.steps_with_novel_info, 3u);
  EXPECT_FALSE(r.manifest.has_value());
  EXPECT_FALSE(r.agf.has_value());
  EXPECT_FALSE(r.iar.has_value());
  EXPECT_TRUE(r.anomalies.empty());
  EXPECT_FALSE(r.savings.monthly_runs_assumed);
  EXPECT_EQ(r.path_entropy.goal_origin, GoalOrigin::NotApplicable);
  // The computed total of 120 must not be written back into the trace.
  EXPECT_EQ(t, trace_with(3, 0));
}

TEST(FallbackReport, TokensAndEmptyTrace) {
  EXPECT_EQ(build_fallback_report(trace_with(2, 500)).total_tokens, 500u);
  const TraceReport empty = build_fallback_report(trace_with(0, 0));
  EXPECT_EQ(empty.summary, "Trace t-9 has 0 steps (below minimum for analysis).");
  EXPECT_TRUE(empty.score.vdi.step_results.empty());
  EXPECT_TRUE(empty.score.ccr.step_results.empty());
  EXPECT_EQ(empty.total_tokens, 0u);
}

}  // namespace
}  // namespace kf
