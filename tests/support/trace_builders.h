// Builders of small traces for the metric and analysis tests, and the word
// Jaccard measure that stands in for the similarity service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"

namespace kf::test {

// A trace of exactly `steps` (ids as given); `task`, when given, becomes the
// metadata's "task". Every other field keeps its default.
Trace trace_of(std::vector<TraceStep> steps, std::optional<std::string> task = std::nullopt);

// A trace of `steps` with their ids renumbered first_id, first_id + 1, ...
Trace trace_of_numbered(std::vector<TraceStep> steps, std::uint32_t first_id = 0);

// One step of type `type` per text of `contents`, in order, content the text
// and ids numbered from `first_id`.
Trace trace_of_texts(const std::vector<std::string>& contents, std::uint32_t first_id = 0,
                     StepType type = StepType::Unknown);

// The Jaccard index of the white-space separated word sets of `a` and `b`;
// two texts without words are equal (1).
double word_jaccard(std::string_view a, std::string_view b);

}  // namespace kf::test
