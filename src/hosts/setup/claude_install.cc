#include "hosts/setup/claude_install.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "hosts/scope_root.h"
#include "hosts/setup/agent_skill.h"
#include "hosts/setup/claude_settings.h"
#include "hosts/setup/program_lookup.h"
#include "hosts/setup/settings_text.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// The coach's settings files are written where the user named them, not
// below a scope root, and backed up under numbered names.
const SettingsTarget kClaudeSettingsTarget{nullptr, {}};

// What is at the skill path: nothing, the skill text, or another file.
enum class SkillFileState { Missing, Ours, Other };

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
  if (auto bytes = platform::read_file(path)) {
    if (auto st = platform::write_file_atomic(backup, *bytes); !st) {
      return fail(std::move(st.error()));  // the write's error names the backup
    }
  } else if (std::rename(path.c_str(), backup.c_str()) != 0) {
    return fail(
        Error::with_cause("Cannot move " + path_to_text(path) + " to " + path_to_text(backup),
                          Error(platform::os_error_text(errno))));
  }
  return backup;
}

// The settings document of `scope`; a file Claude Code cannot read is
// refused, the message ending with what to do about it.
Result<SettingsDocument> load_scope_settings(ClaudeSettingsScope scope, const std::string& remedy) {
  auto path = claude_settings_path(scope);
  if (!path) return fail(std::move(path.error()));
  auto doc = load_settings_document(*path, AgentHost::Claude);
  if (!doc) return fail(doc.error().message() + "; nothing was changed. " + remedy);
  return doc;
}

}  // namespace

Result<ClaudeHooksInstall> install_claude_hooks(ClaudeSettingsScope scope, CoachMode mode,
                                                platform::Clock& clock) {
  auto program = choose_hook_program();
  if (!program) return fail(std::move(program.error()));
  JsonValue by_hand = JsonValue::object();
  by_hand["SessionEnd"] = JsonValue::array({claude_session_end_group(mode, program->word)});
  by_hand["SessionStart"] = JsonValue::array({claude_session_start_group(program->word)});
  JsonValue members = JsonValue::object();
  members["hooks"] = by_hand;
  auto doc = load_scope_settings(
      scope, "Fix the file and run install again, or add these members to it by hand: " +
                 json::to_compact_text(members));
  if (!doc) return fail(std::move(doc.error()));
  if (auto problem = claude_hooks_problem(doc->value)) {
    return fail(fmt::format(
        "cannot add the KestrelFin hooks to {}: {}; nothing was changed. Add by hand under "
        "\"hooks\": {}",
        path_to_text(doc->path), *problem, json::to_compact_text(by_hand)));
  }
  apply_claude_hooks(doc->value, mode, program->word);
  if (doc->changed()) {
    if (auto st =
            write_settings_document(*doc, doc->edited_text().text, kClaudeSettingsTarget, clock);
        !st) {
      return fail(std::move(st.error()));
    }
  }
  return ClaudeHooksInstall{std::move(doc->path), std::move(program->warning)};
}

Result<ClaudeSkillInstall> install_claude_skill(ClaudeSettingsScope scope, platform::Clock& clock) {
  auto path = claude_skill_path(scope);
  if (!path) return fail(std::move(path.error()));
  const std::string parent = platform::parent_path(*path);
  if (auto st = platform::create_dirs(parent); !st) {
    return fail(Error::with_cause("Cannot create folder " + path_to_text(parent), st.error()));
  }
  ClaudeSkillInstall out;
  const SkillFileState state = claude_skill_state(*path);
  if (state == SkillFileState::Other) {
    auto backup = back_up_skill_file(*path, clock);
    if (!backup) return fail(std::move(backup.error()));
    out.backup = std::move(*backup);
  }
  if (state != SkillFileState::Ours) {
    if (auto st = platform::write_file_atomic(*path, agent_skill_text()); !st) {
      return fail(std::move(st.error()));
    }
  }
  out.path = std::move(*path);
  return out;
}

Result<ClaudeHooksRemoval> uninstall_claude_hooks(ClaudeSettingsScope scope,
                                                  platform::Clock& clock) {
  auto doc =
      load_scope_settings(scope, "Fix the file, or take the KestrelFin hooks out of it by hand");
  if (!doc) return fail(std::move(doc.error()));
  ClaudeHooksRemoval out;
  out.removed = remove_claude_hook_entries(doc->value);
  if (out.removed && doc->value.empty()) {
    // The file held nothing but the coach's hooks.
    if (auto st = platform::remove_file(doc->path); !st) {
      return fail(Error::with_cause("Cannot remove " + path_to_text(doc->path), st.error()));
    }
    out.file_removed = true;
    // The folder the file was alone in goes too (a skill still there keeps it).
    (void)platform::remove_empty_dir(platform::parent_path(doc->path));
  } else if (out.removed) {
    if (auto st =
            write_settings_document(*doc, doc->edited_text().text, kClaudeSettingsTarget, clock);
        !st) {
      return fail(std::move(st.error()));
    }
  }
  out.path = doc->path;
  return out;
}

Result<ClaudeSkillRemoval> uninstall_claude_skill(ClaudeSettingsScope scope) {
  auto path = claude_skill_path(scope);
  if (!path) return fail(std::move(path.error()));
  ClaudeSkillRemoval out;
  switch (claude_skill_state(*path)) {
    case SkillFileState::Ours: {
      if (auto st = platform::remove_file(*path); !st) {
        return fail(Error::with_cause("Cannot remove " + path_to_text(*path), st.error()));
      }
      // The skill's folders go with it, up to the scope's Claude Code
      // folder, each only when nothing else is in it.
      std::string folder = platform::parent_path(*path);
      for (int level = 0; level < 3 && platform::remove_empty_dir(folder); ++level) {
        folder = platform::parent_path(folder);
      }
      out.removed = true;
      break;
    }
    case SkillFileState::Other:
      out.left_other = true;
      break;
    case SkillFileState::Missing:
      break;
  }
  out.path = std::move(*path);
  return out;
}

}  // namespace kf::hosts
