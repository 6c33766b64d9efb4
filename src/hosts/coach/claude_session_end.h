// `claude hook session-end`: the hook Claude Code runs when a session ends.
// It reads the hook input, converts the session's transcript into a trace,
// audits it hermetically, writes trace.json, report.json, fixes.json,
// coach.md and summary.json into the session's folder under the project
// root's .kestrelfin/claude-code, records the summary in the session index,
// and returns the line the command prints on standard error. Every write is confined to the
// root named by the input's "cwd" and refuses symbolic links on the way, so a
// repository cannot redirect the hook's files elsewhere.
// Thread-safety: one hook per process; writes files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/coach/claude_enums.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::hosts {

// Runs the hook on the input `text` (all of the hook's standard input) with
// the coach text in `mode`; returns the line that says what was audited,
// none when the transcript named does not exist and nothing of the session
// was recorded before (a command that is not a session), which writes
// nothing.
// The audit's warnings (a key that cannot sign) are appended to `warnings`,
// for standard error before that line or the error. Fails with the first
// error on the way (the caller turns it into the hook's warning line); the
// files written before it stay.
Result<std::optional<std::string>> run_claude_session_end_hook(
    CoachMode mode, std::string_view text, std::vector<std::string>& warnings,
    platform::Clock& clock = platform::system_clock());

}  // namespace kf::hosts
