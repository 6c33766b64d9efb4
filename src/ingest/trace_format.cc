/*
 * Looks up a format by its exact text name.
 */
#include "ingest/trace_format.h"

namespace kf {

std::optional<TraceFormat> trace_format_from_name(std::string_view name) {
  return json::enum_from_text<TraceFormat>(name);
}

}  // namespace kf
