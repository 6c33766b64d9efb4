// Reformulation detection: steps whose first sentence largely rewords the
// step's own input_context (word-pair Jaccard at least 0.7), which spends
// tokens on nothing new. Not a scored metric: the detections only become
// REFORMULATION flags.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/trace.h"

namespace kf {

inline constexpr double kReformulationJaccard = 0.7;

// One detection: the unrounded Jaccard ratio and the step id.
using Reformulation = std::pair<double, std::uint32_t>;
using WordBigram = std::pair<std::string, std::string>;
using WordBigramSet = std::set<WordBigram>;

// The words of a text cut to their letters (first through last alphabetic
// character), full Unicode lower-cased; words without letters are dropped.
std::vector<std::string> letter_words(std::string_view text);

// Adds each pair of consecutive words to `set`.
void insert_word_bigrams(const std::vector<std::string>& words, WordBigramSet& set);

// The distinct consecutive pairs of letter_words(text).
WordBigramSet word_bigram_set(std::string_view text);

// The detection of one step, or none: its first sentence (up to the first
// '.', '!' or '?', trimmed) against its non-empty input_context.
std::optional<Reformulation> reformulation_of_step(const TraceStep& step);

// The detections of all steps, in trace order.
std::vector<Reformulation> detect_reformulations(std::span<const TraceStep> steps);

// Marks each detected step that does not yet carry REFORMULATION, with the
// detail "reformulates input context (<ratio %>% bigram overlap)".
void apply_reformulation_flags(std::span<TraceStep> steps,
                               std::span<const Reformulation> detections);

}  // namespace kf
