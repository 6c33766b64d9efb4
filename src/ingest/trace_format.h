// The input formats of trace files: the one-byte value callers pass to
// parse_trace and the text names users give for them (command line, HTTP
// import route). Names match exactly and case-sensitively.
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/json_record.h"

namespace kf {

enum class TraceFormat : std::uint8_t {
  Raw = 0,
  LangSmith = 1,
  Otel = 2,
  ClaudeCode = 3,
  Langfuse = 4,
  Phoenix = 5,  // OTLP span exports under another name; read exactly as Otel
  Auto = 6,     // detected from the content
  Codex = 7,    // a Codex rollout
  Gemini = 8,   // a Gemini CLI session
};

// The text names in byte order: the value list of the format options.
inline constexpr std::array<std::string_view, 9> kTraceFormatNames = {
    "raw", "langsmith", "otel", "claude-code", "langfuse", "phoenix", "auto", "codex", "gemini"};

// The text name of a format.
constexpr std::string_view as_str(TraceFormat f) {
  return kTraceFormatNames[static_cast<std::size_t>(f)];
}

// The format whose text name is exactly `name`, or none.
std::optional<TraceFormat> trace_format_from_name(std::string_view name);

}  // namespace kf

namespace kf::json {

template <>
struct EnumTraits<TraceFormat> {
  static constexpr std::array<std::string_view, 9> texts = kTraceFormatNames;
};

}  // namespace kf::json
