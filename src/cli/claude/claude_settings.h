// Claude Code settings files as the coach's installer edits them: where they
// are for each scope, how a document is loaded (read as Claude Code reads
// it, strict JSON; a file it cannot read, or that is no object, is refused
// and left as it is), which hook entries are this program's, and how a
// document is written back (edited as text, so every member the edit does
// not touch keeps its bytes; the old file copied to a timestamped backup
// first). Only "hooks", its event arrays and each group's "hooks" array are
// touched.
// Thread-safety: one command per process; no locks on the settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/agent/settings_text.h"
#include "cli/args/value_lists.h"
#include "cli/console.h"
#include "core/json/json_value.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::cli {

// The command every hook entry of the coach runs.
inline constexpr std::string_view kClaudeHookCommand = "kestrelfin";

// .claude/settings.local.json (local) or .claude/settings.json (project),
// relative to the working directory; {home}/.claude/settings.json (user).
// Fails with "HOME/USERPROFILE is not set" for the user scope without a home.
Result<std::string> claude_settings_path(ClaudeSettingsScope scope);
// .claude/skills/kestrelfin/SKILL.md under the same base.
Result<std::string> claude_skill_path(ClaudeSettingsScope scope);

// The sibling "{name}.{suffix}.{UTC %Y%m%d%H%M%S}" of `path` ("settings.json"
// for a path without a UTF-8 file name); when that name is taken, the first
// free of "{...}.1", "{...}.2", ..., so no earlier backup is overwritten. A
// name whose presence cannot be determined is returned as it is, for the
// write to it to fail with the reason.
std::string settings_backup_path(const std::string& path, std::string_view suffix,
                                 platform::Clock& clock = platform::system_clock());

// The settings document in `text`: one JSON value of any type. Fails with
// the JSON reader's message.
Result<JsonValue> parse_claude_settings(std::string_view text);

// The settings document at `path` (load_settings_document for Claude Code):
// {} when nothing is there. Fails, naming the file, for a read error, for
// text Claude Code cannot read and for a document that is not an object;
// the file stays as it is.
Result<SettingsDocument> load_claude_settings(const std::string& path);

// Why the coach's groups cannot be added to `settings`: a "hooks" that is
// not an object, or a SessionEnd or SessionStart that is not an array; none
// when they can.
std::optional<std::string> claude_hooks_problem(const JsonValue& settings);

// Whether `entry` is one of this program's hook entries: "command" exactly
// "kestrelfin" and "args" an array whose text elements, non-texts skipped,
// hold "claude" immediately followed by "hook".
bool is_claude_hook_invocation(const JsonValue& entry);

// Removes this program's entries from every group of every event of
// `settings`, then drops each group this leaves without entries, each event
// array this leaves empty and "hooks" when this leaves it empty; groups and
// events that were empty before stay. True when an entry was removed.
bool remove_claude_hook_entries(JsonValue& settings);

// The array of `event` in the "hooks" object `hooks`, created (or replacing
// a value that is not an array) empty.
JsonArray& ensure_hook_event_array(JsonValue& hooks, const std::string& event);

// The SessionEnd entry (with `mode`'s text as its last argument) and the
// SessionStart entry, each in a group of its own.
JsonValue claude_session_end_group(CoachMode mode);
JsonValue claude_session_start_group();

// What install does to a loaded document: this program's entries removed,
// a document or "hooks" that is not an object replaced by an empty one, and
// the SessionEnd and SessionStart groups appended after any others.
void apply_claude_hooks(JsonValue& settings, CoachMode mode);

// Writes `text` (a document's edited text) to `path` through the atomic
// write, its folder created first and an existing file copied to its "bak"
// backup before. Fails with the step's error under a context naming the
// path.
Status write_file_with_backup(const std::string& path, std::string_view text,
                              platform::Clock& clock = platform::system_clock());

}  // namespace kf::cli
