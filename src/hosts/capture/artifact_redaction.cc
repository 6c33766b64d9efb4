/*
 * Replaces run content inside JSON artifacts with digests, in place. redact_json_strings is the
 * full treatment of a subtree, and the other two functions decide where to apply it:
 * redact_trace_json at fixed places in a trace, redact_sensitive_fields by member name at any
 * depth. Numbers, booleans and nulls keep their values throughout.
 */
#include "hosts/capture/artifact_redaction.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/provenance/digest.h"
#include "core/text/unicode.h"
#include "pipeline/redaction.h"

namespace kf::hosts {
namespace {

// The digest covers the key's bytes while the count is of Unicode scalars, so a key of one
// two-byte character gives chars=1.
std::string redacted_key(std::string_view key) {
  return "[redacted-key sha256=" + sha256_hex(key) +
         " chars=" + std::to_string(text::count_scalars(key)) + "]";
}

// Report and findings members whose values may hold run content. "literal"
// is the grounding diagnostic's copy of tool-parameter and claim text.
constexpr std::array<std::string_view, 17> kSensitiveKeys = {
    "patch",       "error",        "target",        "output",        "content",    "message",
    "excerpt",     "agent_id",     "metadata",      "tool_name",     "tool_error", "description",
    "tool_params", "flag_details", "justification", "input_context", "literal"};

constexpr std::array<std::string_view, 8> kTraceStepContentKeys = {
    "content",  "tool_name",     "tool_params", "tool_error",
    "agent_id", "input_context", "output",      "flag_details"};

}  // namespace

void redact_json_strings(JsonValue& value) {
  if (value.is_string()) {
    value = redact_otlp_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (JsonValue& element : value) redact_json_strings(element);
  } else if (value.is_object()) {
    // Keys of a map cannot be changed in place, so the members move to a new object under their
    // redacted names, each one redacted before its move.
    JsonObject rebuilt;
    for (auto& [key, member] : value.get_ref<JsonObject&>()) {
      redact_json_strings(member);
      rebuilt.emplace(redacted_key(key), std::move(member));
    }
    value = std::move(rebuilt);
  }
}

void redact_trace_json(JsonValue& value) {
  if (!value.is_object()) return;
  JsonObject& trace = value.get_ref<JsonObject&>();
  if (auto metadata = trace.find("metadata"); metadata != trace.end()) {
    redact_json_strings(metadata->second);
  }
  // A trace without an array of steps is left as it is from here on, with its metadata already
  // redacted.
  auto steps = trace.find("steps");
  if (steps == trace.end() || !steps->second.is_array()) return;
  for (JsonValue& step : steps->second) {
    if (!step.is_object()) continue;
    JsonObject& members = step.get_ref<JsonObject&>();
    for (const std::string_view key : kTraceStepContentKeys) {
      if (auto found = members.find(std::string(key)); found != members.end()) {
        redact_json_strings(found->second);
      }
    }
  }
}

void redact_sensitive_fields(JsonValue& value) {
  if (value.is_array()) {
    for (JsonValue& element : value) redact_sensitive_fields(element);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.get_ref<JsonObject&>()) {
      // A match redacts the whole subtree, nested keys included, but leaves the matched name
      // readable. Names must match exactly; under any other name the search goes deeper.
      if (std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), key) != kSensitiveKeys.end()) {
        redact_json_strings(member);
      } else {
        redact_sensitive_fields(member);
      }
    }
  }
}

}  // namespace kf::hosts
