/*
 * Maps each command-line enumeration value to its word, and turns a trace format option into the
 * reader's format by way of that word.
 */
#include "cli/args/value_lists.h"

namespace kf::cli {

std::string_view as_str(OutputFormat v) { return json::enum_text(v); }
std::string_view as_str(ReportFormat v) { return json::enum_text(v); }
std::string_view as_str(TextJson v) { return json::enum_text(v); }
std::string_view as_str(TraceFormatArg v) { return json::enum_text(v); }
std::string_view as_str(ProviderPreset v) { return json::enum_text(v); }

TraceFormat to_trace_format(TraceFormatArg v) {
  // An unmatched name falls back to Auto.
  return trace_format_from_name(as_str(v)).value_or(TraceFormat::Auto);
}

}  // namespace kf::cli
