// Token utilisation (TUR): the share of a trace's tokens that went into
// useful steps, weighing each step's tokens by the flags it carries (those of
// the input and those the earlier flag passes appended). Reads no text.
// Thread-safety: a pure function over a caller-owned trace.
#pragma once

#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/tur_result.h"

namespace kf {

inline constexpr double kTurTarget = metric::Tur::info.reference;
// Target when the trace has more than one tool_call step, and of the
// zero-token result.
inline constexpr double kTurToolTarget = metric::Tur::info.target;

// The useful share of the trace's tokens. The total is the recorded
// total_tokens when not 0, else the saturated sum of the steps' tokens.
// Useful tokens per step: 0 with REDUNDANT, LOOP or MISFIRE; else 0.3 of them
// with OVER_DEPTH; else 0.5 with CONTEXT_BLOAT; else all (fractions truncated).
// A zero total gives score 1, target 0.35 and a pass. Never fails.
TurResult compute_tur(const Trace& trace);

}  // namespace kf
