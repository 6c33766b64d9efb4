#include "ingest/otlp_stored_trace.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "ingest/otlp_trace_assembly.h"

namespace kf {
namespace {

constexpr std::string_view kOtlpMetadataKey = "otlp";
constexpr std::string_view kUnknownOtlpAgent = "unknown";

}  // namespace

SpanPartText span_part_text(const SpanPart& part) {
  SpanPartText text{part.span_id,
                    {},
                    span_part_is_plain(part),
                    span_part_keeps_step(part),
                    span_part_is_agent_wrapper(part),
                    part.step && part.parent_span_id ? *part.parent_span_id : std::string(),
                    !part.parent_span_id};
  part.write_json(text.data);
  if (part.resource_agent_name) {
    // The members before it are the span id, the parent and the times, whose
    // strings hold no unescaped quote, so the first match is the member.
    const std::size_t at = text.data.find(kResourceNameMember);
    if (at != std::string::npos && text.data.size() <= UINT32_MAX) {
      text.resource_name_at = static_cast<std::uint32_t>(at);
      text.resource_name_bytes = static_cast<std::uint32_t>(
          kResourceNameMember.size() + json::escaped_scalar_count(*part.resource_agent_name));
    }
  }
  return text;
}

std::string redact_otlp_id(std::string_view id) {
  return "[redacted-id sha256=" + sha256_hex(id) + "]";
}

void redact_otlp_metadata(Trace& trace, std::string_view payload_sha256) {
  // The received metadata is digested first, as it is written (the record's
  // text is not held whole), then its normalisation record is kept as it
  // was, packed or not.
  Sha256Stream digest;
  std::uint64_t source_bytes = 0;
  const json::TextSink sink = [&](std::string_view text) {
    digest.update(text);
    source_bytes += text.size();
  };
  std::string piece;
  trace.metadata.write(json::Out{piece, false, 0, &sink});
  sink(piece);
  std::shared_ptr<const PackedJson> packed_otlp = trace.metadata.packed_shared(kOtlpMetadataKey);
  std::optional<JsonValue> plain_otlp;
  if (!packed_otlp) {
    if (auto it = trace.metadata.find(kOtlpMetadataKey); it != trace.metadata.end()) {
      plain_otlp = std::move(it->second);
    }
  }

  TraceMetadata fresh;
  fresh["source_metadata_sha256"] = digest.hex_digest();
  fresh["source_metadata_bytes"] = source_bytes;
  fresh["privacy"] = "local-redacted";
  fresh["source_payload_sha256"] = std::string(payload_sha256);
  if (packed_otlp) {
    fresh.put_packed(std::string(kOtlpMetadataKey), std::move(packed_otlp));
  } else if (plain_otlp) {
    fresh[std::string(kOtlpMetadataKey)] = std::move(*plain_otlp);
  }
  trace.metadata = std::move(fresh);
}

Trace stored_otlp_trace(std::string trace_id, std::vector<SpanPart> parts,
                        std::string_view payload_sha256) {
  Trace trace =
      trace_of_parts(std::move(trace_id), std::move(parts), redact_otlp_id(kUnknownOtlpAgent));
  redact_otlp_metadata(trace, payload_sha256);
  return trace;
}

Result<Trace> assemble_stored_otlp_trace(const std::string& trace_id,
                                         std::vector<SpanPartText> parts,
                                         const std::string& payload_sha256) {
  std::vector<SpanPart> decoded;
  decoded.reserve(parts.size());
  for (SpanPartText& text : parts) {
    // Read in place, each text let go once read: a part is large to move.
    json::Reader reader(text.data);
    Status read = SpanPart::read_json_into(reader, decoded.emplace_back());
    if (read) read = reader.end_of_text();
    if (!read) {
      return fail(Error::with_cause(
          "stored span " + text.span_id + " of trace " + trace_id + " does not read",
          std::move(read.error())));
    }
    std::string().swap(text.data);
  }
  parts = {};
  return stored_otlp_trace(trace_id, std::move(decoded), payload_sha256);
}

}  // namespace kf
