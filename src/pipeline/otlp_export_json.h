// The pieces of OTLP/HTTP JSON that the exports of an audited report to a
// collector share (the export command's and the service's): an attribute,
// a number that may not be finite, the request's envelope and the
// collector's traces URL.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json_value.h"

namespace kf {

// {"key": key, "value": {kind: value}}, `kind` naming the value's type
// ("stringValue", "intValue", "doubleValue", "boolValue").
JsonValue otlp_attribute(std::string_view key, std::string_view kind, JsonValue value);

// `x` when it is finite, else null.
JsonValue finite_or_null(double x);

// The export request of one resource with one scope's spans:
// {"resourceSpans": [{"resource": {"attributes": resource_attributes},
// "scopeSpans": [scope_spans]}]}.
JsonValue otlp_traces_request(JsonValue resource_attributes, JsonValue scope_spans);

// `endpoint` without its trailing slashes, plus "/v1/traces".
std::string otlp_traces_url(std::string_view endpoint);

}  // namespace kf
