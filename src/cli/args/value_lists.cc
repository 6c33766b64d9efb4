#include "cli/args/value_lists.h"

namespace kf::cli {

std::string_view as_str(OutputFormat v) { return json::enum_text(v); }
std::string_view as_str(ReportFormat v) { return json::enum_text(v); }
std::string_view as_str(TextJson v) { return json::enum_text(v); }
std::string_view as_str(TraceFormatArg v) { return json::enum_text(v); }
std::string_view as_str(ProviderPreset v) { return json::enum_text(v); }

TraceFormat to_trace_format(TraceFormatArg v) {
  switch (v) {
    case TraceFormatArg::Auto:
      return TraceFormat::Auto;
    case TraceFormatArg::Raw:
      return TraceFormat::Raw;
    case TraceFormatArg::LangSmith:
      return TraceFormat::LangSmith;
    case TraceFormatArg::Otel:
      return TraceFormat::Otel;
    case TraceFormatArg::ClaudeCode:
      return TraceFormat::ClaudeCode;
    case TraceFormatArg::Langfuse:
      return TraceFormat::Langfuse;
    case TraceFormatArg::Phoenix:
      return TraceFormat::Phoenix;
    case TraceFormatArg::Codex:
      return TraceFormat::Codex;
    case TraceFormatArg::Gemini:
      return TraceFormat::Gemini;
  }
  return TraceFormat::Auto;
}

}  // namespace kf::cli
