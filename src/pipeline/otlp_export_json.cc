#include "pipeline/otlp_export_json.h"

#include <cmath>
#include <utility>

namespace kf {

JsonValue otlp_attribute(std::string_view key, std::string_view kind, JsonValue value) {
  JsonValue typed = JsonValue::object();
  typed[std::string(kind)] = std::move(value);
  JsonValue out = JsonValue::object();
  out["key"] = std::string(key);
  out["value"] = std::move(typed);
  return out;
}

JsonValue finite_or_null(double x) { return std::isfinite(x) ? JsonValue(x) : JsonValue(nullptr); }

std::string otlp_traces_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint) + "/v1/traces";
}

}  // namespace kf
