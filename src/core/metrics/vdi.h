// Verbosity density (VDI): the share of words in the steps' contents that are
// not filler (preamble phrases, filler adverbs, articles), step by step and
// over the trace, with the steps of low byte entropy and the most frequent
// offending words and phrases. The shared word lists and trim_to_letters are
// in word_lists.h.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include "core/metrics/word_lists.h"
#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/vdi_result.h"

namespace kf {

inline constexpr double kVdiTarget = metric::Vdi::info.target;
inline constexpr double kVdiLowDensity = 0.5;
inline constexpr double kVdiLowEntropyBits = 3.8;
inline constexpr std::size_t kVdiTopOffenders = 5;

// The VDI result of the trace: one step result per step, the trace density
// (W - F) / W over all words (1 without words, unrounded) and at most five
// offenders, most frequent first, ties by text. Never fails.
VdiResult compute_vdi(const Trace& trace);

}  // namespace kf
