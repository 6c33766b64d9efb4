// Cross-step drift (CSD): how well neighbouring action steps hang together.
// Each pair of consecutive action steps is compared by the similarity
// function on their prose texts; pairs under the drift threshold are listed
// and the mean similarity is the score.
// Thread-safety: pure over caller-owned values; calls `similarity` on the
// calling thread only.
#pragma once

#include "core/metrics/similarity.h"
#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/csd_result.h"

namespace kf {

inline constexpr double kCsdTarget = metric::Csd::info.target;
// An unrounded clamped similarity under this marks a pair high_drift.
inline constexpr double kCsdHighDrift = 0.3;

// The CSD result of `trace`. Calls similarity(earlier prose, later prose) once
// per neighbouring pair of action steps, in trace order, and clamps each
// result to [0, 1]. Fewer than two action steps give score 1 and a pass.
// Never fails.
CsdResult compute_csd(const Trace& trace, const SimilarityFn& similarity);

}  // namespace kf
