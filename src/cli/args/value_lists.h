// The KestrelFin command table's closed word lists of the command-line
// options: output forms, trace formats and price presets; the Claude Code
// hook settings are the coach's (hosts/claude_enums.h). Each list is a
// one-byte enumeration numbered from 0 in list order (the cost tables index by
// that number) with exactly one lowercase value text per variant; the parser
// matches those texts exactly and case-sensitively. The JSON texts are the
// same words.
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/json/json_record.h"
#include "hosts/coach/claude_enums.h"
#include "ingest/trace_format.h"

namespace kf::cli {

// Output form of the commands whose reports are Markdown (`-f`/`--format`):
// optimize, replay, export.
enum class OutputFormat : std::uint8_t { Markdown, Json };

// Output form of the commands whose reports are plain text (audit, list,
// compare, cost, simulate, bench): the text, the same text as a Markdown
// code block (so that a rendered comment shows it as it prints), or JSON.
enum class ReportFormat : std::uint8_t { Text, Markdown, Json };

// Output form of verify and of the agent group.
enum class TextJson : std::uint8_t { Text, Json };

// The input format of a trace as chosen on the command line. Its order differs
// from `TraceFormat` (auto comes first here), so it converts by name.
enum class TraceFormatArg : std::uint8_t {
  Auto,
  Raw,
  LangSmith,
  Otel,
  ClaudeCode,
  Langfuse,
  Phoenix,
  Codex,
  Gemini,
};

// Model price preset of the cost projection.
enum class ProviderPreset : std::uint8_t {
  OpenaiGpt4o,
  OpenaiGpt4oMini,
  AnthropicClaude35Sonnet,
  AnthropicClaude3Haiku,
  GoogleGemini15Flash,
};

using hosts::ClaudeSettingsScope;
using hosts::CoachMode;

// The value text of a variant.
std::string_view as_str(OutputFormat v);
std::string_view as_str(ReportFormat v);
std::string_view as_str(TextJson v);
std::string_view as_str(TraceFormatArg v);
std::string_view as_str(ProviderPreset v);

// The reader format of the same name (`Auto` is the last `TraceFormat`).
TraceFormat to_trace_format(TraceFormatArg v);

}  // namespace kf::cli

namespace kf::json {

KF_JSON_ENUM(cli::OutputFormat, "markdown", "json");
KF_JSON_ENUM(cli::ReportFormat, "text", "markdown", "json");
KF_JSON_ENUM(cli::TextJson, "text", "json");
KF_JSON_ENUM(cli::TraceFormatArg, "auto", "raw", "langsmith", "otel", "claude-code", "langfuse",
             "phoenix", "codex", "gemini");
KF_JSON_ENUM(cli::ProviderPreset, "openai-gpt4o", "openai-gpt4o-mini",
             "anthropic-claude-3-5-sonnet", "anthropic-claude-3-haiku", "google-gemini-1-5-flash");

}  // namespace kf::json
