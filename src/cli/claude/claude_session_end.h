// `claude hook session-end`: the hook Claude Code runs when a session ends.
// It reads the hook input, converts the session's transcript into a trace,
// audits it hermetically, writes trace.json, report.json, fixes.json,
// coach.md and summary.json into the session's folder under the project
// root's .kestrelfin/claude-code, records the summary in the session index,
// and says so in one line on standard error. Every write is confined to the
// root named by the input's "cwd" and refuses symbolic links on the way, so a
// repository cannot redirect the hook's files elsewhere.
// Thread-safety: one hook per process; reads standard input, writes files.
#pragma once

#include "cli/args/value_lists.h"
#include "cli/console.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::cli {

// Runs the hook with the coach text in `mode`. Fails with the first error on
// the way (the caller turns it into the hook's warning line); the files
// written before it stay.
Status run_claude_session_end_hook(CoachMode mode, Console& console,
                                   platform::Clock& clock = platform::system_clock());

}  // namespace kf::cli
