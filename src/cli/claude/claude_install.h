// `claude install` and `claude uninstall`: the coach's SessionEnd and
// SessionStart hook entries in a Claude Code settings file. No install state
// is kept: an entry is this program's when it invokes `kestrelfin claude
// hook` (is_claude_hook_invocation), and install first removes those, so a
// repeated install leaves one group per event and a change of mode replaces
// the old entry. A settings file Claude Code cannot read, or whose "hooks"
// cannot take the groups, is refused and left as it is. A run that changes
// the file edits it as text (every other member keeps its bytes) after
// copying it to a timestamped "bak" backup; a run that changes nothing
// writes nothing.
// Thread-safety: one command per process; prints on the given console.
#pragma once

#include "cli/args/value_lists.h"
#include "cli/console.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::cli {

// Puts the two hook groups into the scope's settings file and prints where.
// With `with_skill` the skill text then goes to the scope's SKILL.md: left
// alone when it is there already, else written after another file there is
// backed up. Fails with the path, load, shape or write error (exit code 2);
// steps already done stay done.
Status install_claude_hooks(ClaudeSettingsScope scope, CoachMode mode, bool with_skill,
                            Console& console,
                            platform::Clock& clock = platform::system_clock());

// Removes this program's hook entries from the scope's settings file, and
// prints whether any was there; the file is written back only when some
// were, and removed when nothing else is left in it. With `with_skill`
// SKILL.md is deleted (and its folder when that is left empty) when its
// content is exactly the skill text, else left in place.
Status uninstall_claude_hooks(ClaudeSettingsScope scope, bool with_skill, Console& console,
                              platform::Clock& clock = platform::system_clock());

}  // namespace kf::cli
