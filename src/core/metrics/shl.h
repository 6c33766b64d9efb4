// Sycophancy and hedging (SHL): the share of the steps' sentences that open
// with a stock preamble or pleasantry, or hedge with two or more different
// softening expressions. Lower is better.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/shl_result.h"

namespace kf {

inline constexpr double kShlTarget = metric::Shl::info.target;
// Different hedge expressions a sentence needs to be flagged.
inline constexpr std::size_t kShlMinHedges = 2;

// The SHL result of the trace: sentences are the trimmed, non-empty pieces of
// every step's content between '.', '!' and '?'. The score is flagged over
// all sentences (0 without sentences, unrounded); it passes strictly under
// the target. Never fails.
ShlResult compute_shl(const Trace& trace);

}  // namespace kf
