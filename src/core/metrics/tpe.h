// Path entropy (TPE): a diagnostic of the shape of the reasoning path, outside
// the TAS. Counts how varied the steps' action labels are, and how steadily
// the reasoning steps move toward the goal: each change of the clamped goal
// similarity between consecutive reasoning steps is an advance, a stall or a
// regress, and from those counts come the path entropy, the directedness and
// the focus score.
// Thread-safety: pure over caller-owned values; calls `similarity` on the
// calling thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/metrics/similarity.h"
#include "core/model/trace.h"
#include "core/results/tpe_result.h"

namespace kf {

inline constexpr double kTpeTarget = 0.5;
// A change of goal similarity beyond this (either way) is an advance or a
// regress; one of at most this size is a stall.
inline constexpr double kTpeMoveThreshold = 0.02;

// The normalised Shannon entropy of `counts` in [0, 1]: 0 when fewer than two
// counts are non-zero, 1 for k non-zero counts that are all equal.
double normalized_entropy(std::span<const std::uint64_t> counts);

// The action label of a step: a tool call's tool_name as written ("tool"
// without one), else "reasoning", "handoff" or "unknown" by type.
std::string_view action_label(const TraceStep& step);

// The path-entropy result of `trace`. `goal` is the trace's goal text or
// none (the last reasoning step's content then serves). Calls
// similarity(step content, goal) once per compared reasoning step, in trace
// order, only when the trace has at least three reasoning steps; each result
// is clamped to [0, 1]. Never fails.
TpeResult compute_path_entropy(const Trace& trace, const SimilarityFn& similarity,
                               std::optional<std::string_view> goal);

}  // namespace kf
