/*
 * Builds each host's hook groups and merges them into that host's JSON settings file, taking out
 * the groups an earlier install recorded. A group is identified by the digest of its compact JSON,
 * so the entry builders, the fingerprint and the removal step depend on the same exact content.
 * Installation reads the document, removes recorded groups, appends the current ones, and compares
 * the resulting text with the file before it backs up and writes. A dry run follows the same path
 * and reports the same actions, but stops short of backups and writes.
 */
#include "cli/agent/hook_settings.h"

#include <fmt/format.h>

#include "cli/agent/scope_root.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "ingest/json_access.h"
#include "pipeline/audit_options.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::cli {
namespace {

// This text is part of the fingerprinted group, so changing it gives new fingerprints. Groups from
// an earlier install are still found, because removal compares against the recorded fingerprint
// and not against a freshly built group.
std::string hook_command(AgentHost host, std::string_view event_value) {
  return fmt::format("kestrelfin agent hook --host {} --event {}", as_str(host), event_value);
}

// {"hooks": [handler]}.
JsonValue single_handler_group(JsonValue handler) {
  JsonValue group = JsonValue::object();
  group["hooks"] = JsonValue::array({std::move(handler)});
  return group;
}

// The Codex and Claude Code handler shape.
std::pair<std::string, JsonValue> status_message_entry(AgentHost host, std::string_view event_key,
                                                       std::string_view event_value, int timeout,
                                                       std::string_view status_message) {
  JsonValue handler = JsonValue::object();
  handler["type"] = "command";
  handler["command"] = hook_command(host, event_value);
  handler["timeout"] = timeout;
  handler["statusMessage"] = std::string(status_message);
  return {std::string(event_key), single_handler_group(std::move(handler))};
}

}  // namespace

std::optional<std::string> hook_settings_path(AgentHost host, AgentScope scope,
                                              const std::string& root) {
  switch (host) {
    case AgentHost::Codex:
      return platform::join_path(platform::join_path(root, ".codex"), "hooks.json");
    // Below a root /w, project scope gives /w/.claude/settings.local.json and any other scope
    // gives /w/.claude/settings.json. Claude is the one host here whose file name depends on the
    // scope.
    case AgentHost::Claude:
      return platform::join_path(
          platform::join_path(root, ".claude"),
          scope == AgentScope::Project ? "settings.local.json" : "settings.json");
    case AgentHost::Gemini:
      return platform::join_path(platform::join_path(root, ".gemini"), "settings.json");
    case AgentHost::Generic:
    case AgentHost::Auto:
      break;
  }
  return std::nullopt;
}

// Both sides are made absolute before the comparison, so a relative record can still match. A host
// without a settings file gives false before either conversion can fail.
Result<bool> hook_settings_path_matches(AgentScope scope, AgentHost host,
                                        const std::string& recorded, const std::string& root) {
  auto expected = hook_settings_path(host, scope, root);
  if (!expected) return false;
  auto expected_text = absolute_path_string(*expected);
  if (!expected_text) return fail(std::move(expected_text.error()));
  auto recorded_text = absolute_path_string(recorded);
  if (!recorded_text) return fail(std::move(recorded_text.error()));
  return *expected_text == *recorded_text;
}

std::pair<std::string, JsonValue> build_codex_hook_entry(std::string_view event_key,
                                                         std::string_view event_value,
                                                         int timeout,
                                                         std::string_view status_message) {
  return status_message_entry(AgentHost::Codex, event_key, event_value, timeout, status_message);
}

std::pair<std::string, JsonValue> build_claude_hook_entry(std::string_view event_key,
                                                          std::string_view event_value,
                                                          int timeout,
                                                          std::string_view status_message) {
  return status_message_entry(AgentHost::Claude, event_key, event_value, timeout, status_message);
}

// Gemini handlers carry a name and a description in place of the statusMessage used for the other
// two hosts, so they do not go through status_message_entry.
std::pair<std::string, JsonValue> build_gemini_hook_entry(std::string_view event_key,
                                                          std::string_view name,
                                                          std::string_view event_value,
                                                          int timeout,
                                                          std::string_view description) {
  JsonValue handler = JsonValue::object();
  handler["name"] = std::string(name);
  handler["type"] = "command";
  handler["command"] = hook_command(AgentHost::Gemini, event_value);
  handler["timeout"] = timeout;
  handler["description"] = std::string(description);
  return {std::string(event_key), single_handler_group(std::move(handler))};
}

