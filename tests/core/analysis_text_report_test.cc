/*
 * Checks the plain text that render_text_report makes from a TraceReport. Golden files fix the
 * entire text for a hand-filled report, a fallback report and an analysed trace; the other
 * rendering tests change a few fields of full_report and search for the affected lines. The
 * renderer prints stored values, so the fields of full_report need not follow from one another,
 * and changing one leaves the rest as they were. A new value in full_report can therefore affect
 * both its golden file and the literal strings in the tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/analysis/analyzer.h"
#include "core/analysis/fallback_report.h"
#include "core/analysis/text_report.h"
#include "support/fake_clock.h"
#include "support/golden.h"
#include "support/test_data.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::word_jaccard;

// The parentheses matter: with braces, 54 and '-' would be taken as two characters instead of 54
// dashes.
const std::string kSep(54, '-');

// An empty suggested count is distinct from 0: in full_report the kept lines pass {} and the
// deleted line passes 0.
DiffLine line(DiffAction action, std::uint32_t id, std::string type, std::string description,
              std::optional<std::string> justification, std::uint32_t tokens,
              std::optional<std::uint32_t> suggested) {
  DiffLine d;
  d.action = action;
  d.step_id = id;
  d.step_type = std::move(type);
  d.description = std::move(description);
  d.justification = std::move(justification);
  d.tokens_actual = tokens;
  d.tokens_suggested = suggested;
  return d;
}

// A report that fills every section the renderer has.
TraceReport full_report() {
  TraceReport r;
  r.trace_id = "t-42";
  r.agent_name = "booking-agent";
  r.framework = "native";
  r.total_steps = 4;
  r.total_tokens = 2000;
  r.analysis_duration_ms = 17;
  // Stored as a fraction and printed as a percentage: 12.25 lies halfway and shows as 12.2%.
  r.mvtg = 0.1225;
  TasScore& s = r.score;
  s.score = 63.5;
  s.raw_tas = 84.6;
  s.task_value_score = 0.75;
  s.grade = Grade::Fair;
  s.vae = 0.455;
  s.avs = 0.5;
  s.srr = {12.25, {}, 1, 4, true, 15.0};
  s.ldi.score = 0.12345;
  s.ldi.pass = false;
  s.tca.score = 100.0;
  s.tca.pass = true;
  s.rda.score = 0.5;
  s.rda.uses_historical_baseline = true;
  s.isr.score = 75.0;
  s.tur.score = 0.4;
  s.tur.pass = true;
  s.cce.score = 1.0;
  s.cce.pass = true;
  s.ccr.score = 0.2;
  s.ccr.pass = true;
  s.obs.score = 0.3;
  s.obs.pass = true;
  s.dbo.score = 0.7;
  s.dbo.cold_start = true;
  // The row prints this flag and does not compare the score again: 0.7 stands beside a limit of
  // >0.70 and still reads PASS.
  s.dbo.pass = true;
  s.vdi.score = 0.5;
  s.shl.score = 0.1;
  s.shl.pass = true;
  s.gar.score = 0.35;
  s.gar.low_advancement_steps = {3, 4};
  s.gar.goal_step_id = 1;
  s.csd.score = 0.55;
  s.csd.high_drift_pairs = {{2, 3}, {3, 4}};
  r.summary = "The agent repeated one search.";
  // The lines use 500 + 700 + 600 + 200 = 2000 tokens, matching total_tokens. Between them they
  // cover a missing, a filled and an empty justification, a two-digit id and a type name wider
  // than its column.
  r.diff = {line(DiffAction::Keep, 1, "reasoning", "Plan the booking", std::nullopt, 500, {}),
            line(DiffAction::Delete, 2, "tool_call", "search(flights)", "REDUNDANT", 700, 0),
            line(DiffAction::Trim, 3, "reasoning", "Long recap", "", 600, 300),
            line(DiffAction::Keep, 10, "a_very_long_type", "Answer", std::nullopt, 200, {})};
  Fix fix;
  fix.fix_type = FixType::PromptInsert;
  fix.target = "system_prompt";
  fix.patch = "Do not repeat searches.";
  fix.estimated_token_savings = 700;
  r.fixes = {fix};
  // One entry has a negative third value and the other a positive one, so both signs get rendered.
  r.anomalies = {{"srr", 12.25, -2.5, 4.0, 1.5}, {"tas_score", 63.5, 1.25, 50.0, 10.0}};
  r.path_entropy.path_entropy = 0.5;
  r.path_entropy.directedness = 0.2;
  r.path_entropy.focus_score = 0.6;
  r.path_entropy.advances = 2;
  r.path_entropy.stalls = 1;
  r.path_entropy.regresses = 0;
  r.path_entropy.goal_origin = GoalOrigin::TaskGoal;
  r.path_entropy.high_drift = true;
  // These figures agree with each other: 700 of 2000 tokens is 35%, and 0.0021 * 50000 runs is 105
  // a month.
  r.savings = {700, 35.0, 0.0021, 105.0, 1.4, 50000, true};
  IarResult iar;
  iar.score = 0.5;
  iar.addressed_count = 2;
  iar.improved_count = 1;
  // One fix with a gain, 0.6 - 0.4 = 0.2, and one with a loss, 0.45 - 0.5 = -0.05.
  iar.fix_adherence = {{FixType::PromptInsert, true, 0.4, 0.6, 0.2},
                       {FixType::GoalAnchor, false, 0.5, 0.45, -0.05}};
  iar.pass = false;
  iar.target = 0.75;
  r.iar = iar;
  // The second agent has an overlong id and neither score nor grade, so the table must deal with a
  // long name and with empty values.
  r.per_agent = {{"planner", 6, 1200, 60.0, 72.5, "GOOD"},
                 {"an-agent-id-longer-than-24-chars", 3, 600, 30.0, std::nullopt, std::nullopt}};
  r.summary_oneliner = "FAIR: one repeated search.";
  return r;
}

TEST(TextReport, FullReportGolden) {
  test::expect_golden("analysis/text_report/full.txt", render_text_report(full_report()));
}

TEST(TextReport, FallbackReportGolden) {
  // This trace goes straight to build_fallback_report, not through analyze_trace, so the golden
  // text fixes how such a report is rendered.
  Trace t;
  t.trace_id = "t-9";
  t.agent_name = "a";
  t.framework = "native";
  for (std::uint32_t id = 1; id <= 3; ++id) {
    TraceStep step;
    step.id = id;
    step.tokens = 10;
    t.steps.push_back(step);
  }
  test::expect_golden("analysis/text_report/fallback.txt",
                      render_text_report(build_fallback_report(t)));
}

// Word-set overlap, enough for the metrics to see repeats.
// The text of an analysed two-agent fixture, the duration injected; the same
// trace analysed again gives the same text.
TEST(TextReport, AnalysedTraceGolden) {
  const std::string json = test::read_test_data("analysis/text_report/two_agents.trace.json");
  std::string texts[2];
  for (std::string& text : texts) {
    auto trace = Trace::from_json_text(json);
    ASSERT_TRUE(trace) << trace.error().chained();
    // A new clock in each pass lets both analyses start from the same time. One clock shared by
    // the two could give different durations and break the comparison after the loop.
    test::FakeClock clock;
    auto report = analyze_trace(*trace, SimilarityFn(word_jaccard), AnalysisOptions{}, clock);
    ASSERT_TRUE(report) << report.error().chained();
    // The golden text is meant to include the breakdown by agent, so stop here if the two agents
    // were not told apart.
    ASSERT_EQ(report->per_agent.size(), 2u);
    text = render_text_report(*report);
  }
  EXPECT_EQ(texts[0], texts[1]);
  test::expect_golden("analysis/text_report/two_agents.txt", texts[0]);
}

TEST(TextReport, HeaderAndScoreBlock) {
  const std::string text = render_text_report(full_report());
  // 63.5 lies halfway and goes to the even 64, with the decimal beside it; 84.6 prints as 85 and
  // 0.455 as 0.46. The last bracket appears because the task value, 0.75, is not 1.
  const std::string head =
      "KESTRELFIN REPORT\n" + kSep +
      "\nTrace:     t-42\nAgent:     booking-agent\nFramework: native\n"
      "Steps:     4   Tokens: 2000\nAnalysed:  17ms\n" +
      kSep +
      "\nKESTRELFIN SCORE:  64 / 100 (63.5)  [FAIR]  (raw structural: 85, task value: 0.75)\n"
      "VAE SCORE:         0.46\n"
      "MVTG:              12.2%  (trace is 12.2% above minimum viable token count)\n"
      "Note: TAS is an *ordinal* heuristic score \u2014 compare runs within one\n"
      "project over time, not as an absolute efficiency percentage.\n" +
      kSep + "\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
}

// The greater-or-equal sign and the arrow take three bytes in UTF-8 but one column, so padding
// must count characters. The OBS and RDA limits are both five characters wide and followed by four
// spaces; padding by bytes would leave OBS with two. SRR 12.25 prints as 12.2, its even neighbour.
TEST(TextReport, MetricRowsCountCharactersAndRoundTiesToEven) {
  const std::string text = render_text_report(full_report());
  const char* rows[] = {
      "SRR    Step Redundancy Rate           12.2%    <15%     PASS\n",
      "LDI    Loop Detection Index           0.123    <0.10    FAIL\n",
      "TCA    Tool Call Accuracy             100.0%   >85%     PASS\n",
      "RDA    Reasoning Depth Approp.        0.500    >0.75    FAIL [hist]\n",
      "OBS    Observation Token Share        0.300    \u22650.30    PASS\n",
      "-- Diagnostics (no default composite weight) ----------\n",
      "DBO    Decision Branch Optimality     0.700    >0.70    PASS [cold]\n",
      "GAR    Goal Advancement Ratio         0.350    \u22650.40    FAIL  [steps off-track: 3, 4]"
      "  (goal proxy: step 1)\n",
      "CSD    Cross-Step Semantic Drift      0.550    \u22650.60    FAIL  [drifting pairs: "
      "2\u21923, 3\u21924]\n",
  };
  for (const char* row : rows) EXPECT_NE(text.find(row), std::string::npos) << row;
}

TEST(TextReport, SectionsInOrder) {
  const std::string text = render_text_report(full_report());
  const char* headings[] = {"KESTRELFIN REPORT\n",
                            "KESTRELFIN SCORE:",
                            "!! VERBOSITY ALERT",
                            "METRIC BREAKDOWN\n",
                            "-- Diagnostics",
                            "SUMMARY\n",
                            "PER-STEP ANNOTATIONS\n",
                            "OPTIMAL PATH RECOMMENDATION\n",
                            "AUTO-GENERATED FIXES\n",
                            "ANOMALY ALERTS\n",
                            "PATH ENTROPY  (",
                            "SAVINGS ESTIMATE  (",
                            "-- Instruction Adherence (M5) ----\n",
                            "MULTI-AGENT BREAKDOWN\n",
                            "EXECUTIVE SUMMARY\n"};
  std::size_t at = 0;
  for (const char* h : headings) {
    // The search resumes at the previous heading, so a heading that comes too early is not found.
    // SUMMARY is also the end of EXECUTIVE SUMMARY: if the first were absent, the match would land
    // on the later one and the search for the next heading would fail.
    const std::size_t found = text.find(h, at);
    ASSERT_NE(found, std::string::npos) << h;
    at = found;
  }
  EXPECT_TRUE(text.ends_with("EXECUTIVE SUMMARY\nFAIR: one repeated search.\n" + kSep + "\n"));
}

// The gate compares the unrounded score, so where one decimal shows more
// than the whole number it stands beside it.
TEST(TextReport, ScoreLineShowsTheDecimalWhereRoundingHidesIt) {
  // The decimal is judged after rounding to one place: 66.04 and 65.96 both become 66.0 and show
  // nothing extra, while 65.7 gets its bracket. 65.5 goes to the even 66.
  const struct {
    double score;
    const char* line;
  } cases[] = {
      {65.7, "KESTRELFIN SCORE:  66 / 100 (65.7)  [FAIR]"},
      {66.0, "KESTRELFIN SCORE:  66 / 100  [FAIR]"},
      {66.04, "KESTRELFIN SCORE:  66 / 100  [FAIR]"},
      {65.96, "KESTRELFIN SCORE:  66 / 100  [FAIR]"},
      {65.5, "KESTRELFIN SCORE:  66 / 100 (65.5)  [FAIR]"},
  };
  for (const auto& c : cases) {
    TraceReport r = full_report();
    r.score.score = c.score;
    // At 1.0 the bracket with the raw score and task value is left out, so the line ends right
    // after the grade.
    r.score.task_value_score = 1.0;
    EXPECT_NE(render_text_report(r).find(std::string(c.line) + "\n"), std::string::npos) << c.score;
  }
}

TEST(TextReport, AbsentSectionsLeaveNoTrace) {
  TraceReport r = full_report();
  // Not exactly 1, but near enough for the raw score bracket to be left out.
  r.score.task_value_score = 1.0005;
  r.score.avs = 0.4;
  r.summary.clear();
  r.diff.clear();
  r.fixes.clear();
  r.anomalies.clear();
  // The path entropy section depends on this origin and not on its numbers, which are still filled
  // in.
  r.path_entropy.goal_origin = GoalOrigin::NotApplicable;
  r.iar.reset();
  r.per_agent.clear();
  r.summary_oneliner.clear();
  r.score.gar.goal_step_id.reset();
  const std::string text = render_text_report(r);
  for (const char* gone : {"raw structural", "VERBOSITY", "SUMMARY\n", "FIXES", "ANOMALY",
                           "PATH ENTROPY", "Instruction Adherence", "MULTI-AGENT", "EXECUTIVE"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(text.find("KESTRELFIN SCORE:  64 / 100 (63.5)  [FAIR]\n"), std::string::npos);
  EXPECT_NE(text.find("  (goal proxy: step \u2014)\n"), std::string::npos);
  // Without diff lines these two sections still print their headings. The suggested side is 0, and
  // the actual side comes from the report totals, 4 steps and 2000 tokens.
  const std::string empty_diff =
      "PER-STEP ANNOTATIONS\n  #  Type         Tokens    Flags\n" + kSep +
      "\nOPTIMAL PATH RECOMMENDATION\n"
      "Suggested: 0 steps (vs 4 actual)  |  Est. tokens: 0 (vs 2000)\n\n" +
      kSep + "\nSAVINGS ESTIMATE";
  EXPECT_NE(text.find(empty_diff), std::string::npos);
  // Savings is now the last section, because those that followed it have been emptied.
  EXPECT_TRUE(text.ends_with("Latency saved:     ~1.4s per run\n" + kSep + "\n"));
}

// The alert needs avs above 0.4. A low VDI counts as verbose, and so does a high SHL. VDI has to
// exceed SHL to be named, and whichever of them leads has to exceed the CCR side; when they are
// level with it, CCR is named.
TEST(TextReport, VerbosityDriver) {
  struct Case {
    const char* name;
    double avs, vdi, shl, ccr;
    const char* driver;  // nullptr: no alert
  } cases[] = {
      {"avs at 0.4: no alert", 0.4, 0.0, 1.0, 0.0, nullptr},
      {"vdi largest", 0.41, 0.0, 0.1, 0.1, "VDI (verbosity density)"},
      {"shl largest", 0.41, 1.0, 1.0, 0.1, "SHL (sycophancy/hedging)"},
      // V = H = 0, both above C = -0.25: the tie goes to SHL.
      {"vdi equals shl", 0.41, 1.0, 0.0, -1.0, "SHL (sycophancy/hedging)"},
      {"both at or below ccr", 0.41, 1.0, 0.0, 0.0, "CCR (compression ratio)"},
      {"vdi above 1 clamps", 0.41, 1.5, 0.0, 0.2, "CCR (compression ratio)"},
  };
  for (const Case& c : cases) {
    TraceReport r = full_report();
    r.score.avs = c.avs;
    r.score.vdi.score = c.vdi;
    r.score.shl.score = c.shl;
    r.score.ccr.score = c.ccr;
    const std::string text = render_text_report(r);
    if (c.driver == nullptr) {
      EXPECT_EQ(text.find("VERBOSITY ALERT"), std::string::npos) << c.name;
    } else {
      // 0.41 * 2000 total tokens gives the 820.
      const std::string alert =
          "!! VERBOSITY ALERT  AVS: 0.410  Primary driver: " + std::string(c.driver) +
          "  Est. verbose tokens: 820\n" + kSep + "\n";
      EXPECT_NE(text.find(alert), std::string::npos) << c.name;
    }
  }
}

TEST(TextReport, VerboseTokensCappedAtTotal) {
  TraceReport r = full_report();
  // 1.5 * 2000 would be 3000, more than the trace used, so the total of 2000 is printed.
  r.score.avs = 1.5;
  EXPECT_NE(render_text_report(r).find("Est. verbose tokens: 2000\n"), std::string::npos);
}

TEST(TextReport, FocusLabels) {
  struct Case {
    double focus, directedness;
    const char* label;
  } cases[] = {{0.75, 0.0, "focused"},
               {0.5, -0.5, "wandering"},
               {0.49, -0.11, "regressing"},
               {0.49, -0.1, "scattered"}};
  for (const Case& c : cases) {
    TraceReport r = full_report();
    r.path_entropy.focus_score = c.focus;
    r.path_entropy.directedness = c.directedness;
    r.path_entropy.goal_origin = GoalOrigin::FinalStep;
    // Switched off because the last check expects the dashed rule straight after the goal line.
    r.path_entropy.high_drift = false;
    const std::string text = render_text_report(r);
    EXPECT_NE(text.find("[" + std::string(c.label) + "]   target \u2265 0.50\n"), std::string::npos)
        << c.label;
    EXPECT_NE(text.find("(vs final step (no task goal in trace))\n" + kSep), std::string::npos);
  }
}

// The monthly amount is printed as stored: with 1000 runs it still reads $105.00 and is not worked
// out again as 0.0021 * 1000 = 2.10.
TEST(TextReport, SavingsRunsPhrase) {
  TraceReport r = full_report();
  r.savings.monthly_runs_assumed = false;
  r.savings.monthly_runs = 1000;
  EXPECT_NE(render_text_report(r).find("Projected/month:   $105.00  (at 1000 runs/month)\n"),
            std::string::npos);
}

TEST(TextReport, FormatStepPairs) {
  // 4294967295 is the largest 32-bit unsigned value, so a signed 32-bit conversion on the way
  // would show up as -1.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = {{3, 5}, {10, 4294967295u}};
  EXPECT_EQ(format_step_pairs(pairs), (std::vector<std::string>{"3\u21925", "10\u21924294967295"}));
  EXPECT_TRUE(format_step_pairs({}).empty());
}

}  // namespace
}  // namespace kf
