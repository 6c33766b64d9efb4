// Host hook settings: which JSON settings file of a host and scope holds its
// lifecycle hooks, the hook groups that make the host run `agent hook`, and
// the merge that adds them to that file without disturbing anything else.
// Each added group is recorded as a ManagedHook with its fingerprint, the
// sha256_hex of its compact JSON, so that a later install, uninstall or
// status recognises exactly its own unchanged groups; a group whose text no
// longer matches is the user's and stays.
// Thread-safety: no state; each call reads and writes the file afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/agent_enums.h"
#include "cli/agent/install_state.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf::cli {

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

// One hook group ({"hooks": [handler]}) under its event key.
std::pair<std::string, JsonValue> build_codex_hook_entry(std::string_view event_key,
                                                         std::string_view event_value,
                                                         int timeout,
                                                         std::string_view status_message);
std::pair<std::string, JsonValue> build_claude_hook_entry(std::string_view event_key,
                                                          std::string_view event_value,
                                                          int timeout,
                                                          std::string_view status_message);
std::pair<std::string, JsonValue> build_gemini_hook_entry(std::string_view event_key,
                                                          std::string_view name,
                                                          std::string_view event_value,
                                                          int timeout,
                                                          std::string_view description);

// The groups of a host in the order they are added; empty for generic/auto.
std::vector<std::pair<std::string, JsonValue>> host_hook_entries(AgentHost host);

// sha256_hex of the compact JSON text of `value`.
std::string json_fingerprint(const JsonValue& value);

// The settings document of the file at `path`: a missing file gives {}; a
// document that is malformed or not an object is reported in `warnings`,
// copied to an "invalid" backup (not in a dry run) and replaced by {}. Fails
// with the read error (non-UTF-8 content included) or the backup's error.
Result<JsonValue> read_settings_object(const std::string& path, bool dry_run,
                                       std::vector<std::string>& warnings);

// The member `key` of `value` as an object, made one (and `value` made an
// object) when it is missing or of another type.
JsonValue& object_entry_mut(JsonValue& value, const std::string& key);

// Removes, for each recorded hook, the last group under its event whose
// fingerprint matches; returns (removed, unmatched).
std::pair<std::size_t, std::size_t> remove_managed_hook_groups(
    JsonValue& settings, const std::vector<ManagedHook>& recorded);

// Merges the host's groups into the settings file at `path` below `root`
// (already confined by the caller): the earlier record's unchanged groups
// are removed, the new ones appended when `hooks_wanted`; the file is
// rewritten (after a "bak" backup) only when its text changes. Appends to
// `actions` and `warnings`; returns the ManagedHooks added.
Result<std::vector<ManagedHook>> install_host_hooks(const std::string& root,
                                                    const std::string& path, AgentHost host,
                                                    bool hooks_wanted,
                                                    const InstallRecord* existing, bool dry_run,
                                                    std::vector<std::string>& actions,
                                                    std::vector<std::string>& warnings);

}  // namespace kf::cli
