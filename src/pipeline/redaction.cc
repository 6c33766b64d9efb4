/*
 * Replaces the texts and agent names of traces by digests. Whole traces and single span parts go
 * through the same step helper, so a step comes out alike on both routes. The whole-trace route
 * then rewrites the metadata from the payload digest its caller passes.
 */
#include "pipeline/redaction.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

// Either kind of optional text a step holds (std::optional or OptionalText).
template <class OptionalString>
void redact_optional_text(OptionalString& field) {
  if (field) *field = redact_otlp_text(*field);
}

JsonValue tool_params_digest(const JsonText& params) {
  // The size and the digest are both taken from this compact text.
  const std::string_view text = params.compact();
  JsonValue out = JsonValue::object();
  out["bytes"] = static_cast<std::uint64_t>(text.size());
  out["redacted_sha256"] = sha256_hex(text);
  return out;
}

void redact_optional_id(std::optional<std::string>& id) {
  if (id) *id = redact_otlp_id(*id);
}

}  // namespace

// The digest covers the bytes while the count is of Unicode scalars: a UTF-8 "é" hashes two bytes
// but gives chars=1. An empty text still gets a marker, with chars=0.
std::string redact_otlp_text(std::string_view text) {
  std::string out = "[redacted sha256=";
  out += sha256_hex(text);
  out += " chars=";
  out += std::to_string(text::count_scalars(text));
  out += ']';
  return out;
}

namespace {

// The texts and names of one step redacted as redact_otlp_trace does.
void redact_otlp_step(TraceStep& step) {
  step.content = redact_otlp_text(step.content);
  if (step.tool_params) step.tool_params = tool_params_digest(*step.tool_params);
  redact_optional_text(step.tool_error);
  redact_optional_text(step.input_context);
  redact_optional_text(step.output);
  if (step.agent_id) step.agent_id = redact_otlp_id(*step.agent_id);
  step.flag_details.clear();
}

}  // namespace

void redact_span_part(SpanPart& part) {
  if (part.step) redact_otlp_step(*part.step);
  redact_optional_id(part.resource_agent_name);
  redact_optional_id(part.agent_attribute);
}

Trace redact_otlp_trace(Trace trace, std::string_view payload_sha256) {
  trace.agent_name = redact_otlp_id(trace.agent_name);
  for (TraceStep& step : trace.steps) redact_otlp_step(step);
  redact_otlp_metadata(trace, payload_sha256);
  return trace;
}

std::vector<Trace> redact_otlp_batch(std::vector<Trace> traces, std::string_view payload_sha256) {
  // Moving the trace out and assigning the result back to its slot avoids copying the steps.
  for (Trace& t : traces) t = redact_otlp_trace(std::move(t), payload_sha256);
  return traces;
}

}  // namespace kf
