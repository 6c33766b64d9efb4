/*
 * Finds the Claude Code settings and skill paths of a scope, and edits a loaded settings document
 * so that the coach's two hook entries are added or taken out. Both edits turn on one test that
 * recognises an entry by its program and arguments. Whatever the group builders write must keep
 * passing that test, or a repeated install would add a second group and an uninstall would miss
 * the first. Adding runs the removal first and then appends. The edits change the caller's
 * JsonValue in memory and write no file; the shape check is separate and is asked before adding.
 */
#include "hosts/setup/claude_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "hosts/host_table.h"
#include "hosts/setup/hook_settings.h"
#include "hosts/setup/program_lookup.h"
#include "hosts/setup/settings_text.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// The scope's Claude Code folder: ".claude" of the working directory for
// local and project, Claude Code's own config folder for user.
Result<std::string> claude_scope_folder(ClaudeSettingsScope scope) {
  // Only the user scope needs a home folder. Local and project give a relative path, so it depends
  // on the working directory at the time the file is opened.
  if (scope != ClaudeSettingsScope::User) {
    return std::string(host_facts(AgentHost::Claude)->folder);
  }
  auto home = platform::home_dir();
  if (!home) return fail("HOME/USERPROFILE is not set");
  return host_config_home(AgentHost::Claude, AgentScope::User, *home)->path;
}

// Whether the group `group` keeps its place: its "hooks" is a non-empty array.
bool hook_group_has_entries(const JsonValue& group) {
  if (!group.is_object()) return false;
  const auto it = group.find("hooks");
  return it != group.end() && it->is_array() && !it->empty();
}

JsonValue claude_hook_group(JsonArray args, std::string_view status_message, std::uint64_t timeout,
                            std::string_view program) {
  // The program and its arguments go into separate members because is_claude_hook_invocation reads
  // the arguments from "args" alone; a whole command line in "command" would not be recognised
  // later.
  JsonValue entry = JsonValue::object();
  entry["args"] = JsonValue(std::move(args));
  entry["command"] = std::string(program);
  entry["statusMessage"] = std::string(status_message);
  entry["timeout"] = timeout;
  entry["type"] = "command";
  JsonValue group = JsonValue::object();
  group["hooks"] = JsonValue(JsonArray{std::move(entry)});
  return group;
}

}  // namespace

Result<std::string> claude_settings_path(ClaudeSettingsScope scope) {
  auto folder = claude_scope_folder(scope);
  if (!folder) return folder;
  const char* name = scope == ClaudeSettingsScope::Local ? "settings.local.json" : "settings.json";
  return platform::join_path(*folder, name);
}

Result<std::string> claude_skill_path(ClaudeSettingsScope scope) {
  auto folder = claude_scope_folder(scope);
  if (!folder) return folder;
  std::string path = *folder;
  for (const char* part : {"skills", "kestrelfin", "SKILL.md"}) {
    path = platform::join_path(path, part);
  }
  return path;
}

std::optional<std::string> claude_hooks_problem(const JsonValue& settings) {
  if (auto problem = hooks_member_problem(settings)) return problem;
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end()) return std::nullopt;
  for (const char* event : {"SessionEnd", "SessionStart"}) {
    // A missing event is no problem, as apply_claude_hooks creates it. Other events are not
    // checked because nothing is added to them.
    const auto groups = hooks->find(event);
    if (groups != hooks->end() && !groups->is_array()) {
      return fmt::format("its \"hooks\" member \"{}\" is {}, not an array", event,
                         json::json_kind_phrase(*groups));
    }
  }
  return std::nullopt;
}

