/*
 * Turns a scored trace and its savings estimate into English text. Both writers first ask
 * find_weakest_metric for the metric to name, so the paragraph and the one-liner agree when given
 * the same score and weights. The paragraph then adds the issues gathered from the failed metrics
 * and, if tokens are saved, a projection. The trace supplies names and per-step token counts; the
 * judgements come from the score, which must belong to the same trace because its findings refer
 * to steps by id.
 */
#include "core/analysis/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/analysis/tas.h"
#include "core/metrics/step_text.h"
#include "core/model/metric_table.h"
#include "core/model/token_math.h"
#include "core/results/rda_result.h"
#include "core/text/format.h"
#include "core/text/join.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

// Limits x to [0, 1]; NaN counts as 0.
double clamped(double x) { return std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0); }

// Poor leaves the switch and shares the final return, which also gives a value outside the
// enumerators a defined result. Without a default label, compilers can still warn about a grade
// that has no case.
std::string_view verdict(Grade grade) {
  switch (grade) {
    case Grade::Excellent:
      return "highly optimised";
    case Grade::Good:
      return "reasonably efficient with minor inefficiencies";
    case Grade::Fair:
      return "wasting a significant portion of its token budget";
    case Grade::Poor:
      break;
  }
  return "consuming far more tokens than necessary";
}

// Keeps an assumed volume visibly apart from a given one: 50000 becomes "an assumed 50000 runs" or
// "50000 runs".
std::string runs_phrase(const SavingsEstimate& savings) {
  return savings.monthly_runs_assumed ? fmt::format("an assumed {} runs", savings.monthly_runs)
                                      : fmt::format("{} runs", savings.monthly_runs);
}

// The issues of the paragraph, in their fixed order, each under its
// condition. Token sums look steps up by id (the first step with it, 0 when
// there is none) and saturate.
std::vector<std::string> collect_issues(const Trace& trace, const TasScore& score) {
  const FirstStepIndex index(trace.steps);
  // An empty result means that no step has the id, which differs from a step with 0 tokens; most
  // callers below fold the two together with value_or(0).
  const auto tokens_of = [&](std::uint32_t id) -> std::optional<std::uint32_t> {
    const auto pos = index.find(id);
    if (!pos) return std::nullopt;
    return trace.steps[*pos].tokens;
  };

  std::vector<std::string> issues;
  // A failed loop metric without listed loops adds no issue, as there would be nothing to count. A
  // step that belongs to two loops is added once for each.
  if (!score.ldi.pass && !score.ldi.loops.empty()) {
    std::uint32_t sum = 0;
    for (const DetectedLoop& loop : score.ldi.loops) {
      for (std::uint32_t id : loop.step_ids) sum = tokens::add(sum, tokens_of(id).value_or(0));
    }
    issues.push_back(fmt::format("{} reasoning loop(s) detected consuming ~{} tokens unnecessarily",
                                 score.ldi.loops.size(), sum));
  }
  if (!score.srr.pass) {
    std::uint32_t sum = 0;
    // Only step_b of a pair is charged as waste; step_a counts as the copy worth keeping. The
    // score is already a percentage, so it is printed without scaling.
    for (const SrrRedundantPair& pair : score.srr.redundant_steps) {
      sum = tokens::add(sum, tokens_of(pair.step_b).value_or(0));
    }
    issues.push_back(fmt::format("{}% of steps are redundant ({} tokens wasted)",
                                 text::format_fixed(score.srr.score, 0), sum));
  }
  if (!score.tca.pass) {
    std::uint32_t sum = 0;
    for (const ToolMisfire& m : score.tca.misfires) {
      sum = tokens::add(sum, tokens_of(m.failed_step).value_or(0));
    }
    issues.push_back(fmt::format("{} tool misfire(s) wasted ~{} tokens on failed calls",
                                 score.tca.misfires.size(), sum));
  }
  if (!score.cce.pass) {
    std::uint32_t sum = 0;
    for (const ContextBloatStep& b : score.cce.bloated_steps) {
      if (const auto t = tokens_of(b.step_id)) {
        // duplicate_pct is on a 0 to 100 scale, and each step is converted to whole tokens before
        // it is added. At 25 percent, a step of 400 tokens contributes 100.
        sum = tokens::add(sum, tokens::from_decimal(b.duplicate_pct * *t / 100.0));
      }
    }
    issues.push_back(fmt::format("context bloat duplicated ~{} tokens across LLM calls", sum));
  }
  if (!score.rda.pass) {
    // Only strictly more steps than the whole-number expectation count as over-reasoning: 12 steps
    // against 8.0 expected reads "over-reasoned (12 steps used vs ~8 expected ...)".
    const bool over = score.rda.actual_steps > tokens::whole_u64(score.rda.expected_steps);
    issues.push_back(fmt::format("{} ({} steps used vs ~{} expected for a {} task)",
                                 over ? "over-reasoned" : "under-reasoned", score.rda.actual_steps,
                                 text::format_fixed(score.rda.expected_steps, 0),
                                 as_str(score.rda.classified_complexity)));
  }
  return issues;
}

}  // namespace

