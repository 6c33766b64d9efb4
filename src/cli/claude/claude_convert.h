// `claude convert`: one Claude Code session transcript into a trace file in
// the native format, so that every other command can audit it. A transcript
// without a session id is named after its file.
// Thread-safety: one command per process; prints on the given console.
#pragma once

#include <optional>
#include <string>

#include "cli/console.h"
#include "platform/error.h"

namespace kf::cli {

// The trace id the reader gives a transcript in which no entry carries a
// session id.
inline constexpr std::string_view kUnnamedClaudeTranscriptId = "claude-code-transcript";

// Converts the transcript at `transcript`: without `out` the pretty trace and
// one line feed go to standard output; with it the trace (no final line
// feed) replaces the file `out`, its folders created, and "Wrote {out}" is
// printed. Fails with "Cannot read Claude Code transcript: {path}" or
// "Failed to parse Claude Code transcript: {path}" (the cause below), or the
// write's error; nothing is written to `out` before the trace is ready.
Status convert_claude_transcript(const std::string& transcript,
                                 const std::optional<std::string>& out, Console& console);

}  // namespace kf::cli
