// Observation share (OBS): the share of the run's tokens that went into
// observations, that is steps of type tool_call or steps that carry a
// tool_name. Uses its own step sums, not the trace's recorded total.
// Thread-safety: pure functions.
#pragma once

#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/obs_result.h"

namespace kf {

inline constexpr double kObsTarget = metric::Obs::info.target;

// Whether the step is an observation: a tool_call, or any step with a
// tool_name.
bool is_observation_step(const TraceStep& step);

// The observation result: observation tokens over all step tokens (both sums
// saturating at 4294967295), capped at 1, three decimals; 0 when there are
// no tokens. Pass when the unrounded share is at least 0.3.
ObsResult compute_obs(const Trace& trace);

}  // namespace kf
