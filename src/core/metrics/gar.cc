/*
 * Settles on a goal text first, then scores the action steps against it in one pass that gathers
 * step results and two running sums. The weighted mean and the list of low steps are derived from
 * these afterwards. Runs with nothing to compare return early with a pass.
 */
#include "core/metrics/gar.h"

#include <algorithm>
#include <string>

#include "core/metrics/step_text.h"
#include "core/text/format.h"

namespace kf {

std::vector<std::uint32_t> low_advancement_ids(std::span<const GarStepResult> step_results) {
  std::vector<std::uint32_t> ids;
  for (const GarStepResult& r : step_results)
    if (r.low_advancement) ids.push_back(r.step_id);
  return ids;
}

GarResult compute_gar(const Trace& trace, const SimilarityFn& similarity,
                      std::optional<std::string_view> goal) {
  GarResult result;
  result.target = kGarTarget;
  const std::vector<const TraceStep*> actions = action_steps(trace.steps);

  // Without a goal, a single action would only be compared with itself; it is still reported as
  // the goal step.
  if ((goal && actions.empty()) || (!goal && actions.size() < 2)) {
    result.score = 1.0;
    result.pass = true;
    if (!goal && actions.size() == 1) result.goal_step_id = actions.front()->id;
    return result;
  }

  std::string goal_text;
  std::size_t compared = actions.size();
  if (goal) {
    goal_text = std::string(*goal);
  } else {
    goal_text = step_prose_text(*actions.back());
    result.goal_step_id = actions.back()->id;
    // The last action supplies the goal, so scoring it too would add a self-comparison to the
    // mean.
    --compared;
  }

  double weighted_sum = 0.0;
  double weight_sum = 0.0;
  result.step_results.reserve(compared);
  for (std::size_t i = 0; i < compared; ++i) {
    const TraceStep& step = *actions[i];
    const double s = std::clamp(similarity(step_prose_text(step), goal_text), 0.0, 1.0);
    result.step_results.push_back(GarStepResult{
        .step_id = step.id,
        .goal_similarity = text::round_half_away(s, 3),
        .low_advancement = s < kGarLowAdvancement,
    });
    // A step with zero tokens still weighs 1, which keeps the divisor positive. Similarities 0.8
    // at 300 tokens and 0.2 at 0 tokens give 240.2 / 301, rounded to 0.798.
    const double w = static_cast<double>(std::max<std::uint32_t>(step.tokens, 1));
    weighted_sum += s * w;
    weight_sum += w;
  }

  const double mean = weight_sum > 0.0 ? std::clamp(weighted_sum / weight_sum, 0.0, 1.0) : 1.0;
  result.score = text::round_half_away(mean, 3);
  result.low_advancement_steps = low_advancement_ids(result.step_results);
  result.pass = result.score >= kGarTarget;
  return result;
}

}  // namespace kf
