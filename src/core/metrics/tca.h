// Tool-call accuracy (TCA): the percentage of tool_call steps that did not
// fail. Each failure becomes a ToolMisfire naming its retry (the next call of
// the same tool within three tool calls) and the tokens it cost.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/tca_result.h"

namespace kf {

inline constexpr double kTcaTarget = metric::Tca::info.target;
inline constexpr std::size_t kTcaRetryWindow = 3;

// The steps whose type is tool_call, in order; the pointers refer into `steps`.
std::vector<const TraceStep*> tool_call_steps(std::span<const TraceStep> steps);

// The TCA result of the trace (score 100 without tool calls). Never fails.
TcaResult compute_tca(const Trace& trace);

// Marks each misfire's failed step with MISFIRE and its retry with RETRY,
// with their detail texts.
void annotate_tca_flags(std::span<TraceStep> steps, const TcaResult& result);

}  // namespace kf
