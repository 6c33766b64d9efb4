// The second stage of an OTLP trace's conversion: the parts of a whole
// trace (ingest/otlp_span_part.h) assembled, ordered by start time, then end
// time, then their order; wrapper spans rolled up into the calls below them
// (an agent span over any GenAI span, a model call over another model call,
// or beside it as another instrumentation scope's span of the same call), so
// their usage is not counted twice; the steps numbered and the
// normalisation record built, with an entry for every span under the
// metadata key "otlp". Assembly cannot fail.
// Thread-safety: pure functions over borrowed spans and parts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"
#include "ingest/otlp_span_part.h"

namespace kf {

// The trace of `parts` (in step order) with the given id and agent name; the
// steps are moved out of the parts. `filtered_from_mixed_export` marks input
// from which spans of other trace ids were dropped: the record then starts
// with that issue and the trace carries the "warning" metadata.
Trace assemble_trace(std::vector<SpanPart> parts, std::string trace_id, std::string agent_name,
                     bool filtered_from_mixed_export);

// What a part can do to the normalisation record of any trace it is
// assembled into, whatever the other parts are: `plain` when it gives no
// step, or a step with clean usage, its own content and no issue, so that
// it can neither clear the enforcement flag nor add a global issue;
// `keeps_step` when it gives a step that no roll-up takes away (neither an
// agent span nor a model call), so that the trace has a step; an agent
// wrapper is an agent span whose step is not plain, which counts for
// nothing once rolled up, as it is when a span whose parent it is gives a
// step. A trace whose parts are all plain or rolled-up agent wrappers, one
// of them keeping its step, is eligible for enforcement and has no global
// issue.
bool span_part_is_plain(const SpanPart& part);
bool span_part_keeps_step(const SpanPart& part);
bool span_part_is_agent_wrapper(const SpanPart& part);

// The trace of one trace id's parts in any order: sorted, named after the
// first part in that order whose resource names an agent (else
// `unknown_agent`), then assembled.
Trace trace_of_parts(std::string trace_id, std::vector<SpanPart> parts,
                     std::string_view unknown_agent = "unknown");

// The trace of `spans` (in step order) with the given id and agent name.
// `filtered_from_mixed_export` marks input from which spans of other trace
// ids were dropped: the record then starts with that issue and the trace
// carries the "warning" metadata.
Trace convert_spans_to_trace(std::span<const TaggedSpan* const> spans, std::string trace_id,
                             std::string agent_name, bool filtered_from_mixed_export);

}  // namespace kf
