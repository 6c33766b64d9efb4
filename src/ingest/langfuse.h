// Reader of Langfuse exports (a UI download of one trace with its
// observations, several traces, a list of observations or a single one, or a
// list response of the public API holding traces or observations under
// "data") into one Trace of what the run did, ordered by time text. Steps
// come from the observation tree (parentObservationId): a GENERATION is a
// model call unless a GENERATION is below it (then it is a roll-up of them);
// a TOOL or RETRIEVER is a tool call, and so is a childless SPAN whose
// metadata records one; every other observation is framework structure. A
// roll-up's usage is not counted, nor that of structure over observations
// that carry usage. A call recorded as several event observations
// ("{name}.start-N", ".success-N", ".finish-N") is one step. The agent is
// the trace's name where the export has a trace object. Members of an
// unexpected kind are passed over.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "platform/error.h"

namespace kf {

// The trace of the export `input`. Fails with "Invalid JSON in Langfuse
// export" (caused by the JSON reader's error), with "Langfuse export
// contains no observations" (nothing of an export's shape: not a Langfuse
// file), or with "Langfuse export has no model or tool calls: " and what the
// observations were.
Result<Trace> parse_langfuse_export(std::string_view input);

}  // namespace kf

namespace kf::ingest {

// The first of `keys` in `usage` that holds a count: a non-negative integer,
// or a text of an optional "+" and digits, within 64 bits.
std::optional<std::uint64_t> read_usage_count(const JsonValue& usage,
                                              const std::array<std::string_view, 4>& keys);

}  // namespace kf::ingest
