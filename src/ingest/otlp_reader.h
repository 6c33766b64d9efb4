// The two entries that turn an OTLP JSON span export into traces: the batch
// reader (one trace per trace id, for the OTLP receiver and the protobuf
// bridge) and the single-trace reader (the most common trace id, for
// parse_trace). Both order spans by start time before converting them.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"
#include "ingest/otlp_span_part.h"
#include "platform/error.h"

namespace kf {

// Both readers take one export document, or JSON Lines of export requests
// (a file exporter's output, one request a line): a text that does not read
// as one document, whose first non-empty line is an object with
// "resourceSpans" (or "resource_spans") and that has further non-empty
// lines, is one export holding the resource spans of every line in line
// order; a line that is not such a request fails with its line number. A
// JSON array whose first element is such a request is read the same way,
// element by element; an element that is not one fails with its number.

// One trace per distinct traceId, in order of first appearance; empty when
// the export holds no span. Fails with "Failed to parse OTEL JSON" over the
// JSON reader's error.
Result<std::vector<Trace>> parse_otlp_json(std::string_view text);

// The parts of one trace id's spans, in export order.
struct SpanPartGroup {
  std::string trace_id;
  std::vector<SpanPart> parts;
};

// What parse_otlp_json reads, before assembly: one group per distinct
// traceId, in order of first appearance; parse_otlp_json's trace of a group
// is trace_of_parts of it.
Result<std::vector<SpanPartGroup>> parse_otlp_json_parts(std::string_view text);

// Whether `text` is a JSON array whose first element is an OTLP export
// request object.
bool looks_like_otlp_request_array(std::string_view text);

// Whether `text` has a first non-empty line that is an OTLP export request
// object and further non-empty lines (lines are trimmed of white space).
bool looks_like_otlp_json_lines(std::string_view text);

// Numbers the trace ids of an export's spans in order of first appearance.
// Lookups go through an ordered map, so sender-chosen ids cannot flood it;
// consecutive spans mostly share their id, so the last one is tried first.
class TraceIdIndex {
 public:
  // The number of `id`: how many distinct ids appeared before it.
  std::size_t number_of(std::string_view id);
  std::size_t size() const { return ids_.size(); }
  const std::string& id(std::size_t number) const { return *ids_[number]; }

 private:
  std::map<std::string, std::size_t, std::less<>> numbers_;
  std::vector<const std::string*> ids_;  // the map's keys, by number
  std::size_t last_ = 0;
};

// The trace of one trace id's spans (in export order; sorted here into step
// order), with the agent name of the first span in that order whose resource
// names one, as parse_otlp_json makes each of its traces.
Trace trace_of_group(std::string trace_id, std::vector<TaggedSpan>& spans);

// The trace of the export's spans; when they carry several traceIds, of the
// most common one (ties: the one whose first span sorts earliest), marked as
// filtered. Fails with "Failed to parse OTEL JSON" over the JSON reader's
// error, "OTEL export contains no spans", or "OTEL export has no GenAI or LLM
// spans: ..." when the kept spans give no step (the batch reader, which the
// receiver uses, keeps such traces).
Result<Trace> parse_otel_trace(std::string_view text);

// The single-trace reader's trace with the line its callers print to
// standard error when spans of other trace ids were dropped: "WARNING: ",
// the trace's "warning" metadata text and " (kept {k} of {n} spans)".
struct OtelTraceRead {
  Trace trace;
  std::optional<std::string> warning;
};
Result<OtelTraceRead> read_otel_trace(std::string_view text);

// The start time of a span (unix_nano_key of its startTimeUnixNano).
std::optional<SpanStartKey> span_start_key(const Span& span);

// Sorts stably in step order (span_times_before).
void sort_tagged_spans(std::vector<TaggedSpan>& spans);

// The spans of `spans` whose traceId is `trace_id`, in list order.
std::vector<const TaggedSpan*> filter_spans_by_trace_id(const std::vector<TaggedSpan>& spans,
                                                        std::string_view trace_id);

}  // namespace kf