bool is_claude_hook_invocation(const JsonValue& entry) {
  if (!entry.is_object()) return false;
  const auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return false;
  // The bare name, a program of that name, or this program by its path
  // (what install writes when the name on PATH is not this program).
  const std::string program = split_program_word(command->get_ref<const std::string&>()).first;
  // The two name tests come first, so check_hook_program runs just for a path with a slash whose
  // last part is another name.
  if (program != kClaudeHookCommand && platform::file_name(program) != kClaudeHookCommand &&
      !(program.find('/') != std::string::npos && check_hook_program(program).this_program)) {
    return false;
  }
  const auto args = entry.find("args");
  if (args == entry.end() || !args->is_array()) return false;
  // True just after a "claude" text. Non-texts leave it as it is, so ["claude", 5, "hook"]
  // matches, while ["claude", "x", "hook"] does not because "x" resets it.
  bool after_claude = false;
  for (const JsonValue& arg : *args) {
    if (!arg.is_string()) continue;
    const std::string& text = arg.get_ref<const std::string&>();
    // What follows "hook" is not looked at, so entries of either event and of every mode match.
    if (after_claude && text == "hook") return true;
    after_claude = text == "claude";
  }
  return false;
}

bool remove_claude_hook_entries(JsonValue& settings) {
  if (!settings.is_object()) return false;
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return false;
  bool removed = false;
  // Event names are collected and erased after the loop, since erasing members while items() walks
  // the object would disturb the walk.
  std::vector<std::string> emptied;
  for (auto& [event, groups] : hooks->items()) {
    if (!groups.is_array() || groups.empty()) continue;
    JsonArray& list = groups.get_ref<JsonArray&>();
    // Marks by index the groups that lost an entry, so that a group already empty before can be
    // told from one emptied here.
    std::vector<bool> stripped(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) {
      JsonValue& group = list[i];
      if (!group.is_object()) continue;
      const auto entries = group.find("hooks");
      if (entries == group.end() || !entries->is_array()) continue;
      JsonArray& items = entries->get_ref<JsonArray&>();
      const auto before = items.size();
      std::erase_if(items, [](const JsonValue& e) { return is_claude_hook_invocation(e); });
      stripped[i] = items.size() != before;
    }
    // Only the groups this emptied go, and the event when it is left empty.
    for (std::size_t i = list.size(); i-- > 0;) {
      // Going from the back keeps the marks aligned: erasing index 2 shifts only later groups,
      // which are already done. A group that goes takes its other members with it.
      if (stripped[i] && !hook_group_has_entries(list[i])) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    const bool any = std::find(stripped.begin(), stripped.end(), true) != stripped.end();
    removed = removed || any;
    if (any && list.empty()) emptied.push_back(event);
  }
  for (const std::string& event : emptied) hooks->erase(event);
  // An empty "hooks" that was there before stays when no entry was removed.
  if (removed && hooks->empty()) settings.erase("hooks");
  return removed;
}

namespace {

// The array of `event` in the "hooks" object `hooks`, created (or replacing
// a value that is not an array) empty.
JsonArray& ensure_hook_event_array(JsonValue& hooks, const std::string& event) {
  JsonValue& value = hooks[event];
  if (!value.is_array()) value = JsonValue::array();
  return value.get_ref<JsonArray&>();
}

}  // namespace

JsonValue claude_session_end_group(CoachMode mode, std::string_view program) {
  return claude_hook_group(
      JsonArray{"claude", "hook", "session-end", "--mode", std::string(as_str(mode))},
      "KestrelFin auditing Claude Code session", 60, program);
}

JsonValue claude_session_start_group(std::string_view program) {
  return claude_hook_group(JsonArray{"claude", "hook", "session-start"}, "KestrelFin coach context",
                           10, program);
}

void apply_claude_hooks(JsonValue& settings, CoachMode mode, std::string_view program) {
  // This has to precede the appends, as it would match the new entries too.
  remove_claude_hook_entries(settings);
  if (!settings.is_object()) settings = JsonValue::object();
  JsonValue& hooks = settings["hooks"];
  // A "hooks" of another type is replaced here and its content lost, so a caller that wants to
  // refuse such a file asks claude_hooks_problem first.
  if (!hooks.is_object()) hooks = JsonValue::object();
  ensure_hook_event_array(hooks, "SessionEnd").push_back(claude_session_end_group(mode, program));
  ensure_hook_event_array(hooks, "SessionStart").push_back(claude_session_start_group(program));
}

}  // namespace kf::hosts
