/*
 * Installs and removes the coach's hooks in a Claude settings file, and on request a skill file
 * beside them. Both hook functions resolve the path for the scope, load the settings, edit the
 * loaded value in memory and write only when something changed; the skill step comes last, so its
 * failure leaves the finished hook change in place. The skill functions decide by comparing the
 * file on disk with the built-in text, which keeps a foreign file from being deleted or replaced
 * without a backup. The clock is passed down to the backup helpers.
 */
#include "cli/claude/claude_install.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "cli/agent/agent_skill.h"
#include "cli/agent/scope_root.h"
#include "cli/claude/claude_settings.h"
#include "cli/output.h"
#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace kf::cli {
namespace {

// What is at the skill path: nothing, the skill text, or another file.
enum class SkillFileState { Missing, Ours, Other };

// Ours means an exact match of the whole text: a skill file that differs by one byte is Other, so
// install backs it up and uninstall leaves it. A file that exists but cannot be read is Other too.
SkillFileState claude_skill_state(const std::string& path) {
  auto kind = platform::stat_kind(path);
  if (!kind || *kind == platform::FileKind::missing) return SkillFileState::Missing;
  auto text = platform::read_file(path);
  return text && *text == agent_skill_text() ? SkillFileState::Ours : SkillFileState::Other;
}

// Moves the file at `path` out of the way to its "bak" backup: a copy when it
// can be read, else a rename. Returns the backup's path.
Result<std::string> back_up_skill_file(const std::string& path, platform::Clock& clock) {
  const std::string backup = settings_backup_path(path, "bak", clock);
  // The copy leaves the original where it is until the caller replaces it, and a failed copy
  // returns before the original is touched. The rename needs no read access to the file, but
  // leaves nothing at `path` until the caller writes there.
  if (auto bytes = platform::read_file(path)) {
    if (auto st = platform::write_file_atomic(backup, *bytes); !st) {
      return fail(std::move(st.error()));  // the write's error names the backup
    }
  } else if (std::rename(path.c_str(), backup.c_str()) != 0) {
    return fail(Error::with_cause("Cannot move " + path_to_text(path) + " to " +
                                      path_to_text(backup),
                                  Error(platform::os_error_text(errno))));
  }
  return backup;
}

Status install_claude_skill(ClaudeSettingsScope scope, Console& console,
                            platform::Clock& clock) {
  auto path = claude_skill_path(scope);
  if (!path) return fail(std::move(path.error()));
  const std::string parent = platform::parent_path(*path);
  if (auto st = platform::create_dirs(parent); !st) {
    return fail(Error::with_cause("Cannot create folder " + path_to_text(parent), st.error()));
  }
  const SkillFileState state = claude_skill_state(*path);
  if (state == SkillFileState::Other) {
    auto backup = back_up_skill_file(*path, clock);
    if (!backup) return fail(std::move(backup.error()));
    console.err_line("Backed up existing SKILL.md to " + path_to_text(*backup));
  }
  // A file that already holds the skill text is not rewritten, so a repeated install makes no
  // backup and still prints the line below.
  if (state != SkillFileState::Ours) {
    if (auto st = write_output_file(*path, agent_skill_text()); !st) {
      return fail(std::move(st.error()));
    }
  }
  console.out_line("Installed KestrelFin skill at " + path_to_text(*path));
  return {};
}

Status uninstall_claude_skill(ClaudeSettingsScope scope, Console& console) {
  auto path = claude_skill_path(scope);
  if (!path) return fail(std::move(path.error()));
  switch (claude_skill_state(*path)) {
    case SkillFileState::Ours:
      // Failing to remove the file is an error, while the folder removal after it may fail freely,
      // as it does when other files are kept there.
      if (auto st = platform::remove_file(*path); !st) {
        return fail(Error::with_cause("Cannot remove " + path_to_text(*path), st.error()));
      }
      // The skill's own folder goes with it when nothing else is in it.
      (void)platform::remove_empty_dir(platform::parent_path(*path));
      console.out_line("Removed KestrelFin skill at " + path_to_text(*path));
      return {};
    case SkillFileState::Other:
      console.err_line("Left non-KestrelFin SKILL.md in place at " + path_to_text(*path));
      break;
    case SkillFileState::Missing:
      break;
  }
  console.out_line("No KestrelFin skill to remove.");
  return {};
}

}  // namespace

Status install_claude_hooks(ClaudeSettingsScope scope, CoachMode mode, bool with_skill,
                            Console& console, platform::Clock& clock) {
  auto path = claude_settings_path(scope);
  if (!path) return fail(std::move(path.error()));
  auto doc = load_claude_settings(*path);
  if (!doc) {
    return fail(doc.error().message() +
                "; nothing was changed. Fix the file and run install again");
  }
  // Checked before the value is edited: settings whose shape cannot take the hooks are left alone,
  // and the error carries both hook groups as compact JSON for the user to paste under "hooks".
  if (auto problem = claude_hooks_problem(doc->value)) {
    JsonValue by_hand = JsonValue::object();
    by_hand["SessionEnd"] = JsonValue::array({claude_session_end_group(mode)});
    by_hand["SessionStart"] = JsonValue::array({claude_session_start_group()});
    return fail(fmt::format(
        "cannot add the KestrelFin hooks to {}: {}; nothing was changed. Add by hand under "
        "\"hooks\": {}",
        path_to_text(*path), *problem, json::to_compact_text(by_hand)));
  }
  apply_claude_hooks(doc->value, mode);
  // Installing the same hooks in the same mode again can leave the settings as they were; then
  // neither the file nor a backup is written, and the success lines still follow.
  if (doc->changed()) {
    if (auto st = write_file_with_backup(*path, doc->edited_text().text, clock); !st) return st;
  }
  console.out_line("Installed KestrelFin Claude Code hooks (SessionEnd + SessionStart) in " +
                   path_to_text(*path) + " (" + std::string(display(mode)) + " mode).");
  console.out_line("Reports will be written under .kestrelfin/claude-code/<session-id>/");
  if (with_skill) return install_claude_skill(scope, console, clock);
  return {};
}

Status uninstall_claude_hooks(ClaudeSettingsScope scope, bool with_skill, Console& console,
                              platform::Clock& clock) {
  auto path = claude_settings_path(scope);
  if (!path) return fail(std::move(path.error()));
  auto doc = load_claude_settings(*path);
  if (!doc) {
    return fail(doc.error().message() +
                "; nothing was changed. Fix the file, or take the KestrelFin hooks out of it by "
                "hand");
  }
  const bool removed = remove_claude_hook_entries(doc->value);
  std::string note;
  // Both conditions matter: a settings file that was already empty, with no coach hooks in it, is
  // not deleted. When other settings remain, the branch below writes them back and keeps a backup;
  // when nothing was removed, the file is not touched.
  if (removed && doc->value.empty()) {
    // The file held nothing but the coach's hooks.
    if (auto st = platform::remove_file(*path); !st) {
      return fail(Error::with_cause("Cannot remove " + path_to_text(*path), st.error()));
    }
    note = ", which held nothing else and was removed";
  } else if (removed) {
    if (auto st = write_file_with_backup(*path, doc->edited_text().text, clock); !st) return st;
  }
  console.out_line(std::string(removed ? "Removed" : "No") + " KestrelFin Claude Code hooks in " +
                   path_to_text(*path) + note + ".");
  if (with_skill) return uninstall_claude_skill(scope, console);
  return {};
}

}  // namespace kf::cli
