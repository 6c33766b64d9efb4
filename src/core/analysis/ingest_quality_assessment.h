// Ingest quality assessment: how much of an input trace really arrived (steps
// without token counts, steps with placeholder content), the coverages that
// follow, a degraded verdict when either share passes one half, and warnings.
// Reads only the trace; runs after parsing, apart from the analysis.
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "core/model/ingest_quality.h"
#include "core/model/trace.h"

namespace kf {

// Whether a step's content carries nothing to measure: blank after trimming
// white space, exactly the step's tool_name, or fewer than three words.
bool is_placeholder_step(const TraceStep& step);

// The assessment of `trace` under the format label `format`. Never fails.
IngestQuality assess_ingest_quality(std::string_view format, const Trace& trace);

// The same with the trace's framework as the format label.
IngestQuality assess_trace_ingest_quality(const Trace& trace);

}  // namespace kf