// The order matters: groups are appended and their ManagedHook records returned in this sequence.
// The event value must agree with what `agent hook --event` accepts, while the event key is the
// host's own spelling.
std::vector<std::pair<std::string, JsonValue>> host_hook_entries(AgentHost host) {
  switch (host) {
    case AgentHost::Codex:
      return {build_codex_hook_entry("SessionStart", "session-start", 10,
                                     "Loading KestrelFin coach context"),
              build_codex_hook_entry("SubagentStart", "subagent-start", 10,
                                     "Linking KestrelFin child run"),
              build_codex_hook_entry("SubagentStop", "subagent-stop", 30,
                                     "Recording KestrelFin child run"),
              build_codex_hook_entry("Stop", "stop", 60, "Finalizing KestrelFin run")};
    case AgentHost::Claude:
      return {build_claude_hook_entry("SessionStart", "session-start", 10,
                                      "Loading KestrelFin coach context"),
              build_claude_hook_entry("SessionEnd", "session-end", 60,
                                      "Finalizing KestrelFin run"),
              build_claude_hook_entry("SubagentStart", "subagent-start", 10,
                                      "Linking KestrelFin child run"),
              build_claude_hook_entry("SubagentStop", "subagent-stop", 30,
                                      "Recording KestrelFin child run")};
    // These timeouts are on another scale than those above: the session start has 10000 here and
    // 10 for Codex and Claude, so values cannot be copied between hosts.
    case AgentHost::Gemini:
      return {build_gemini_hook_entry("SessionStart", "kestrelfin-session-start", "session-start",
                                      10000, "Load advisory KestrelFin coach context"),
              build_gemini_hook_entry("AfterAgent", "kestrelfin-after-agent", "after-agent",
                                      60000, "Audit the completed Gemini turn locally"),
              build_gemini_hook_entry("SessionEnd", "kestrelfin-session-end", "session-end",
                                      60000, "Finalize the local KestrelFin run"),
              build_gemini_hook_entry("PreCompress", "kestrelfin-pre-compress", "pre-compress",
                                      10000, "Record a context-compression boundary")};
    case AgentHost::Generic:
    case AgentHost::Auto:
      break;
  }
  return {};
}

// Hashing the compact text of the parsed value, not the file's bytes, means that reindenting the
// settings file does not make a group look modified.
std::string json_fingerprint(const JsonValue& value) {
  return sha256_hex(json::to_compact_text(value));
}

Result<JsonValue> read_settings_object(const std::string& path, bool dry_run,
                                       std::vector<std::string>& warnings) {
  if (!entry_exists_following(path)) return JsonValue::object();
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text.error()));
  auto parsed = ingest::read_json_document(*text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  // The warning is also given in a dry run, which makes no copy.
  warnings.push_back("malformed/non-object settings will be backed up before replacement: " +
                     path_to_text(path));
  if (!dry_run) {
    // A failed backup ends the call here, before the caller can replace the only copy of the
    // unreadable document.
    if (auto backup = timestamped_backup_path(path, "invalid"); !backup) {
      return fail(std::move(backup.error()));
    }
  }
  return JsonValue::object();
}

// Whatever non-object value stood there is discarded: {"hooks": 5} becomes {"hooks": {}}. The
// reference points into `value`, so it must not be used after `value` is reassigned or gains other
// members.
JsonValue& object_entry_mut(JsonValue& value, const std::string& key) {
  if (!value.is_object()) value = JsonValue::object();
  JsonValue& member = value[key];
  if (!member.is_object()) member = JsonValue::object();
  return member;
}

