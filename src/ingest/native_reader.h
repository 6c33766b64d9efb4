// Reader of the system's own trace JSON, with the checks the metrics and
// fixes depend on: a trace id, at least one step, step ids positive and
// unique. The trace comes back exactly as read.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/model/trace.h"
#include "platform/error.h"

namespace kf {

// The validated trace. Fails with "Failed to parse raw JSON trace" caused by
// the JSON reader's error, or with the first failed check: "trace_id is
// required", "trace must contain at least one step", "step id must be >= 1",
// "duplicate step id {id}: step ids must be unique (metrics and fixes resolve
// steps by id)", whichever comes first in that order and in step order.
Result<Trace> parse_native_trace(std::string_view content);

// The check of the step ids, in step order: the position of the first id
// that is 0 or repeats an earlier one, or ids.size() when every id is
// positive and unique.
std::size_t first_bad_step_id(std::span<const std::uint32_t> ids);

}  // namespace kf
