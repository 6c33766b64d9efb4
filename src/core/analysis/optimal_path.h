// The optimal-path diff and the savings estimate. After the metrics have
// flagged a trace's steps, the diff says for every step what a leaner run
// would have done with it (keep, delete, or trim to a suggested count) and
// why; the estimate projects what following the diff saves per run, per
// month and in latency.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/model/diff.h"
#include "core/model/savings.h"
#include "core/model/trace.h"

namespace kf {

// Runs per month assumed by every estimate.
inline constexpr std::uint32_t ASSUMED_MONTHLY_RUNS = 50000;
// Latency per token, in seconds.
inline constexpr double SECONDS_PER_TOKEN = 0.00067;

// One line of the diff for `step`: the first of these that applies decides
// it: a successful state-changing call flagged REDUNDANT or LOOP is kept;
// REDUNDANT, LOOP, LOOP_START, MISFIRE, OVER_DEPTH, CONTEXT_BLOAT and
// REFORMULATION, in this order, delete, keep or trim it; otherwise it is
// kept. The justification quotes the step's first flag detail.
DiffLine diff_line_for_step(const TraceStep& step);

// One line per step, in step order. Reads the steps only.
std::vector<DiffLine> build_optimal_path_diff(const Trace& trace);

// What following `diff` saves of `total_tokens` (the analysis total) at
// `cost_per_million_tokens` USD per million: tokens (never below 0), share
// (one decimal), money per run (four decimals) and per month at the assumed
// 50000 runs (two decimals), latency (one decimal). Never fails.
SavingsEstimate estimate_savings(std::span<const DiffLine> diff, std::uint32_t total_tokens,
                                 double cost_per_million_tokens);

}  // namespace kf
