// `claude install` and `claude uninstall`: the coach's SessionEnd and
// SessionStart hook entries in a Claude Code settings file. No install state
// is kept: an entry is this program's when it invokes `kestrelfin claude
// hook` (is_claude_hook_invocation), and install first removes those, so a
// repeated install leaves one group per event and a change of mode replaces
// the old entry. A settings file Claude Code cannot read, or whose "hooks"
// cannot take the groups, is refused and left as it is. A run that changes
// the file edits it as text (every other member keeps its bytes) after
// copying it to a timestamped "bak" backup; a run that changes nothing
// writes nothing. The command line says what was done; steps already done
// stay done when a later one fails.
// Thread-safety: one command per process.
#pragma once

#include <optional>
#include <string>

#include "hosts/coach/claude_enums.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::hosts {

// Where install put the hook groups, and the warning when they run this
// program by its absolute path (the `kestrelfin` on PATH is missing or
// another program).
struct ClaudeHooksInstall {
  std::string path;
  std::optional<std::string> warning;
};

// Puts the two hook groups into the scope's settings file. Fails with the
// path, load, shape or write error (exit code 2).
Result<ClaudeHooksInstall> install_claude_hooks(ClaudeSettingsScope scope, CoachMode mode,
                                                platform::Clock& clock = platform::system_clock());

// Where `--with-skill` put the skill text, and the backup of another file that
// was there.
struct ClaudeSkillInstall {
  std::string path;
  std::optional<std::string> backup;
};

// Puts the skill text at the scope's SKILL.md: left alone when it is there
// already, else written after another file there is backed up.
Result<ClaudeSkillInstall> install_claude_skill(ClaudeSettingsScope scope,
                                                platform::Clock& clock = platform::system_clock());

// What uninstall found in the settings file at `path`.
struct ClaudeHooksRemoval {
  std::string path;
  // Some of this program's entries were there and are gone.
  bool removed = false;
  // The file held nothing else and was removed.
  bool file_removed = false;
};

// Removes this program's hook entries from the scope's settings file; the
// file is written back only when some were there, and removed when nothing
// else is left in it (with its folder when that is then empty).
Result<ClaudeHooksRemoval> uninstall_claude_hooks(
    ClaudeSettingsScope scope, platform::Clock& clock = platform::system_clock());

// What `--with-skill` found at the scope's SKILL.md.
struct ClaudeSkillRemoval {
  std::string path;
  // It was the skill text and is deleted (with the folders up to the
  // scope's Claude Code folder that this leaves empty).
  bool removed = false;
  // Another file is there and stays.
  bool left_other = false;
};

Result<ClaudeSkillRemoval> uninstall_claude_skill(ClaudeSettingsScope scope);

}  // namespace kf::hosts
