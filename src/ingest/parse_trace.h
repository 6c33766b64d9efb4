// The one entry that turns the content of a trace file into a Trace: hands
// the content to the reader of the named format, or detects the format first
// (TraceFormat::Auto). No context is added to a reader's error: the chosen
// reader's error reaches the caller unchanged.
// Thread-safety: pure functions; callable from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "ingest/trace_format.h"
#include "ingest/transcript_records.h"
#include "platform/error.h"

namespace kf {

// The error of detection for a chat log: this message, with these lines as
// its hints (what the user can do instead).
extern const std::string_view kChatLogHint;
extern const std::array<std::string_view, 2> kChatLogHintLines;

// The trace read from `content` (one leading byte-order mark skipped) in
// `format`, or the chosen reader's error. With Auto, detection may also fail
// with the JSON reader's error of the whole-document read or the chat-log
// hint.
Result<Trace> parse_trace(std::string_view content, TraceFormat format);

// A trace with the warnings its reader returned beside it: whole lines for
// standard error (the OTLP reader's line when it dropped spans of other
// trace ids), which the commands that read trace files print.
struct ParsedTrace {
  Trace trace;
  std::vector<std::string> warnings;
};

// parse_trace, keeping the reader's warnings.
Result<ParsedTrace> parse_trace_with_warnings(std::string_view content, TraceFormat format);

// The text parse_trace(content, format) hands to the native reader (after
// the byte-order mark), or none when it would go to another reader or fail
// before reading.
std::optional<std::string_view> native_trace_text(std::string_view content, TraceFormat format);

// The format detection settles on for `content` (one leading byte-order mark
// skipped): ClaudeCode, Codex, Gemini, LangSmith, Langfuse, Otel or Raw. Fails with the JSON
// reader's error when no transcript sniff decides and `content` is not one
// JSON document, or with the chat-log hint.
Result<TraceFormat> detect_trace_format(std::string_view content);

// The trace of an agent host's transcript with the reader's format label and
// warning codes: `format` is Codex, Gemini or ClaudeCode (whose reader's
// error comes as the cause of "failed to normalize Claude Code transcript");
// any other fails with "host does not define a transcript format".
Result<ingest::NormalizedTranscript> normalize_transcript(std::string_view text,
                                                          TraceFormat format);

}  // namespace kf
