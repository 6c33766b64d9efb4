/*
 * Compares the analysis reports of two traces and turns any metric drop beyond a threshold into a
 * failing exit code. run_compare validates the threshold, has both traces analysed, and passes the
 * reports to compare_reports, which reduces each to a ComparedSide and stores the differences and
 * regressions in one Comparison. The text and JSON writers both read that Comparison, and the exit
 * code depends on its regression list, so report and gate cannot disagree. Differences are target
 * minus baseline throughout, so a negative metric change means the target got worse.
 */
#include "cli/compare.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "cli/default_analysis.h"
#include "cli/output.h"
#include "core/analysis/tas.h"
#include "core/text/format.h"
#include "core/text/join.h"
#include "pipeline/audit_options.h"

namespace kf::cli {
namespace {

using text::format_fixed;

// The rule between the blocks of the compare report.
const std::string kCompareRule(60, '-');

// The report's TAS line of one side.
std::string compared_side_line(std::string_view label, const ComparedSide& side) {
  return std::string(label) + side.trace_id + " | TAS " + format_fixed(side.tas, 1) + " [" +
         std::string(display(side.grade)) + "]";
}

// Copies out just what the comparison needs, so the later steps no longer depend on the full
// report.
ComparedSide compared_side(const TraceReport& report) {
  ComparedSide side;
  side.trace_id = report.trace_id;
  side.tas = report.score.score;
  side.grade = report.score.grade;
  side.tokens = report.total_tokens;
  const MetricVector v = metric_vector(report.score);
  // Entry 0 of the metric vector is left out, so values[i] holds v[i + 1]. The order must match
  // kComparedMetrics, because the names are paired with these values purely by index.
  for (std::size_t i = 0; i < kComparedMetricCount; ++i) side.values[i] = v[i + 1];
  return side;
}

JsonValue compared_side_json(const ComparedSide& side) {
  JsonValue v = JsonValue::object();
  v["grade"] = std::string(display(side.grade));
  v["tas"] = side.tas;
  v["tokens"] = side.tokens;
  v["trace_id"] = side.trace_id;
  return v;
}

// The metric's key in the JSON delta object: its name in lower case.
std::string compared_metric_key(std::string_view name) {
  std::string key(name);
  // The shift is right only for the letters A to Z: 'T' becomes 't', but a digit, underscore or
  // lower-case letter would turn into some other character.
  for (char& c : key) c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

void print_metric_trend_row(Console& console, std::string_view name, double before, double after,
                            double delta) {
  // Changes within 0.01 either way, the bounds included, show as "=", though the signed delta is
  // still printed: 0.004 gives "=" and +0.004. This band affects the display only, not the gate.
  const char* word = delta > 0.01 ? "up" : delta < -0.01 ? "down" : "=";
  console.out_line(text::align_left(name, 6) + "  " + text::format_fixed_right(before, 10, 3) +
                   "  " + text::format_fixed_right(after, 10, 3) + "  " + word +
                   text::align_right(text::format_fixed_signed(delta, 3), 8));
}

std::vector<MetricChange> collect_regressions(std::span<const MetricChange> changes,
                                              double threshold) {
  std::vector<MetricChange> out;
  for (const MetricChange& c : changes) {
    // The threshold is in points of the metric times 100, not relative to the baseline: a fall
    // from 0.5 to 0.375 counts as 12.5, not 25, so it is listed at threshold 10 but not at 15. A
    // drop equal to the threshold passes, and a NaN change is not listed because the comparison is
    // false.
    if (c.change * 100.0 < -threshold) out.push_back(c);
  }
  return out;
}

JsonValue regression_row_json(const MetricChange& row) {
  JsonValue v = JsonValue::object();
  // JSON has no number for NaN or infinity, so such a change is written as null.
  v["delta"] = std::isfinite(row.change) ? JsonValue(row.change) : JsonValue(nullptr);
  v["metric"] = std::string(row.metric);
  return v;
}

Comparison compare_reports(const TraceReport& baseline, const TraceReport& target,
                           double threshold) {
  Comparison c;
  c.baseline = compared_side(baseline);
  c.target = compared_side(target);
  c.tas_delta = c.target.tas - c.baseline.tas;
  // Both counts are widened to signed 64 bits before subtracting, so a target that uses fewer
  // tokens gives a negative delta: 100 against 150 gives -50.
  c.token_delta = std::int64_t{c.target.tokens} - std::int64_t{c.baseline.tokens};
  for (std::size_t i = 0; i < kComparedMetricCount; ++i) {
    c.changes[i] = {kComparedMetrics[i], c.target.values[i] - c.baseline.values[i]};
  }
  // Runs after the loop because it reads the finished changes; the regressions keep the order of
  // kComparedMetrics.
  c.regressions = collect_regressions(c.changes, threshold);
  return c;
}

void print_comparison_text(Console& console, const Comparison& c, double threshold) {
  console.out_line("KESTRELFIN COMPARISON REPORT");
  console.out_line(kCompareRule);
  console.out_line(compared_side_line("Baseline: ", c.baseline));
  console.out_line(compared_side_line("Target:   ", c.target));
  console.out_line(kCompareRule);
  // The word carries the direction, so only the magnitude is printed. A zero delta reads "up" here
  // but "down" on the token line.
  console.out_line(std::string("TAS delta:    ") + (c.tas_delta < 0 ? "down" : "up") + " " +
                   format_fixed(std::fabs(c.tas_delta), 1));
  console.out_line(std::string("Token delta:  ") + (c.token_delta <= 0 ? "down" : "up") + " " +
                   text::format_plain(static_cast<std::uint64_t>(std::llabs(c.token_delta))));
  console.out_line(kCompareRule);
  console.out_line("METRIC BREAKDOWN (target - baseline)");
  console.out_line(text::align_left("Metric", 6) + "  " + text::align_right("Baseline", 10) + "  " +
                   text::align_right("Target", 10) + "  " + text::align_right("Delta", 10));
  // 44 is the width of a row whose word is "down": 6 + 2 + 10 + 2 + 10 + 2 + 4 + 8.
  console.out_line(std::string(44, '-'));
  for (std::size_t i = 0; i < kComparedMetricCount; ++i) {
    print_metric_trend_row(console, kComparedMetrics[i], c.baseline.values[i], c.target.values[i],
                           c.changes[i].change);
  }
  console.out_line(kCompareRule);
  std::string result;
  if (c.tas_delta > 0) {
    result = "RESULT: Target is MORE efficient (+" + format_fixed(c.tas_delta, 1) + " TAS)";
  } else if (c.tas_delta < 0) {
    // No sign is added here because the negative delta brings its own minus, unlike the explicit
    // plus above.
    result = "RESULT: Target is LESS efficient (" + format_fixed(c.tas_delta, 1) + " TAS)";
  } else {
    result = "RESULT: No change in efficiency";
  }
  // The gate looks at the metrics, not the TAS: a better score can still
  // fail, so the verdict names what failed it.
  if (!c.regressions.empty()) {
    std::vector<std::string> names;
    for (const MetricChange& r : c.regressions) names.emplace_back(r.metric);
    result += ", but " + text::join(names, ", ") + " regressed: the gate fails";
  }
  console.out_line(result);
  if (!c.regressions.empty()) {
    console.out_line("");
    console.out_line("REGRESSIONS (> " + format_fixed(threshold, 0) + "% drop):");
    for (const MetricChange& r : c.regressions) {
      console.out_line("  [REGRESSION] " + std::string(r.metric) + ": " +
                       format_fixed(std::fabs(r.change * 100.0), 1) +
                       "% drop - investigate this metric");
    }
  }
}

namespace {

// The JSON report (keys in byte order when written).
JsonValue comparison_json(const Comparison& c) {
  JsonValue delta = JsonValue::object();
  // The metric keys share this object with "tas" and "tokens", which are set afterwards and would
  // overwrite a metric whose lower-case name was the same.
  for (const MetricChange& m : c.changes) delta[compared_metric_key(m.metric)] = m.change;
  delta["tas"] = c.tas_delta;
  delta["tokens"] = c.token_delta;
  JsonValue regressions = JsonValue::array();
  for (const MetricChange& r : c.regressions) regressions.push_back(regression_row_json(r));
  JsonValue out = JsonValue::object();
  out["baseline"] = compared_side_json(c.baseline);
  out["delta"] = std::move(delta);
  out["regression_detected"] = !c.regressions.empty();
  out["regressions"] = std::move(regressions);
  out["target"] = compared_side_json(c.target);
  return out;
}

}  // namespace

CommandOutcome run_compare(const CliCommand::Compare& command, Console& console) {
  const double threshold = command.regression_threshold;
  // Checked before the analysis, so a bad option fails without that work. A NaN threshold would
  // make each comparison in collect_regressions false and let the gate pass whatever the metrics
  // did.
  if (auto st = check_finite_option("--regression-threshold", threshold); !st) {
    return fail(std::move(st.error()));
  }
  auto analysed = analyse_trace_pair(command.baseline, command.target);
  if (!analysed) return fail(std::move(analysed.error()));

  const Comparison c = compare_reports(analysed->first.report, analysed->second.report, threshold);
  if (command.format == ReportFormat::Json) {
    print_json(console, write_json_value_pretty(comparison_json(c)));
  } else {
    print_comparison_text(console, c, threshold);
  }
  // The gate is decided after the report is printed, so a failing run still shows its full
  // comparison. Regressions end with code 1, which keeps them distinct from the errors returned
  // above.
  if (c.regressions.empty()) return std::nullopt;
  // The verdict goes to the error stream, which keeps the JSON report parseable on its own.
  console.err_line("FAIL: " + text::format_plain(c.regressions.size()) +
                   " metric(s) regressed by more than " + format_fixed(threshold, 0) + "%");
  // A returned code asks the process to end at once, so pending output is flushed first.
  console.flush();
  return 1;
}

}  // namespace kf::cli
