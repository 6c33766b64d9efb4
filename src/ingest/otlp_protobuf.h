// The protobuf reader of the OTLP trace export: a binary
// ExportTraceServiceRequest is turned into the export records the JSON
// reader would read from the request's canonical OTLP JSON, so protobuf and
// JSON input give the same traces. The records are read straight from the
// wire bytes; a request with an encoding that road does not take, or whose
// attribute values nest very deeply, is decoded whole by the generated
// messages, written as canonical JSON and read by the batch reader.
// Thread-safety: pure function; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"
#include "ingest/otlp_reader.h"
#include "platform/error.h"

namespace kf {

// One trace per traceId of the request, in first-appearance order (empty for
// a request without spans). Fails with "Failed to decode OTLP protobuf
// ExportTraceServiceRequest" over the decoder's error (bad wire format,
// nesting beyond the decoder's recursion limit, invalid UTF-8 in a string
// field), or with the batch reader's error for the canonical JSON.
Result<std::vector<Trace>> parse_otlp_protobuf(std::string_view bytes);

// What parse_otlp_protobuf reads, before assembly (parse_otlp_json_parts of
// the request's canonical JSON).
Result<std::vector<SpanPartGroup>> parse_otlp_protobuf_parts(std::string_view bytes);

// The canonical OTLP JSON text of an encoded request, or the decode error
// above.
Result<std::string> otlp_protobuf_to_canonical_json(std::string_view bytes);

}  // namespace kf
