// The compare command: audits a baseline and a target trace of one agent
// with the built-in settings and reports how the target differs (TAS, token
// total and eight metrics on scales where higher is better), with a
// regression gate for CI: exit code 1 when a metric's normalised value fell
// by more than --regression-threshold percentage points.
// Thread-safety: runs on the command's thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/json/json_value.h"
#include "core/model/report.h"
#include "store/history.h"

namespace kf::cli {

// The compared metrics in table order; their values are positions 1 to 8 of
// metric_vector.
inline constexpr std::size_t kComparedMetricCount = kMetricVectorSize - 1;
inline constexpr std::array<std::string_view, kComparedMetricCount> kComparedMetrics = {
    "SRR", "LDI", "TCA", "TUR", "CCE", "RDA", "ISR", "DBO"};

// One metric's change, target minus baseline.
struct MetricChange {
  std::string_view metric;
  double change = 0.0;
  friend bool operator==(const MetricChange&, const MetricChange&) = default;
};

// Prints "{name:<6}  {before:>10.3}  {after:>10.3}  {word}{delta:>+8.3}":
// the word is "up" above 0.01, "down" below -0.01, else "=" (NaN included).
void print_metric_trend_row(Console& console, std::string_view name, double before, double after,
                            double delta);

// The changes that regressed (change x 100 strictly below -threshold), in
// input order; a NaN change never does.
std::vector<MetricChange> collect_regressions(std::span<const MetricChange> changes,
                                              double threshold);

// {"delta": change (null when not finite), "metric": name}.
JsonValue regression_row_json(const MetricChange& row);

// What compare reports of one side.
struct ComparedSide {
  std::string trace_id;
  double tas = 0.0;
  Grade grade = Grade::Poor;
  std::uint32_t tokens = 0;
  std::array<double, kComparedMetricCount> values{};
};

struct Comparison {
  ComparedSide baseline;
  ComparedSide target;
  double tas_delta = 0.0;
  std::int64_t token_delta = 0;
  std::array<MetricChange, kComparedMetricCount> changes{};
  std::vector<MetricChange> regressions;
};

// The comparison of two reports at `threshold` percent.
Comparison compare_reports(const TraceReport& baseline, const TraceReport& target,
                           double threshold);

// The text report, regressions included.
void print_comparison_text(Console& console, const Comparison& comparison, double threshold);

// The whole command: refuses a non-finite threshold before reading anything,
// reads and parses both files, analyses them, prints the report and returns
// exit code 1 after the "FAIL: ..." line when a metric regressed.
CommandOutcome run_compare(const CliCommand::Compare& command, Console& console);

}  // namespace kf::cli
