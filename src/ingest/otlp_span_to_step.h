// Conversion of the spans of one OTLP trace into a Trace: GenAI spans (model
// calls and tool executions, by the GenAI conventions or, for spans without
// a "gen_ai." key, by the OpenInference span kinds LLM and TOOL) become steps
// with their texts, tool fields and token counts; an agent span whose run
// holds GenAI spans is rolled up into them (no step, its usage not counted
// twice). Every span, kept or not, gets an entry in the normalisation record
// stored under the metadata key "otlp". The conversion cannot fail.
// Thread-safety: pure functions over borrowed spans.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "ingest/otlp_attribute_map.h"
#include "ingest/otlp_records.h"
#include "ingest/otlp_usage.h"

namespace kf {

// A span of an export (in its records, which outlive the conversion) with
// the agent name its resource declares (none when the resource has no text
// "service.name"). The readers hold spans by pointer, so ordering and
// grouping them moves no span.
struct TaggedSpan {
  Span* span;
  std::optional<std::string> resource_agent_name;
};

// The trace of `spans` (in step order) with the given id and agent name.
// `filtered_from_mixed_export` marks input from which spans of other trace
// ids were dropped: the record then starts with that issue and the trace
// carries the "warning" metadata.
Trace convert_spans_to_trace(std::span<const TaggedSpan* const> spans, std::string trace_id,
                             std::string agent_name, bool filtered_from_mixed_export);

// The structured value of `first`, or of `second` when `first` is absent: a
// JSON string holding a complete JSON text is replaced by that value. None
// when neither is present, or when the value cannot become plain JSON (which
// adds "unsupported_structured_content").
std::optional<JsonValue> read_structured_attribute(const AttributeMap& attributes,
                                                   std::string_view first,
                                                   std::string_view second, IssueList& issues);

// The text a structured value adds to a step's texts: none for null, the
// trimmed text of a string that is not blank, else the compact JSON text.
std::optional<std::string> attribute_text(const JsonValue& value);

// The message text of one content attribute, or none (adding
// "unsupported_structured_content" or "unusable_structured_content").
std::optional<std::string> attribute_content_text(const AttributeValue& value, IssueList& issues);

// The texts joined with one space and trimmed; none when that is empty.
std::optional<std::string> join_trimmed_texts(const std::vector<std::string>& texts);

}  // namespace kf
