// `claude install` and `claude uninstall`: the coach's SessionEnd and
// SessionStart hook entries in a Claude Code settings file. No install state
// is kept: an entry is this program's when it invokes `kestrelfin claude
// hook` (is_claude_hook_invocation), and install first removes those, so a
// repeated install leaves one group per event and a change of mode replaces
// the old entry. Each run rewrites the settings file once, after copying the
// old one to a timestamped "bak" backup.
// Thread-safety: one command per process; prints on the given console.
#pragma once

#include "cli/console.h"
#include "cli/value_lists.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::cli {

// Puts the two hook groups into the scope's settings file and prints where.
// With `with_skill` the skill text then goes to the scope's SKILL.md: left
// alone when it is there already, else written after another file there is
// backed up. Fails with the path, load or write error (exit code 2); steps
// already done stay done.
Status install_claude_hooks(ClaudeSettingsScope scope, CoachMode mode, bool with_skill,
                            Console& console,
                            platform::Clock& clock = platform::system_clock());

// Removes this program's hook entries from the scope's settings file, which
// is written back also when nothing was removed (as "{}" when there was no
// file), and prints whether any was there. With `with_skill` SKILL.md is
// deleted when its content is exactly the skill text, else left in place.
Status uninstall_claude_hooks(ClaudeSettingsScope scope, bool with_skill, Console& console,
                              platform::Clock& clock = platform::system_clock());

}  // namespace kf::cli
