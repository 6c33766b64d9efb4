// The local-redacted form of traces that the OTLP receiver accepts: every
// received text (step content, input context, output, tool error, tool
// parameters) and every identifying name (the trace's and the steps' agent
// names) is replaced by its SHA-256 digest with a size, and the metadata by
// a small provenance record. What stays is the run's shape: step order and
// kinds, token counts, tool names, success flags and step flags. Equal texts
// give equal redactions, across traces and batches.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"
#include "ingest/otlp_span_part.h"
#include "ingest/otlp_stored_trace.h"

namespace kf {

// "[redacted sha256={digest} chars={Unicode scalar values}]".
std::string redact_otlp_text(std::string_view text);

// The redacted form of `trace`: trace_id, framework, token counts, tool
// names, success and step flags kept; texts and names redacted; tool
// parameters become {"bytes":N,"redacted_sha256":digest} of their compact
// sorted JSON; flag_details emptied; the metadata becomes
// source_metadata_sha256 and source_metadata_bytes (of the received metadata
// as compact sorted JSON), privacy "local-redacted", source_payload_sha256
// `payload_sha256`, and the received "otlp" member when there was one.
Trace redact_otlp_trace(Trace trace, std::string_view payload_sha256);

// The texts and names of one span's part redacted (its step's, its
// resource's agent name and its "gen_ai.agent.name"), so that the trace
// assembled from redacted parts, named "unknown" redacted when no resource
// names an agent, and given redact_otlp_metadata (ingest/otlp_stored_trace.h,
// with redact_otlp_id), is the redact_otlp_trace of
// the trace of the received parts: a redacted name compares equal exactly
// when the names do. The model name stays: the metadata digest covers it.
void redact_span_part(SpanPart& part);

// Each trace of `traces` redacted in place, order kept.
std::vector<Trace> redact_otlp_batch(std::vector<Trace> traces, std::string_view payload_sha256);

}  // namespace kf