// Puts all metrics on one scale before comparing them: percentages are divided by 100, and those
// where a high value is bad are subtracted from 1. An SRR of 30 thus becomes 0.70 and loses to an
// LDI of 0.4, which becomes 0.60.
std::pair<std::string_view, double> find_weakest_metric(const TasScore& s, const Weights& weights) {
  const double srr = std::isnan(s.srr.score) ? 0.0 : std::max(0.0, 1.0 - s.srr.score / 100.0);
  // A utilisation of 0.7 already counts as full marks: 0.35 maps to 0.5, and anything from 0.7 up
  // to 1. NaN becomes 1 here, so it does not look like a gap, whereas a NaN SRR becomes 0 and
  // does.
  const double tur = std::isnan(s.tur.score) ? 1.0 : std::min(1.0, s.tur.score / 0.7);
  // TCA, RDA, ISR and CCE are taken as they are: a NaN there never compares
  // smaller, so it is never chosen.
  const std::array<std::pair<std::string_view, double>, 14> entries = {{
      {"SRR (step redundancy)", srr},
      {"LDI (loop detection)", clamped(1.0 - s.ldi.score)},
      {"TCA (tool accuracy)", s.tca.score / 100.0},
      {"RDA (reasoning depth)", s.rda.score},
      {"ISR (info sufficiency)", s.isr.score / 100.0},
      {"TUR (token utilisation)", tur},
      {"CCE (context carry-over)", s.cce.score},
      {"DBO (branch optimality)", clamped(s.dbo.score)},
      {"VDI (verbosity density)", clamped(s.vdi.score)},
      {"SHL (sycophancy/hedging)", clamped(1.0 - s.shl.score)},
      {"CCR (compression ratio)", clamped(1.0 - s.ccr.score)},
      {"GAR (goal advancement)", clamped(s.gar.score)},
      {"CSD (semantic drift)", clamped(s.csd.score)},
      {"OBS (observation share)", clamped(s.obs.score)},
  }};
  // The entries are in weights order; a metric of weight 0 cannot move the
  // score, so it is no gap to close. Weights that are all 0 leave every
  // metric in.
  std::array<double, kMetricCount> weight{};
  std::size_t at = 0;
  // Weights are matched to entries by position alone. A row moved or inserted in the table above
  // without the same change in MetricsInWeightsOrder would be filtered by another metric's weight,
  // and the compiler would not notice.
  for_each_metric<MetricsInWeightsOrder>([&](auto m) { weight[at++] = metric_field(weights, m); });
  const bool any_weight = std::ranges::any_of(weight, [](double w) { return w > 0.0; });
  std::optional<std::pair<std::string_view, double>> weakest;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Written as a negated comparison so that a NaN weight is skipped too. When any_weight is true
    // at least one entry passes, and when it is false none is skipped, so weakest is set by the
    // time it is dereferenced.
    if (any_weight && !(weight[i] > 0.0)) continue;
    if (!weakest || entries[i].second < weakest->second) weakest = entries[i];
  }
  return *weakest;
}

std::string write_report_summary(const Trace& trace, const TasScore& score,
                                 const SavingsEstimate& savings, const Weights& weights) {
  const auto [label, value] = find_weakest_metric(score, weights);
  const std::string weakest = fmt::format("The biggest efficiency gap is {} (score {}/1.0).", label,
                                          text::format_fixed(value, 2));
  const std::vector<std::string> issues = collect_issues(trace, score);
  const std::string issues_text = issues.empty()
                                      ? std::string("No major issues detected.")
                                      : fmt::format("Issues found: {}.", text::join(issues, "; "));
  std::string savings_text;
  // Depends on tokens, while the one-liner depends on money: a saving whose monthly value is 0
  // appears in the paragraph but not in the one-liner. The text starts with its own space, so the
  // paragraph has no gap at its end when there is no saving.
  if (savings.tokens_saved > 0) {
    savings_text = fmt::format(
        " Applying the recommended fixes is estimated to save ~{} tokens per run (${}/run; "
        "~${}/month projected at {} \u2014 a heuristic estimate, not a measured re-run).",
        savings.tokens_saved, text::format_fixed(savings.cost_saved_per_run_usd, 4),
        text::format_fixed(savings.monthly_savings_usd, 0), runs_phrase(savings));
  }
  const std::string paragraph =
      fmt::format("The {} agent ({}) scored {}/100 [{}] \u2014 it is {}. {} {}{}", trace.agent_name,
                  trace.framework, text::format_fixed(score.score, 0), display(score.grade),
                  verdict(score.grade), weakest, issues_text, savings_text);
  return std::string(text::trim_white_space(paragraph));
}

std::string write_report_oneliner(const Trace& trace, const TasScore& score,
                                  const SavingsEstimate& savings, const Weights& weights) {
  const std::string_view label = find_weakest_metric(score, weights).first;
  // Projected money takes precedence over the score, so even a trace at 95 names a biggest issue
  // if following the diff would save something.
  if (savings.monthly_savings_usd > 0.0) {
    return fmt::format(
        "{} scores {}/100 [{}]. Biggest issue: {}. Est. ~${}/month at {} (heuristic projection).",
        trace.agent_name, text::format_fixed(score.score, 0), display(score.grade), label,
        text::format_fixed(savings.monthly_savings_usd, 0), runs_phrase(savings));
  }
  // Compares the unrounded score, while the text shows it without decimals: 89.6 is printed as 90
  // but still gets the "Primary concern" ending.
  const std::string tail = score.score >= 90.0 ? std::string("No significant waste detected.")
                                               : fmt::format("Primary concern: {}.", label);
  return fmt::format("{} scores {}/100 [{}]. {}", trace.agent_name,
                     text::format_fixed(score.score, 0), display(score.grade), tail);
}

}  // namespace kf
