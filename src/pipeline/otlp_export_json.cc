/*
 * Builds OTLP JSON from the inside out, moving each finished object into its parent.
 */
#include "pipeline/otlp_export_json.h"

#include <cmath>
#include <utility>

namespace kf {

JsonValue otlp_attribute(std::string_view key, std::string_view kind, JsonValue value) {
  JsonValue typed = JsonValue::object();
  // The kind becomes the key, and nothing here checks that the value fits it.
  typed[std::string(kind)] = std::move(value);
  JsonValue out = JsonValue::object();
  out["key"] = std::string(key);
  out["value"] = std::move(typed);
  return out;
}

// JSON has no NaN or infinity, so null keeps the field present.
JsonValue finite_or_null(double x) { return std::isfinite(x) ? JsonValue(x) : JsonValue(nullptr); }

JsonValue otlp_traces_request(JsonValue resource_attributes, JsonValue scope_spans) {
  JsonValue resource = JsonValue::object();
  resource["attributes"] = std::move(resource_attributes);
  JsonValue resource_spans = JsonValue::object();
  resource_spans["resource"] = std::move(resource);
  // The caller passes one bare object; the list around it is made here.
  resource_spans["scopeSpans"] = JsonValue::array({std::move(scope_spans)});
  JsonValue body = JsonValue::object();
  body["resourceSpans"] = JsonValue::array({std::move(resource_spans)});
  return body;
}

// "host//" gives "host/v1/traces".
std::string otlp_traces_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint) + "/v1/traces";
}

}  // namespace kf
