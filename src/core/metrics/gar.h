// Goal advancement (GAR): how closely the action steps stay on the run's goal.
// Each compared action step's prose text is scored against the goal text by
// the similarity function; the score is the token-weighted mean similarity.
// Without a goal text the last action step's prose stands in for the goal.
// Thread-safety: pure over caller-owned values; calls `similarity` on the
// calling thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/metrics/similarity.h"
#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/gar_result.h"

namespace kf {

inline constexpr double kGarTarget = metric::Gar::info.target;
// An unrounded clamped similarity under this marks a step low_advancement.
inline constexpr double kGarLowAdvancement = 0.2;

// The GAR result of `trace`. `goal` is the trace's goal text (task_goal_text)
// or none. Calls similarity(step prose, goal) once per compared action step,
// in trace order, and clamps each result to [0, 1]. Never fails.
GarResult compute_gar(const Trace& trace, const SimilarityFn& similarity,
                      std::optional<std::string_view> goal);

// The step_id of each step result with low_advancement, in order.
std::vector<std::uint32_t> low_advancement_ids(std::span<const GarStepResult> step_results);

}  // namespace kf
