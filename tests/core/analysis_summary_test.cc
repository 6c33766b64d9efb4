/*
 * Checks the wording of the report summary and the one-liner, and the choice of the weakest metric
 * that both can name. find_weakest_metric brings the scores to a common scale where 1 is best and
 * returns the lowest among the metrics that have a weight. The tests start from best_score, spoil
 * a few fields and compare the text. Score, grade and pass flags are separate inputs here:
 * changing a metric does not recompute them. With best_score untouched, the metric named is SRR,
 * the first in the tie.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/analysis/summary.h"
#include "core/analysis/tas.h"
#include "core/model/metric_table.h"

namespace kf {
namespace {

// Every metric at its best value (each weakest-metric value 1) and passing.
TasScore best_score() {
  TasScore s;
  s.score = 100.0;
  s.grade = Grade::Excellent;
  s.srr.score = 0.0;
  s.srr.pass = true;
  s.ldi.score = 0.0;
  s.ldi.pass = true;
  s.tca.score = 100.0;
  s.tca.pass = true;
  s.rda.score = 1.0;
  s.rda.pass = true;
  s.isr.score = 100.0;
  // The top of the scale for this metric: it is divided by 0.7 before the comparison, which gives
  // 1.
  s.tur.score = 0.7;
  s.cce.score = 1.0;
  s.cce.pass = true;
  s.dbo.score = 1.0;
  s.vdi.score = 1.0;
  s.shl.score = 0.0;
  s.ccr.score = 0.0;
  s.gar.score = 1.0;
  s.csd.score = 1.0;
  s.obs.score = 1.0;
  return s;
}

// Builds a trace from (id, tokens) pairs, since the summary looks up wasted tokens by step id. An
// empty list is enough where the text does not depend on steps.
Trace summary_trace_of(std::vector<std::pair<std::uint32_t, std::uint32_t>> id_tokens) {
  Trace t;
  t.agent_name = "planner";
  t.framework = "langgraph";
  for (const auto& [id, tokens] : id_tokens) {
    TraceStep s;
    s.id = id;
    s.tokens = tokens;
    t.steps.push_back(s);
  }
  return t;
}

// Every metric weighted alike, so that any of them can be the weakest.
Weights even_weights() {
  Weights w;
  // Goes through the metric table, so a metric added there gets a weight here as well.
  for_each_metric([&](auto m) { metric_field(w, m) = 1.0; });
  return w;
}

// Saved tokens and money stay at their defaults, which the texts below treat as nothing saved. The
// flag marks the run count as assumed, which the projection then says in words.
SavingsEstimate no_savings() {
  SavingsEstimate s;
  s.monthly_runs = 50000;
  s.monthly_runs_assumed = true;
  return s;
}

// The lowest value wins, and a tie goes to the earlier metric in the fixed order. Inverted metrics
// become 1 - x (LDI 0.25 gives 0.75), percentages x / 100 (ISR 40 gives 0.4), and CCR 1.5 gives
// -0.5, clamped to 0. CCE is not clamped, so -0.5 comes back as it is. NaN is treated differently
// from metric to metric, so one shared conversion would change these results.
TEST(WeakestMetric, FixedOrderAndTies) {
  struct Case {
    const char* name;
    void (*edit)(TasScore&);
    std::string label;
    double value;
  };
  const Case cases[] = {
      {"all equal: the first", [](TasScore&) {}, "SRR (step redundancy)", 1.0},
      {"TCA before RDA on a tie",
       [](TasScore& s) {
         s.tca.score = 0.0;
         s.rda.score = 0.0;
       },
       "TCA (tool accuracy)", 0.0},
      {"SRR above 100 floors at 0", [](TasScore& s) { s.srr.score = 130.0; },
       "SRR (step redundancy)", 0.0},
      {"SRR NaN counts as 0", [](TasScore& s) { s.srr.score = std::nan(""); },
       "SRR (step redundancy)", 0.0},
      {"TCA NaN never chosen",
       [](TasScore& s) {
         s.tca.score = std::nan("");
         // OBS sits just under 1 to give a definite winner. If the NaN counted as 0, TCA would win
         // instead.
         s.obs.score = 0.9;
       },
       "OBS (observation share)", 0.9},
      {"TUR NaN counts as 1",
       [](TasScore& s) {
         s.tur.score = std::nan("");
         // So close to 1 that a TUR NaN counted as anything below 0.99 would show up as the wrong
         // label.
         s.csd.score = 0.99;
       },
       "CSD (semantic drift)", 0.99},
      {"TUR scaled by 0.7", [](TasScore& s) { s.tur.score = 0.35; }, "TUR (token utilisation)",
       0.5},
      {"clamped NaN counts as 0", [](TasScore& s) { s.gar.score = std::nan(""); },
       "GAR (goal advancement)", 0.0},
      {"SHL inverted", [](TasScore& s) { s.shl.score = 0.3; }, "SHL (sycophancy/hedging)", 0.7},
      {"CCR inverted and clamped", [](TasScore& s) { s.ccr.score = 1.5; },
       "CCR (compression ratio)", 0.0},
      {"LDI inverted", [](TasScore& s) { s.ldi.score = 0.25; }, "LDI (loop detection)", 0.75},
      {"ISR percentage", [](TasScore& s) { s.isr.score = 40.0; }, "ISR (info sufficiency)", 0.4},
      {"CCE unclamped", [](TasScore& s) { s.cce.score = -0.5; }, "CCE (context carry-over)", -0.5},
      {"DBO", [](TasScore& s) { s.dbo.score = 0.5; }, "DBO (branch optimality)", 0.5},
      {"VDI", [](TasScore& s) { s.vdi.score = 0.5; }, "VDI (verbosity density)", 0.5},
  };
  for (const Case& c : cases) {
    TasScore s = best_score();
    c.edit(s);
    const auto [label, value] = find_weakest_metric(s, even_weights());
    EXPECT_EQ(label, c.label) << c.name;
    // Some values come from a subtraction such as 1 - 0.3, which need not equal the literal 0.7
    // bit for bit.
    EXPECT_DOUBLE_EQ(value, c.value) << c.name;
  }
}

// Only a metric that moves the score is the biggest gap: one of weight 0 is
// passed over however low it is.
TEST(WeakestMetric, OnlyWeightedMetricsCount) {
  struct Case {
    const char* name;
    void (*edit)(TasScore&, Weights&);
    const char* label;
  } cases[] = {
      {"GAR has no built-in weight",
       [](TasScore& s, Weights&) {
         // GAR at 0 is the lowest value, but its built-in weight is 0, so TCA at 80 / 100 = 0.8 is
         // named.
         s.gar.score = 0.0;
         s.tca.score = 80.0;
       },
       "TCA (tool accuracy)"},
      {"a weights file that weights GAR",
       [](TasScore& s, Weights& w) {
         s.gar.score = 0.0;
         s.tca.score = 80.0;
         w.gar = 0.1;
       },
       "GAR (goal advancement)"},
      {"a weighted metric unweighted by the file",
       [](TasScore& s, Weights& w) {
         // TCA at 0.1 is below ISR at 0.5, yet a weight of 0 takes it out of the choice.
         s.tca.score = 10.0;
         s.isr.score = 50.0;
         w.tca = 0.0;
       },
       "ISR (info sufficiency)"},
  };
  for (const Case& c : cases) {
    TasScore s = best_score();
    Weights w = builtin_weights();
    c.edit(s, w);
    EXPECT_EQ(find_weakest_metric(s, w).first, c.label) << c.name;
  }
  // The overall score is still 100, so the one-liner reports no waste in spite of the two low
  // metrics.
  TasScore s = best_score();
  s.gar.score = 0.0;
  s.tca.score = 80.0;
  EXPECT_EQ(write_report_oneliner(summary_trace_of({}), s, no_savings(), builtin_weights()),
            "planner scores 100/100 [EXCELLENT]. No significant waste detected.");
}

TEST(ReportSummary, CleanRunHasNoIssuesAndNoTrailingBlank) {
  EXPECT_EQ(write_report_summary(summary_trace_of({{1, 10}}), best_score(), no_savings(),
                                 builtin_weights()),
            "The planner agent (langgraph) scored 100/100 [EXCELLENT] \u2014 it is highly "
            "optimised. The biggest efficiency gap is SRR (step redundancy) (score 1.00/1.0). No "
            "major issues detected.");
}

// Issues follow the pass flags, while the biggest gap follows the metric scores. LDI, TCA, CCE and
// RDA fail here but keep their best scores, so SRR is named, with 1 - 0.125 = 0.875 printed as
// 0.88.
TEST(ReportSummary, IssuesInOrderWithTokenSums) {
  TasScore s = best_score();
  // Halves go to the even neighbour: 42.5 prints as 42, and the 12.5 below as 12%.
  s.score = 42.5;
  s.grade = Grade::Poor;
  // Two loops sharing step 2: its tokens count twice. Step 9 is missing.
  s.ldi.pass = false;
  // (100 + 40) + (40 + 0) = 180 tokens, as an id that is not in the trace adds 0.
  s.ldi.loops = {DetectedLoop{{1, 2}, 2, LoopType::StateHash},
                 DetectedLoop{{2, 9}, 2, LoopType::ToolRepeat}};
  s.srr.pass = false;
  s.srr.score = 12.5;
  // The second step of the pair is the one counted as wasted: step 3 with its 7 tokens.
  s.srr.redundant_steps = {SrrRedundantPair{1, 3, 0.9, Confidence::High}};
  s.tca.pass = false;
  s.tca.misfires = {ToolMisfire{3, std::nullopt, "x", std::nullopt, 0}};
  s.cce.pass = false;
  // Step 1 contributes 55.5, printed as 55; step 9 is not in the trace and adds nothing.
  s.cce.bloated_steps = {{1, 55.5, 0}, {9, 50.0, 0}};
  s.rda.pass = false;
  s.rda.expected_steps = 4.0;
  // Equal to the expected 4, which still reads as under-reasoned; the 5 set further down turns it
  // into over-reasoned.
  s.rda.actual_steps = 4;
  s.rda.classified_complexity = Complexity::Complex;

  SavingsEstimate savings = no_savings();
  savings.tokens_saved = 1234;
  savings.cost_saved_per_run_usd = 0.0037;
  savings.monthly_savings_usd = 185.1;

  const Trace t = summary_trace_of({{1, 100}, {2, 40}, {3, 7}});
  EXPECT_EQ(write_report_summary(t, s, savings, builtin_weights()),
            "The planner agent (langgraph) scored 42/100 [POOR] \u2014 it is consuming far more "
            "tokens than necessary. The biggest efficiency gap is SRR (step redundancy) (score "
            "0.88/1.0). Issues found: 2 reasoning loop(s) detected consuming ~180 tokens "
            "unnecessarily; 12% of steps are redundant (7 tokens wasted); 1 tool misfire(s) "
            "wasted ~7 tokens on failed calls; context bloat duplicated ~55 tokens across LLM "
            "calls; under-reasoned (4 steps used vs ~4 expected for a complex task). Applying the "
            "recommended fixes is estimated to save ~1234 tokens per run ($0.0037/run; ~$185/month "
            "projected at an assumed 50000 runs \u2014 a heuristic estimate, not a measured "
            "re-run).");

  s.rda.actual_steps = 5;
  s.ldi.loops.clear();  // failing without loops adds no loop issue
  // The percentage comes from the score and the token sum from the pairs, so 12% stays while the
  // tokens drop to 0.
  s.srr.redundant_steps.clear();
  savings.monthly_runs_assumed = false;
  savings.monthly_runs = 1000;
  const std::string text = write_report_summary(t, s, savings, builtin_weights());
  EXPECT_NE(text.find("Issues found: 12% of steps are redundant (0 tokens wasted); "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("over-reasoned (5 steps used vs ~4 expected"), std::string::npos) << text;
  EXPECT_NE(text.find("projected at 1000 runs \u2014"), std::string::npos) << text;
}

TEST(ReportSummary, GradeVerdicts) {
  struct Case {
    Grade grade;
    const char* text;
  };
  const Case cases[] = {
      {Grade::Good, "[GOOD] \u2014 it is reasonably efficient with minor inefficiencies."},
      {Grade::Fair, "[FAIR] \u2014 it is wasting a significant portion of its token budget."},
  };
  for (const Case& c : cases) {
    TasScore s = best_score();
    // The score stays at 100, so the verdict sentence has to come from the grade.
    s.grade = c.grade;
    const std::string text =
        write_report_summary(summary_trace_of({}), s, no_savings(), builtin_weights());
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

TEST(ReportOneliner, MoneyOrScoreTail) {
  struct Case {
    const char* name;
    double score;
    Grade grade;
    double monthly;
    std::string expected;
  };
  const Case cases[] = {
      {"savings", 61.0, Grade::Fair, 15.5,
       "planner scores 61/100 [FAIR]. Biggest issue: SRR (step redundancy). Est. ~$16/month at "
       "an assumed 50000 runs (heuristic projection)."},
      {"89.9 still names the concern", 89.9, Grade::Excellent, 0.0,
       "planner scores 90/100 [EXCELLENT]. Primary concern: SRR (step redundancy)."},
      {"exactly 90", 90.0, Grade::Excellent, 0.0,
       "planner scores 90/100 [EXCELLENT]. No significant waste detected."},
  };
  for (const Case& c : cases) {
    TasScore s = best_score();
    s.score = c.score;
    s.grade = c.grade;
    SavingsEstimate savings = no_savings();
    savings.monthly_savings_usd = c.monthly;
    EXPECT_EQ(write_report_oneliner(summary_trace_of({}), s, savings, builtin_weights()),
              c.expected)
        << c.name;
  }
}

TEST(ReportOneliner, ZeroPriceKeepsSummarySentenceButNotMoneyTail) {
  TasScore s = best_score();
  s.score = 80.0;
  s.grade = Grade::Good;
  SavingsEstimate savings = no_savings();
  // Tokens are saved but no money. The summary adds its savings sentence because of the tokens;
  // the one-liner goes by the money, finds 0, and names the concern because 80 is below 90.
  savings.tokens_saved = 100;
  const Trace t = summary_trace_of({{1, 10}});
  EXPECT_NE(write_report_summary(t, s, savings, builtin_weights()).find("($0.0000/run; ~$0/month"),
            std::string::npos);
  EXPECT_EQ(write_report_oneliner(t, s, savings, builtin_weights()),
            "planner scores 80/100 [GOOD]. Primary concern: SRR (step redundancy).");
}

}  // namespace
}  // namespace kf