// The two counts add up to the number of records. With two recorded hooks of which the user edited
// one, the result is (1, 1) and the edited group stays. An array that becomes empty is kept under
// its event key.
std::pair<std::size_t, std::size_t> remove_managed_hook_groups(
    JsonValue& settings, const std::vector<ManagedHook>& recorded) {
  if (recorded.empty()) return {0, 0};
  if (!settings.is_object()) return {0, recorded.size()};
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return {0, recorded.size()};
  std::size_t removed = 0;
  std::size_t unmatched = 0;
  for (const ManagedHook& hook : recorded) {
    auto groups = hooks->find(hook.event);
    bool found = false;
    if (groups != hooks->end() && groups->is_array()) {
      // Testing before decrementing keeps the unsigned index in range: size 3 visits 2, 1, 0, and
      // an empty array visits nothing.
      for (std::size_t i = groups->size(); i-- > 0;) {
        if (json_fingerprint((*groups)[i]) == hook.fingerprint) {
          groups->erase(i);
          found = true;
          // One record removes at most one group. For [A, B, A] and a single record of A, index 2
          // goes and [A, B] remains.
          break;
        }
      }
    }
    ++(found ? removed : unmatched);
  }
  return {removed, unmatched};
}

// Removal has to precede the append. Since removal takes the last match, the reverse order would
// delete the group just added and keep the old one. The returned records describe the new groups
// only, in a dry run too.
Result<std::vector<ManagedHook>> install_host_hooks(const std::string& root,
                                                    const std::string& path, AgentHost host,
                                                    bool hooks_wanted,
                                                    const InstallRecord* existing, bool dry_run,
                                                    std::vector<std::string>& actions,
                                                    std::vector<std::string>& warnings) {
  if (auto st = ensure_not_symlink(path, kHookSettingsLabel); !st) return fail(std::move(st.error()));
  const std::string path_text = absolute_path_string(path).value_or(std::string());
  std::vector<ManagedHook> earlier;
  if (existing != nullptr) {
    // A record can list hooks of other files; only those for this path may be looked up here, or
    // the rest would be reported as user-modified.
    for (const ManagedHook& hook : existing->managed_hooks) {
      if (hook.path == path_text) earlier.push_back(hook);
    }
  }
  // With nothing to add or remove the file is not even read, so a malformed one causes no warning
  // or backup.
  if (!hooks_wanted && earlier.empty()) return std::vector<ManagedHook>{};

  auto settings = read_settings_object(path, dry_run, warnings);
  if (!settings) return fail(std::move(settings.error()));
  if (existing != nullptr) {
    const auto [removed, unmatched] = remove_managed_hook_groups(*settings, earlier);
    (void)removed;
    if (unmatched > 0) {
      warnings.push_back(fmt::format(
          "{} previously managed hook(s) were user-modified and left in place", unmatched));
    }
    // The record says files were changed but names no hook for this one, so no group can be proved
    // to be the installer's.
    if (earlier.empty() && !existing->modified_paths.empty()) {
      warnings.push_back(
          "legacy hook state had no exact fingerprints; existing handlers were preserved");
    }
  }

  std::vector<ManagedHook> added;
  if (hooks_wanted) {
    auto abs = absolute_path_string(path);
    if (!abs) return fail(std::move(abs.error()));
    JsonValue& hooks = object_entry_mut(*settings, "hooks");
    for (auto& [event_key, group] : host_hook_entries(host)) {
      // The fingerprint is taken before the group is moved into the array, after which `group` no
      // longer holds the content.
      std::string fingerprint = json_fingerprint(group);
      JsonValue& groups = hooks[event_key];
      // Covers an event key that was just created as well as one holding some other type, whose
      // value is replaced.
      if (!groups.is_array()) groups = JsonValue::array();
      groups.push_back(std::move(group));
      added.push_back({*abs, event_key, std::move(fingerprint)});
    }
  }

  const std::string text = json::to_pretty_text(*settings);
  // Reinstalling over [user, own] removes and re-adds the own group, giving the same order. If the
  // file already has this pretty-printed form, the texts are equal and neither an action nor a
  // backup results.
  if (entry_exists_following(path)) {
    auto current = platform::read_file(path);
    if (current && *current == text) return added;
  }
  actions.push_back(fmt::format("update {} hooks in {}", as_str(host), path_to_text(path)));
  if (dry_run) return added;
  // The backup comes before the write, and its failure leaves the settings file as it was.
  if (auto backup = timestamped_backup_path(path, "bak"); !backup) {
    return fail(std::move(backup.error()));
  }
  if (auto st = write_file_atomically(root, path, text, kHookSettingsLabel); !st) {
    return fail(std::move(st.error()));
  }
  return added;
}

}  // namespace kf::cli
