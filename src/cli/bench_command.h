// The bench command: audits a trace taken before applying fixes and one
// taken after, with the built-in settings, and measures the change in
// tokens, TAS, task quality and cost; with the fixes file it also sets the
// measured savings against the fixes' estimate. Ends with a verdict line.
// Thread-safety: runs on the command's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/json/json_value.h"
#include "core/model/report.h"
#include "core/model/trace.h"

namespace kf::cli {

// USD per million tokens of the benchmark's cost figures.
inline constexpr double kBenchUsdPerMillion = 3.0;
// The quality delta at or above which the after trace is not worse.
inline constexpr double kBenchNoninferiorMargin = -0.02;

// One side of the benchmark.
struct BenchSide {
  std::string trace_id;
  double tas = 0.0;
  std::uint32_t tokens = 0;
};

// What the benchmark measured.
struct BenchMeasures {
  BenchSide before;
  BenchSide after;
  // before - after: positive when tokens were saved.
  std::int64_t actual_saved = 0;
  double pct_saved = 0.0;
  double tas_delta = 0.0;
  double quality_delta = 0.0;
  bool pass_noninferior = true;
  double evidence_recall = 1.0;
  double cost_before = 0.0;
  double cost_after = 0.0;
  double cost_saved = 0.0;
  // Only with a fixes file; the accuracy only for an estimate above 0.
  std::optional<std::uint32_t> estimated_saved;
  std::optional<double> estimate_accuracy;
};

// The measures of the two analysed traces and their reports.
BenchMeasures measure_bench(const Trace& before_trace, const TraceReport& before,
                            const Trace& after_trace, const TraceReport& after);

// Sets the estimate (the saturating sum of the fixes' savings) and, when
// above 0, the accuracy.
void set_bench_estimate(BenchMeasures& m, std::uint32_t estimated_saved);

// MATCH, UNDER-ESTIMATED, OVER-ESTIMATED or REGRESSION for an accuracy in
// percent.
std::string_view accuracy_class(double accuracy);

// The text report with its verdict.
void print_bench_text(Console& console, const BenchMeasures& m);

// The JSON result (keys in byte order when written).
JsonValue bench_json(const BenchMeasures& m);

// The whole command.
CommandOutcome run_bench(const CliCommand::Bench& command, Console& console);

}  // namespace kf::cli
