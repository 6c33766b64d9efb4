// The local-redacted forms of the run artifacts: texts and keys replaced by
// their SHA-256 digest and character count, "[redacted sha256={} chars={}]"
// and "[redacted-key sha256={} chars={}]" (the string form is the one the
// OTLP receiver's redaction writes), so that a stored artifact proves
// what it held without showing it. Each function changes a JSON value in
// place; objects stay ordered by their (new) keys.
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "core/json/json_value.h"

namespace kf::hosts {

// Every string value and every object key at every depth.
void redact_json_strings(JsonValue& value);

// The content-bearing members of a trace value: its whole "metadata" and
// each step's "content", "tool_name", "tool_params", "tool_error",
// "agent_id", "input_context", "output" and "flag_details". Identifiers,
// counts, types and flags stay readable.
void redact_trace_json(JsonValue& value);

// The values of the sensitive members ("patch", "target", "content",
// "literal" ...) anywhere in a report or findings value; every other string
// stays readable.
void redact_sensitive_fields(JsonValue& value);

}  // namespace kf::hosts
