/*
 * Walks the action steps once, scoring each one's prose against the next. Each score feeds a
 * per-pair result, a running sum and, when low, the drift list. The mean is taken after the loop,
 * where at least one pair is certain.
 */
#include "core/metrics/csd.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/metrics/step_text.h"
#include "core/text/format.h"

namespace kf {

CsdResult compute_csd(const Trace& trace, const SimilarityFn& similarity) {
  CsdResult result;
  result.target = kCsdTarget;
  const std::vector<const TraceStep*> actions = action_steps(trace.steps);
  if (actions.size() < 2) {
    result.score = 1.0;
    result.pass = true;
    return result;
  }

  // Only neighbours are compared, so only the two texts of a pair are held.
  std::string before = step_prose_text(*actions.front());
  std::string after;

  double sum = 0.0;
  result.step_results.reserve(actions.size() - 1);
  for (std::size_t k = 0; k + 1 < actions.size(); ++k) {
    after = step_prose_text(*actions[k + 1]);
    const double s = std::clamp(similarity(before, after), 0.0, 1.0);
    // The later text becomes the next pair's earlier one, so each step's prose is built once.
    std::swap(before, after);
    // Judged before rounding: 0.2996 is reported as 0.3 yet still counts as drift.
    const bool drift = s < kCsdHighDrift;
    result.step_results.push_back(CsdStepResult{
        .step_id_from = actions[k]->id,
        .step_id_to = actions[k + 1]->id,
        .similarity = text::round_half_away(s, 3),
        .high_drift = drift,
    });
    if (drift) result.high_drift_pairs.emplace_back(actions[k]->id, actions[k + 1]->id);
    sum += s;
  }

  result.score = text::round_half_away(sum / static_cast<double>(result.step_results.size()), 3);
  result.pass = result.score >= kCsdTarget;
  return result;
}

}  // namespace kf
