// Claude Code settings files as the coach's installer edits them: where they
// are for each scope, which hook entries are this program's and the edits
// that add and remove them. The files are loaded, edited as text and written
// back by the one settings editor (settings_text.h), as `agent install`
// edits them, with the coach's numbered backups. Only "hooks", its event
// arrays and each group's "hooks" array are touched.
// Thread-safety: one command per process; no locks on the settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "hosts/coach/claude_enums.h"
#include "platform/error.h"

namespace kf::hosts {

// The command every hook entry of the coach runs.
inline constexpr std::string_view kClaudeHookCommand = "kestrelfin";

// .claude/settings.local.json (local) or .claude/settings.json (project),
// relative to the working directory; {home}/.claude/settings.json (user),
// or settings.json in the folder CLAUDE_CONFIG_DIR names when it is set.
// Fails with "HOME/USERPROFILE is not set" for the user scope without a home.
Result<std::string> claude_settings_path(ClaudeSettingsScope scope);
// .claude/skills/kestrelfin/SKILL.md under the same base.
Result<std::string> claude_skill_path(ClaudeSettingsScope scope);

// Why the coach's groups cannot be added to `settings`: a "hooks" that is
// not an object, or a SessionEnd or SessionStart that is not an array; none
// when they can.
std::optional<std::string> claude_hooks_problem(const JsonValue& settings);

// Whether `entry` is one of this program's hook entries: "command" exactly
// "kestrelfin", a path to a program of that name or this program's own path
// (as install writes it) and "args" an array whose text elements,
// non-texts skipped, hold "claude" immediately followed by "hook".
bool is_claude_hook_invocation(const JsonValue& entry);

// Removes this program's entries from every group of every event of
// `settings`, then drops each group this leaves without entries, each event
// array this leaves empty and "hooks" when this leaves it empty; groups and
// events that were empty before stay. True when an entry was removed.
bool remove_claude_hook_entries(JsonValue& settings);

// The SessionEnd entry (with `mode`'s text as its last argument) and the
// SessionStart entry, each in a group of its own, running `program`.
JsonValue claude_session_end_group(CoachMode mode, std::string_view program = kClaudeHookCommand);
JsonValue claude_session_start_group(std::string_view program = kClaudeHookCommand);

// What install does to a loaded document: this program's entries removed,
// a document or "hooks" that is not an object replaced by an empty one, and
// the SessionEnd and SessionStart groups appended after any others.
void apply_claude_hooks(JsonValue& settings, CoachMode mode,
                        std::string_view program = kClaudeHookCommand);

}  // namespace kf::hosts
