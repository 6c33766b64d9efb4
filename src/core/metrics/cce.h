// Context carry-over (CCE): how much of each step's context is text the run
// has already seen. Every step after the first is cut into word 4-grams;
// a step with more than 40 % of them seen earlier in the run (4-grams that
// span step boundaries included) is bloated, and that share of its tokens
// counts as duplicated. Words are split at Unicode white space and compared
// byte for byte.
// Thread-safety: pure functions, except annotate_cce_flags, which changes the
// caller's steps.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/cce_result.h"

namespace kf {

inline constexpr std::size_t kCceGramWords = 4;
inline constexpr std::size_t kCceTailWords = kCceGramWords - 1;
// A step is bloated when its repeated share is strictly above this.
inline constexpr double kCceBloatBound = 0.4;
inline constexpr double kCceTarget = metric::Cce::info.target;

// Per step, a copy of its input_context when present (even when empty), else
// of its content.
std::vector<std::string> cce_step_texts(std::span<const TraceStep> steps);

// Every run of four consecutive words joined by one space, in order; none
// for fewer than four words.
std::vector<std::string> word_4grams(std::span<const std::string> words);
std::vector<std::string> word_4grams(std::span<const std::string_view> words);

// Owned copies of a run of words.
std::vector<std::string> clone_words(std::span<const std::string_view> words);

// The carry-over result: score 1 − duplicated ÷ total step tokens (clamped to
// [0, 1], three decimals; 1 for a zero total), the bloated steps in trace
// order, pass when the unrounded score is at least 0.6. Linear in the number
// of words (one hash probe per gram). Never fails.
CceResult compute_cce(const Trace& trace);

// Appends CONTEXT_BLOAT with "{pct}% duplicated input context" to the first
// step bearing each bloated step's id; ids without a step are skipped.
void annotate_cce_flags(std::span<TraceStep> steps, const CceResult& result);

}  // namespace kf
