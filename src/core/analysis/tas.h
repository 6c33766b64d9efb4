// TAS aggregation: maps the fourteen metric results onto normalised values in
// [0, 1] (1 is best), averages them under the run's Weights and turns the mean
// into the 0..100 TAS, scaled by the task value and graded. Also owns the
// built-in weights, the default pass threshold and the upper-case display
// text of a grade.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/model/metric_results.h"
#include "core/model/metric_table.h"
#include "core/model/tas_score.h"
#include "core/model/weights.h"
#include "platform/error.h"

namespace kf {

// The pass threshold of an analysis unless the caller sets its own.
inline constexpr double kDefaultTasThreshold = 70.0;

// The weights every analysis starts from (they sum to 0.82).
Weights builtin_weights();

// "EXCELLENT", "GOOD", "FAIR" or "POOR": the form printed by text reports and
// kept in per-agent rows (the JSON form stays "Excellent", ...).
std::string_view display(Grade grade);

// The normalised value of metric M in a score or in the results, with the
// normaliser of the metric table; the simulation and the history baselines
// use it so they see exactly the values of the TAS.
template <class M, class R>
double normalised_value(const R& results, M m = {}) {
  return M::info.normalise(metric_field(results, m).score);
}

// Aggregates the fourteen results into a TasScore (they are moved into it).
// `task_value_score` is clamped to 0..1; `total_tokens` and `baseline_tokens`
// (the trace's own total when absent) give the token ratio of vae; `score`
// passes when it is at least `threshold`. Assumes `weights` passed
// Weights::validate, so the weight sum is positive; never fails.
TasScore compute_tas(MetricResults results, double task_value_score, std::uint32_t total_tokens,
                     const Weights& weights, double threshold,
                     std::optional<std::uint32_t> baseline_tokens);

}  // namespace kf
