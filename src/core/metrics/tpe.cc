/*
 * Reduces a trace to two entropies and a focus score. One loop over the steps feeds both halves:
 * label counts for the action entropy, and the reasoning steps whose similarity to the goal is
 * then compared pair by pair. The resulting moves go through the same normalized_entropy as the
 * labels. Labels and path entries are views and pointers into the trace, so it must stay unchanged
 * during the call.
 */
#include "core/metrics/tpe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/text/format.h"

namespace kf {

double normalized_entropy(std::span<const std::uint64_t> counts) {
  double total = 0.0;
  std::size_t kinds = 0;
  for (std::uint64_t c : counts) {
    total += static_cast<double>(c);
    if (c != 0) ++kinds;
  }
  // With a single kind the divisor below would be log2(1) = 0.
  if (total == 0.0 || kinds < 2) return 0.0;
  double h = 0.0;
  for (std::uint64_t c : counts) {
    // A zero count would give 0 * log2(0), which is NaN.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / total;
    h -= p * std::log2(p);
  }
  // Dividing by the entropy of equally frequent kinds scales the result: {3, 1} gives 0.811 / 1,
  // {2, 1, 1} gives 1.5 / 1.585 = 0.946. The clamp absorbs floating-point error.
  return std::clamp(h / std::log2(static_cast<double>(kinds)), 0.0, 1.0);
}

std::string_view action_label(const TraceStep& step) {
  switch (step.step_type) {
    case StepType::ToolCall:
      // Labels are counted by text, so a tool named "reasoning" shares its count with the
      // reasoning steps.
      return step.tool_name ? std::string_view(*step.tool_name) : std::string_view("tool");
    case StepType::Reasoning:
      return "reasoning";
    case StepType::Handoff:
      return "handoff";
    case StepType::Unknown:
      break;
  }
  return "unknown";
}

TpeResult compute_path_entropy(const Trace& trace, const SimilarityFn& similarity,
                               std::optional<std::string_view> goal) {
  TpeResult result;
  result.target = kTpeTarget;

  // An ordered map, so the entropy sums in the same order on every run.
  std::map<std::string_view, std::uint64_t> label_counts;
  std::vector<const TraceStep*> path;
  for (const TraceStep& step : trace.steps) {
    ++label_counts[action_label(step)];
    if (step.step_type == StepType::Reasoning) path.push_back(&step);
  }
  std::vector<std::uint64_t> counts;
  counts.reserve(label_counts.size());
  for (const auto& [label, n] : label_counts) counts.push_back(n);
  const double action_entropy = normalized_entropy(counts);
  result.distinct_actions = label_counts.size();

  if (path.size() < 3) {
    // Too short to measure: the not-applicable result, entropy left unrounded.
    result.action_entropy = action_entropy;
    result.goal_origin = GoalOrigin::NotApplicable;
    result.focus_score = 1.0;
    result.high_drift = false;
    result.pass = true;
    return result;
  }

  std::string goal_text;
  if (goal) {
    goal_text = std::string(*goal);
    result.goal_origin = GoalOrigin::TaskGoal;
  } else {
    goal_text = path.back()->content;
    // The final step is the goal here and must not be compared with itself. At least two steps
    // remain, so there is at least one move and the division by their number is never by zero.
    path.pop_back();
    result.goal_origin = GoalOrigin::FinalStep;
  }

  std::uint64_t advances = 0, stalls = 0, regresses = 0;
  double previous = 0.0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const double s = std::clamp(similarity(path[i]->content, goal_text), 0.0, 1.0);
    if (i > 0) {
      const double d = s - previous;
      if (d > kTpeMoveThreshold)
        ++advances;
      else if (d < -kTpeMoveThreshold)
        ++regresses;
      else
        ++stalls;
    }
    // Updated after stalls too, so slow drift never adds up: 0.10, 0.11, 0.12 is two stalls.
    previous = s;
  }

  const std::array<std::uint64_t, 3> moves = {advances, stalls, regresses};
  const double p = normalized_entropy(moves);
  const double d = (static_cast<double>(advances) - static_cast<double>(regresses)) /
                   static_cast<double>(advances + stalls + regresses);
  // Maps directedness from [-1, 1] to [0, 1], then takes off up to 0.25 for an uneven path. Three
  // advances and one regress give d = 0.5, p = 0.811 and f = 0.75 - 0.203 = 0.547; stalls alone
  // give exactly 0.5.
  const double f = std::clamp(0.5 * (d + 1.0) - 0.25 * p, 0.0, 1.0);

  result.path_entropy = text::round_half_away(p, 3);
  result.directedness = text::round_half_away(d, 3);
  result.focus_score = text::round_half_away(f, 3);
  result.action_entropy = text::round_half_away(action_entropy, 3);
  result.advances = advances;
  result.stalls = stalls;
  result.regresses = regresses;
  // Both verdicts use the rounded score, so they are exact opposites and 0.4996 passes as 0.5.
  result.high_drift = result.focus_score < kTpeTarget;
  result.pass = result.focus_score >= kTpeTarget;
  return result;
}

}  // namespace kf
