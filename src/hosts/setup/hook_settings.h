// Host hook settings: which JSON settings file of a host and scope holds its
// lifecycle hooks, the hook groups that make the host run `agent hook`, and
// the edits of a settings document that add, replace and remove them. A
// group is ours when one of its handlers runs `kestrelfin agent hook --host
// HOST --event EVENT` (the program by its bare name or by any path),
// whatever else the user changed in it: install keeps the one group of ours
// under an event when it is exactly the fresh one and otherwise replaces
// every group of ours there by it, uninstall removes them all. Each group
// install puts in place is recorded as a ManagedHook with its fingerprint,
// the sha256_hex of its compact JSON, which tells status and uninstall
// whether it was edited since.
// Thread-safety: no state; pure edits of values held by the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_value.h"
#include "hosts/agent_enums.h"
#include "hosts/setup/install_state.h"
#include "platform/error.h"

namespace kf::hosts {

// The labels of host files in confinement, link and write errors.
inline constexpr std::string_view kHookSettingsLabel = "host hook settings";

// The settings file of a host in a scope below `root`; none for generic and
// auto.
std::optional<std::string> hook_settings_path(AgentHost host, AgentScope scope,
                                              const std::string& root);

// Whether `recorded` is, as absolute text, the settings file of `host` in
// `scope` below `root`; false for a host without one.
Result<bool> hook_settings_path_matches(AgentScope scope, AgentHost host,
                                        const std::string& recorded, const std::string& root);

// The groups of a host (its row's hook groups, with `program`) in the
// order they are added; empty for generic/auto.
std::vector<std::pair<std::string, JsonValue>> host_hook_entries(AgentHost host,
                                                                 std::string_view program);

// sha256_hex of the compact JSON text of `value`.
std::string json_fingerprint(const JsonValue& value);

// The event text of `handler` when it runs `agent hook` for `host` (a
// "command" of one program word, whatever its path, followed by exactly
// "agent hook --host HOST --event EVENT"); none otherwise.
std::optional<std::string> agent_hook_event(const JsonValue& handler, AgentHost host);

// The program word of the first handler of ours in `settings`; none when it
// holds none.
std::optional<std::string> agent_hook_program(const JsonValue& settings, AgentHost host);

// How many groups under `event` of `settings` hold a handler of ours.
std::size_t count_agent_hook_groups(const JsonValue& settings, AgentHost host,
                                    const std::string& event);

// The message of a document whose "hooks" is not an object, so that no
// group can be added to it; none when it is one or missing.
std::optional<std::string> hooks_member_problem(const JsonValue& settings);

// What an edit of the groups did.
struct HookGroupEdit {
  std::vector<ManagedHook> added;  // the groups now in place, recorded
  std::size_t removed = 0;         // groups of ours taken out
  std::size_t edited = 0;          // of those, ones no longer as recorded
};

// Puts the host's groups (with `program`) under "hooks" of `settings`, a
// JSON object, when `wanted`, else takes every group of ours out. Under each
// event the one group of ours that is exactly the fresh one stays; any other
// group of ours there goes (a group that also holds handlers of others
// keeps those), and the fresh one is appended. Appends a warning naming
// `path` for each event whose groups were repeated, or edited since
// `recorded`. Fails with hooks_member_problem, or when an event of ours is
// not an array.
Result<HookGroupEdit> merge_host_hooks(JsonValue& settings, const std::string& path, AgentHost host,
                                       std::string_view program, bool wanted,
                                       const std::vector<ManagedHook>& recorded,
                                       std::vector<std::string>& warnings);

// Takes every group of ours for `host` out of `settings` (a group that also
// holds handlers of others keeps those), then drops the event arrays and the
// "hooks" object that this leaves empty. `recorded` tells which removed
// groups were edited.
HookGroupEdit remove_host_hooks(JsonValue& settings, AgentHost host,
                                const std::vector<ManagedHook>& recorded);

}  // namespace kf::hosts
