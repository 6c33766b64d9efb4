#include "core/analysis/tas.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kf {

Weights builtin_weights() {
  Weights w;
  for_each_metric([&](auto m) { metric_field(w, m) = m.info.builtin_weight; });
  return w;
}

std::string_view display(Grade grade) {
  switch (grade) {
    case Grade::Excellent:
      return "EXCELLENT";
    case Grade::Good:
      return "GOOD";
    case Grade::Fair:
      return "FAIR";
    case Grade::Poor:
      return "POOR";
  }
  return "POOR";
}

namespace {

// The grade of a (rounded) TAS: >= 90 Excellent, >= 70 Good, >= 50 Fair,
// else Poor (NaN is Poor).
Grade grade_for_score(double score) {
  if (score >= 90.0) return Grade::Excellent;
  if (score >= 70.0) return Grade::Good;
  if (score >= 50.0) return Grade::Fair;
  return Grade::Poor;
}

}  // namespace

TasScore compute_tas(MetricResults results, double task_value_score, std::uint32_t total_tokens,
                     const Weights& weights, double threshold,
                     std::optional<std::uint32_t> baseline_tokens) {
  TasScore out;
  // The weighted sums run in metric order.
  double weighted = 0.0;
  double weight_sum = 0.0;
  for_each_metric([&](auto m) {
    const double normalised = normalised_value(results, m);
    const double weight = metric_field(weights, m);
    weighted += weight * normalised;
    weight_sum += weight;
    out.metric_normalised.emplace(m.info.key, normalised);
  });
  const double mean = weighted / weight_sum;

  out.raw_tas = std::round(mean * 100.0 * 10.0) / 10.0;
  const double tv = std::clamp(task_value_score, 0.0, 1.0);
  out.task_value_score = tv;
  out.score = std::round((0.3 * tv + 0.7) * out.raw_tas * 10.0) / 10.0;
  out.grade = grade_for_score(out.score);
  out.passes_threshold = out.score >= threshold;

  // Token ratio against the baseline (the trace's own total without one); a
  // zero divisor counts as 1 and the ratio never drops below 0.001.
  const double base = std::max(1.0, static_cast<double>(baseline_tokens.value_or(total_tokens)));
  const double ratio = std::max(static_cast<double>(total_tokens) / base, 0.001);
  out.vae = std::min(1.0, std::round(mean * tv / ratio * 100.0) / 100.0);
  const double n_vdi = normalised_value<metric::Vdi>(results);
  out.avs = std::round(clamp_unit(0.25 * results.ccr.score + 0.3 * results.shl.score +
                                  0.45 * (1.0 - n_vdi)) *
                       1000.0) /
            1000.0;

  static_cast<MetricResults&>(out) = std::move(results);
  return out;
}

}  // namespace kf
