#include "cli/claude/claude_install.h"

#include <utility>

#include "cli/agent/scope_root.h"
#include "cli/claude/claude_settings.h"
#include "core/json/json_value.h"

namespace kf::cli {

Status install_claude_hooks(ClaudeSettingsScope scope, CoachMode mode, bool with_skill,
                            Console& console, platform::Clock& clock) {
  (void)with_skill;
  auto path = claude_settings_path(scope);
  if (!path) return fail(std::move(path.error()));
  auto settings = load_claude_settings(*path, console, clock);
  if (!settings) return fail(std::move(settings.error()));
  remove_claude_hook_entries(*settings);
  if (!settings->is_object()) *settings = JsonValue::object();
  JsonValue& hooks = (*settings)["hooks"];
  if (!hooks.is_object()) hooks = JsonValue::object();
  ensure_hook_event_array(hooks, "SessionEnd").push_back(claude_session_end_group(mode));
  ensure_hook_event_array(hooks, "SessionStart").push_back(claude_session_start_group());
  if (auto st = write_file_with_backup(*path, *settings, clock); !st) return st;
  console.out_line("Installed KestrelFin Claude Code hooks (SessionEnd + SessionStart) in " +
                   path_to_text(*path) + " (" + std::string(display(mode)) + " mode).");
  console.out_line("Reports will be written under .kestrelfin/claude-code/<session-id>/");
  return {};
}

Status uninstall_claude_hooks(ClaudeSettingsScope scope, bool with_skill, Console& console,
                              platform::Clock& clock) {
  (void)with_skill;
  auto path = claude_settings_path(scope);
  if (!path) return fail(std::move(path.error()));
  auto settings = load_claude_settings(*path, console, clock);
  if (!settings) return fail(std::move(settings.error()));
  const bool removed = remove_claude_hook_entries(*settings);
  if (auto st = write_file_with_backup(*path, *settings, clock); !st) return st;
  console.out_line(std::string(removed ? "Removed" : "No") + " KestrelFin Claude Code hooks in " +
                   path_to_text(*path) + ".");
  return {};
}

}  // namespace kf::cli
