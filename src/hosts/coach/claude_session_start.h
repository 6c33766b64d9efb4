// `claude hook session-start`: the hook Claude Code runs when a session
// starts. Whatever it prints on standard output goes into the new session's
// context, so it prints one line of advice about the last audited session
// only when that session is fresh (indexed at most seven days ago) and
// actionable (a TAS under 85 or at least one fix), and nothing otherwise.
// It only reads: the session index and the last session's summary.json and
// fixes.json.
// Thread-safety: one hook per process; reads files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::hosts {

// The advice line of the newest session in the index of the input's "cwd"
// (else the working directory), for the command to print with a line feed,
// or none. `text` is all of the hook's standard input. Fails with
// "stream did not contain valid UTF-8", the read error of an index file that
// exists, "Claude Code SessionStart input was not valid JSON" (the reader's
// message as cause), or "cannot determine current directory".
Result<std::optional<std::string>> run_claude_session_start_hook(
    std::string_view text, platform::Clock& clock = platform::system_clock());

// The "Top fixes" text of the advice: the labels of the first three fixes of
// `fixes` joined with ", " ("tool_schema (needs_review)"), or "none" when
// `fixes` is not an array or is empty.
std::string join_top_fix_names(const JsonValue& fixes);

}  // namespace kf::hosts
