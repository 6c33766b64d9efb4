/*
 * Compares two analysed traces and reports what changed between them. run_bench analyses the pair,
 * measure_bench turns the two reports into one BenchMeasures, set_bench_estimate adds the estimate
 * when a fixes file is given, and the text or JSON writer only formats that struct. Token and cost
 * savings are before minus after, while the TAS and quality deltas are after minus before, so a
 * positive value is an improvement in each of them. Everything that can fail with an error runs
 * ahead of the output.
 */
#include "cli/bench_command.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "cli/default_analysis.h"
#include "cli/output.h"
#include "core/analysis/fix_selection.h"
#include "core/text/format.h"
#include "pipeline/audit_options.h"

namespace kf::cli {
namespace {

using text::format_fixed;
using text::format_fixed_signed;
using text::format_plain;

const std::string kBenchRule(60, '-');

BenchSide bench_side(const TraceReport& report) {
  return BenchSide{report.trace_id, report.score.score, report.total_tokens};
}

// The price is per million tokens: 500,000 tokens cost 500,000 * 3.0 / 1,000,000 = 1.5 USD.
double bench_cost(std::uint32_t tokens) { return tokens * kBenchUsdPerMillion / 1'000'000.0; }

std::string bench_side_line(std::string_view label, const BenchSide& side) {
  return std::string(label) + side.trace_id + " | TAS " + format_fixed(side.tas, 1) + " | " +
         format_plain(side.tokens) + " tokens";
}

JsonValue bench_side_json(const BenchSide& side) {
  JsonValue v = JsonValue::object();
  v["tas"] = side.tas;
  v["tokens"] = side.tokens;
  v["trace_id"] = side.trace_id;
  return v;
}

// An absent value becomes a JSON null, so the key stays in the result and a reader can tell "not
// measured" from 0.
template <class T>
JsonValue optional_json(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue(nullptr);
}

}  // namespace

BenchMeasures measure_bench(const Trace& before_trace, const TraceReport& before,
                            const Trace& after_trace, const TraceReport& after) {
  BenchMeasures m;
  m.before = bench_side(before);
  m.after = bench_side(after);
  // Both counts are widened to signed 64 bits before subtracting: 1000 before and 1200 after give
  // -200, where 32-bit unsigned arithmetic would wrap to a huge positive saving.
  m.actual_saved = std::int64_t{m.before.tokens} - std::int64_t{m.after.tokens};
  // An empty before trace has no base for a percentage and counts as 0. Otherwise 1000 tokens
  // before and 750 after give 250 / 1000 * 100 = 25.0.
  m.pct_saved =
      m.before.tokens == 0 ? 0.0 : static_cast<double>(m.actual_saved) / m.before.tokens * 100.0;
  m.tas_delta = m.after.tas - m.before.tas;
  m.quality_delta = after_trace.task_value_score - before_trace.task_value_score;
  // The margin is negative and inclusive, so a small loss still passes: a delta of -0.01 passes,
  // one of -0.05 does not. The recall below is derived from this flag alone.
  m.pass_noninferior = m.quality_delta >= kBenchNoninferiorMargin;
  m.evidence_recall = m.pass_noninferior ? 1.0 : 0.0;
  m.cost_before = bench_cost(m.before.tokens);
  m.cost_after = bench_cost(m.after.tokens);
  m.cost_saved = m.cost_before - m.cost_after;
  return m;
}

void set_bench_estimate(BenchMeasures& m, std::uint32_t estimated_saved) {
  m.estimated_saved = estimated_saved;
  // Cleared first, so that setting an estimate of 0 after an earlier one leaves no stale accuracy
  // behind, and nothing is divided by 0.
  m.estimate_accuracy.reset();
  if (estimated_saved > 0) {
    m.estimate_accuracy = static_cast<double>(m.actual_saved) / estimated_saved * 100.0;
  }
}

// The class judges the estimate, not the fixes. An estimate of 1000 with 500 measured is 50
// percent, so OVER-ESTIMATED; 900 measured is 90, a MATCH. Both 80 and 120 belong to MATCH, and a
// negative value means the token count rose.
std::string_view accuracy_class(double a) {
  if (a < 0) return "REGRESSION";
  if (a < 80) return "OVER-ESTIMATED";
  if (a <= 120) return "MATCH";
  return "UNDER-ESTIMATED";
}

namespace {

// The verdict line.
std::string_view bench_verdict(const BenchMeasures& m) {
  // The token change decides first; TAS only splits the case where tokens were saved, and the
  // quality delta has no influence on the verdict.
  if (m.actual_saved > 0) {
    return m.tas_delta >= 0
               ? "RESULT: Fixes are working. Keep them."
               : "RESULT: Tokens down, but TAS regressed. Review which metric dropped.";
  }
  if (m.actual_saved < 0) return "RESULT: After-trace uses MORE tokens. Revert the patches.";
  return "RESULT: No measurable change.";
}

}  // namespace

void print_bench_text(Console& console, const BenchMeasures& m) {
  console.out_line("KESTRELFIN BENCHMARK");
  console.out_line(kBenchRule);
  console.out_line(bench_side_line("Before: ", m.before));
  console.out_line(bench_side_line("After:  ", m.after));
  console.out_line(kBenchRule);
  // The word gives the direction, so the count is printed without a sign. The percentage is
  // negated to show the change in tokens, not the saving: 250 of 1000 saved prints "down 250" with
  // -25.0%. No change prints "down 0".
  console.out_line(std::string("Tokens saved:  ") + (m.actual_saved >= 0 ? "down" : "up") + " " +
                   format_plain(static_cast<std::uint64_t>(std::llabs(m.actual_saved))) + " (" +
                   format_fixed_signed(-m.pct_saved, 1) + "%)");
  console.out_line(std::string("TAS delta:     ") + (m.tas_delta < 0 ? "down" : "up") + " " +
                   format_fixed(std::fabs(m.tas_delta), 1));
  console.out_line("Quality delta: " + format_fixed_signed(m.quality_delta, 3) +
                   " (pass noninferior: " + (m.pass_noninferior ? "true" : "false") + ")");
  console.out_line("Cache-adjusted cost: $" + format_fixed(m.cost_before, 6) + " -> $" +
                   format_fixed(m.cost_after, 6));
  if (m.estimated_saved) {
    console.out_line(kBenchRule);
    console.out_line("Estimated savings: " + format_plain(*m.estimated_saved) + " tokens");
    console.out_line("Measured savings:  " + format_plain(m.actual_saved) + " tokens");
    if (m.estimate_accuracy) {
      console.out_line("Accuracy:          " + format_fixed(*m.estimate_accuracy, 1) + "% [" +
                       std::string(accuracy_class(*m.estimate_accuracy)) + "]");
    }
  }
  console.out_line(kBenchRule);
  console.out_line(bench_verdict(m));
}

JsonValue bench_json(const BenchMeasures& m) {
  JsonValue cost = JsonValue::object();
  cost["after_usd"] = m.cost_after;
  cost["before_usd"] = m.cost_before;
  cost["saved_usd"] = m.cost_saved;
  JsonValue out = JsonValue::object();
  out["actual_tokens_saved"] = m.actual_saved;
  out["after"] = bench_side_json(m.after);
  out["before"] = bench_side_json(m.before);
  out["cache_adjusted_cost"] = std::move(cost);
  out["estimate_accuracy_pct"] = optional_json(m.estimate_accuracy);
  out["estimated_tokens_saved"] = optional_json(m.estimated_saved);
  out["evidence_recall"] = m.evidence_recall;
  out["input_tokens_after"] = m.after.tokens;
  out["input_tokens_before"] = m.before.tokens;
  out["pass_noninferior"] = m.pass_noninferior;
  out["pct_tokens_saved"] = m.pct_saved;
  out["quality_delta"] = m.quality_delta;
  out["tas_delta"] = m.tas_delta;
  return out;
}

CommandOutcome run_bench(const CliCommand::Bench& command, Console& console) {
  auto analysed = analyse_trace_pair(command.before, command.after);
  if (!analysed) return fail(std::move(analysed.error()));
  const AnalysedTrace& before = analysed->first;
  const AnalysedTrace& after = analysed->second;

  BenchMeasures m = measure_bench(before.trace, before.report, after.trace, after.report);
  // The fixes are read after both analyses and before anything is printed,
  // so a rejected fixes file leaves standard output empty.
  if (command.fixes) {
    auto fixes = load_fixes_file(*command.fixes);
    if (!fixes) return fail(std::move(fixes.error()));
    // Only what apply appends by default can have caused the savings: the
    // estimate is theirs, not that of every fix the audit proposed, and no
    // more than the before trace holds.
    set_bench_estimate(
        m,
        sum_fix_savings(select_fixes_to_apply(fixes->fixes, false, false), m.before.tokens).tokens);
  }
  if (command.format == ReportFormat::Json) {
    print_json(console, write_json_value_pretty(bench_json(m)));
  } else {
    print_bench_text(console, m);
  }
  // A completed comparison ends this way whatever the verdict; a regression is reported in the
  // output, not as a command error.
  return std::nullopt;
}

}  // namespace kf::cli
