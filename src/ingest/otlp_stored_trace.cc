#include "ingest/otlp_stored_trace.h"

#include <memory>
#include <optional>
#include <utility>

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
                    part.step && part.parent_span_id ? *part.parent_span_id : std::string()};
  part.write_json(text.data);
  return text;
}

std::string redact_otlp_id(std::string_view id) {
  return "[redacted-id sha256=" + sha256_hex(id) + "]";
}

void redact_otlp_metadata(Trace& trace, std::string_view payload_sha256) {
  // The received metadata is digested first, then its normalisation record
  // is kept as it was, packed or not.
  std::string source;
  trace.metadata.write(json::Out{source});
  std::shared_ptr<const PackedJson> packed_otlp = trace.metadata.packed_shared(kOtlpMetadataKey);
  std::optional<JsonValue> plain_otlp;
  if (!packed_otlp) {
    if (auto it = trace.metadata.find(kOtlpMetadataKey); it != trace.metadata.end()) {
      plain_otlp = std::move(it->second);
    }
  }

  TraceMetadata fresh;
  fresh["source_metadata_sha256"] = sha256_hex(source);
  fresh["source_metadata_bytes"] = static_cast<std::uint64_t>(source.size());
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
  for (const SpanPartText& text : parts) {
    auto part = SpanPart::from_json_text(text.data);
    if (!part) {
      return fail(Error::with_cause(
          "stored span " + text.span_id + " of trace " + trace_id + " does not read",
          std::move(part.error())));
    }
    decoded.push_back(std::move(*part));
  }
  parts = {};
  return stored_otlp_trace(trace_id, std::move(decoded), payload_sha256);
}

}  // namespace kf
