#include "core/model/weights.h"

#include <fmt/format.h>

#include <cmath>

#include "core/text/format.h"

namespace kf {

KF_JSON_RECORD_DEFINE(Weights)

namespace {

// The key and weight of each metric, in metric order (the order of
// validation and of the TAS's weighted sums).
std::array<std::pair<std::string_view, double>, kMetricCount> weights_in_metric_order(
    const Weights& w) {
  std::array<std::pair<std::string_view, double>, kMetricCount> out;
  std::size_t i = 0;
  for_each_metric([&](auto m) { out[i++] = {m.info.key, metric_field(w, m)}; });
  return out;
}

}  // namespace

Status Weights::validate() const {
  const auto ordered = weights_in_metric_order(*this);
  for (const auto& [key, value] : ordered) {
    // -0.0 < 0 is false, so a negative zero passes.
    if (!std::isfinite(value) || value < 0.0) {
      return fail(fmt::format("weight '{}' must be a finite value >= 0, got {}", key,
                              text::format_plain(value)));
    }
  }
  double sum = 0.0;
  for (const auto& [key, value] : ordered) sum += value;
  if (sum <= 0.0) return fail("weights sum to zero: at least one metric weight must be positive");
  // Finite weights can still overflow when added.
  if (!std::isfinite(sum)) {
    return fail("weights sum is not finite: the metric weights must have a finite sum");
  }
  return {};
}

}  // namespace kf
