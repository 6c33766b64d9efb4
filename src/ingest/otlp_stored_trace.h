// The stored form of a received OTLP trace: the text of each redacted span
// part with its marks, as the receiver writes it and the store keeps it,
// and the local-redacted trace that a trace id's parts give, which the
// receiver stores for a request's own spans and the store makes again from
// all the parts it holds of a trace whose spans came in several requests.
// The parts are redacted by the receiver (pipeline/redaction.h); here only
// the unknown agent's name and the trace's metadata are: the metadata
// becomes a digest of the assembled metadata, the payload's digest and the
// normalisation record.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"
#include "ingest/otlp_span_part.h"
#include "platform/error.h"

namespace kf {

// The stored text of one span of an OTLP trace, as the receiver wrote it,
// with marks of what the span can do to the trace it is assembled into
// (ingest/otlp_trace_assembly.h): `plain`, it can neither make the trace
// degraded nor add an issue to it; `keeps_step`, it gives a step that
// stays; `agent_wrapper`, it is not plain but counts for nothing once a span
// whose parent it is gives a step; `step_parent`, the parent span id of a
// span that gives a step (empty otherwise). Texts read back from the store
// carry no marks.
struct SpanPartText {
  std::string span_id;
  std::string data;
  bool plain = false;
  bool keeps_step = false;
  bool agent_wrapper = false;
  std::string step_parent{};
  // The span has no parent: a root, which an exporter sends once the spans
  // under it have ended.
  bool root = false;
  // Where the member naming the span's resource agent ("resource_agent_name",
  // its leading comma included) stands in `data`, and how long it is; 0
  // bytes when the part names none. A receipt writes a name that every part
  // of a trace shares once for the trace.
  std::uint32_t resource_name_at = 0;
  std::uint32_t resource_name_bytes = 0;

  friend bool operator==(const SpanPartText&, const SpanPartText&) = default;
};

// How the resource agent name's member begins in a part's text.
inline constexpr std::string_view kResourceNameMember = ",\"resource_agent_name\":";

// The stored text of a (redacted) part, with its marks.
SpanPartText span_part_text(const SpanPart& part);

// "[redacted-id sha256={digest}]".
std::string redact_otlp_id(std::string_view id);

// The metadata of `trace` replaced by its local-redacted form:
// source_metadata_sha256 and source_metadata_bytes (of the metadata as
// compact sorted JSON), privacy "local-redacted", source_payload_sha256
// `payload_sha256`, and the "otlp" member when there was one.
void redact_otlp_metadata(Trace& trace, std::string_view payload_sha256);

// The stored trace of one trace id's redacted parts in any order (the
// assembly of trace_of_parts, its agent "unknown" redacted when no resource
// names one), with `payload_sha256` as its source payload.
Trace stored_otlp_trace(std::string trace_id, std::vector<SpanPart> parts,
                        std::string_view payload_sha256);

// The same of the stored texts of one trace id's parts (one per span id, in
// arrival order). Fails when a text does not read as a part.
Result<Trace> assemble_stored_otlp_trace(const std::string& trace_id,
                                         std::vector<SpanPartText> parts,
                                         const std::string& payload_sha256);

}  // namespace kf
