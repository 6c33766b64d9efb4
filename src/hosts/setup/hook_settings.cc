/*
 * Builds the hook groups that make a host run `agent hook`, and merges them into or strips them
 * from a settings document held in memory. Ownership is decided by parsing each handler's command
 * text, while the recorded fingerprints only tell whether a group of ours was changed since
 * install. A merge first checks the shape, then clears groups under events no longer used, then
 * keeps or replaces the group of each current event. Merge and removal share one stripping routine
 * and report through HookGroupEdit, whose added list is what the caller can record for the next
 * run. Writing the document back is left to the caller.
 */
#include "hosts/setup/hook_settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "hosts/host_table.h"
#include "hosts/scope_root.h"
#include "hosts/setup/program_lookup.h"
#include "hosts/setup/settings_text.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// agent_hook_event parses this text back, so the wording, the order of the options and the single
// spaces must change in both places together. Otherwise installed handlers stop being recognised
// and repeated installs pile up groups.
std::string hook_command(std::string_view program, AgentHost host, std::string_view event_value) {
  return fmt::format("{} agent hook --host {} --event {}", program, as_str(host), event_value);
}

// {"hooks": [handler]}.
JsonValue single_handler_group(JsonValue handler) {
  JsonValue group = JsonValue::object();
  group["hooks"] = JsonValue::array({std::move(handler)});
  return group;
}

// The handlers array of a group, when it has one.
const JsonValue* group_handlers(const JsonValue& group) {
  // The pointer returned below points into `group`, so it is good only until that group is changed
  // or erased.
  if (!group.is_object()) return nullptr;
  auto it = group.find("hooks");
  return it != group.end() && it->is_array() ? &*it : nullptr;
}

// Whether `group` holds a handler of ours, and whether it holds nothing else.
std::pair<bool, bool> group_ownership(const JsonValue& group, AgentHost host) {
  const JsonValue* handlers = group_handlers(group);
  if (handlers == nullptr) return {false, false};
  bool any = false;
  // Stays true for an empty array, which is why the result combines it with `any`. [ours] gives
  // {true, true}, [ours, other] gives {true, false} and [] gives {false, false}.
  bool all = true;
  for (const JsonValue& handler : *handlers) {
    const bool ours = agent_hook_event(handler, host).has_value();
    any = any || ours;
    all = all && ours;
  }
  return {any, any && all};
}

bool fingerprint_recorded(const std::vector<ManagedHook>& recorded, const std::string& event,
                          const std::string& fingerprint) {
  // The record's path takes no part in the match; only event and fingerprint count.
  return std::any_of(recorded.begin(), recorded.end(), [&](const ManagedHook& h) {
    return h.event == event && h.fingerprint == fingerprint;
  });
}

// Takes the groups of ours out of the event array `groups` (only our
// handlers out of a group that also holds others); returns how many, and
// counts in `edited` those not recorded as they are.
std::size_t strip_agent_groups(JsonValue& groups, AgentHost host, const std::string& event,
                               const std::vector<ManagedHook>& recorded, std::size_t& edited) {
  std::size_t removed = 0;
  // Walks from the back, so that erasing a group does not shift those still to be visited.
  for (std::size_t i = groups.size(); i-- > 0;) {
    JsonValue& group = groups[i];
    const auto [ours, only_ours] = group_ownership(group, host);
    if (!ours) continue;
    ++removed;
    // The fingerprint has to be taken before handlers are erased below. A group shared with other
    // handlers counts as edited, since install writes groups with a single handler. With one
    // recorded, one changed and one shared group, the function returns 3 and adds 2 to `edited`.
    if (!only_ours || !fingerprint_recorded(recorded, event, json_fingerprint(group))) ++edited;
    if (only_ours) {
      groups.erase(i);
      continue;
    }
    // At least one handler here is not ours, so the array cannot end up empty and the group stays.
    JsonValue& handlers = group["hooks"];
    for (std::size_t j = handlers.size(); j-- > 0;) {
      if (agent_hook_event(handlers[j], host)) handlers.erase(j);
    }
  }
  return removed;
}

}  // namespace

std::optional<std::string> hook_settings_path(AgentHost host, AgentScope scope,
                                              const std::string& root) {
  const HostFacts* row = host_facts(host);
  if (row == nullptr) return std::nullopt;
  return platform::join_path(
      host_config_home(host, scope, root)->path,
      std::string(scope == AgentScope::Project ? row->project_hooks : row->hooks));
}

Result<bool> hook_settings_path_matches(AgentScope scope, AgentHost host,
                                        const std::string& recorded, const std::string& root) {
  auto expected = hook_settings_path(host, scope, root);
  if (!expected) return false;
  // Both paths are made absolute before comparing, so a recorded relative path can still match. A
  // path that cannot be made absolute is an error and not a mismatch.
  auto expected_text = absolute_path_string(*expected);
  if (!expected_text) return fail(std::move(expected_text.error()));
  auto recorded_text = absolute_path_string(recorded);
  if (!recorded_text) return fail(std::move(recorded_text.error()));
  return *expected_text == *recorded_text;
}

std::vector<std::pair<std::string, JsonValue>> host_hook_entries(AgentHost host,
                                                                 std::string_view program) {
  std::vector<std::pair<std::string, JsonValue>> out;
  const HostFacts* row = host_facts(host);
  if (row == nullptr) return out;
  // A change to any member set here changes the group's fingerprint and its equality with
  // installed groups, so the next merge replaces those.
  for (const HookSpec& spec : row->hook_groups) {
    JsonValue handler = JsonValue::object();
    if (row->hook_shape == HookShape::NameAndDescription) {
      handler["name"] = std::string(spec.name);
      handler["description"] = std::string(spec.text);
    } else {
      handler["statusMessage"] = std::string(spec.text);
    }
    handler["type"] = "command";
    handler["command"] = hook_command(program, host, spec.event);
    handler["timeout"] = spec.timeout;
    out.emplace_back(std::string(spec.key), single_handler_group(std::move(handler)));
  }
  return out;
}

std::string json_fingerprint(const JsonValue& value) {
  // Hashing the compact text makes the result independent of the file's indentation and line
  // breaks. A different serialisation would make every fingerprint recorded so far look edited.
  return sha256_hex(json::to_compact_text(value));
}

std::optional<std::string> agent_hook_event(const JsonValue& handler, AgentHost host) {
  if (!handler.is_object()) return std::nullopt;
  auto command = handler.find("command");
  if (command == handler.end() || !command->is_string()) return std::nullopt;
  // Any program word: the path may be another install's or edited by hand;
  // the arguments are what make the command ours.
  const auto [word, rest] = split_program_word(command->get_ref<const std::string&>());
  if (word.empty()) return std::nullopt;
  const std::string prefix = fmt::format("agent hook --host {} --event ", as_str(host));
  if (!rest.starts_with(prefix)) return std::nullopt;
  std::string_view event = rest.substr(prefix.size());
  while (!event.empty() && event.back() == ' ') event.remove_suffix(1);
  // Trailing spaces are already cut, so "--event stop  " gives "stop". A space still left means a
  // further argument, as in "--event stop --x", and the handler is then not ours.
  if (event.empty() || event.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(event);
}

std::optional<std::string> agent_hook_program(const JsonValue& settings, AgentHost host) {
  if (!settings.is_object()) return std::nullopt;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return std::nullopt;
  for (const JsonValue& groups : *hooks) {
    if (!groups.is_array()) continue;
    for (const JsonValue& group : groups) {
      const JsonValue* handlers = group_handlers(group);
      if (handlers == nullptr) continue;
      for (const JsonValue& handler : *handlers) {
        if (!agent_hook_event(handler, host)) continue;
        // The lookup and get_ref rely on agent_hook_event having just shown that "command" exists
        // and is a string.
        return split_program_word(handler["command"].get_ref<const std::string&>()).first;
      }
    }
  }
  return std::nullopt;
}

std::size_t count_agent_hook_groups(const JsonValue& settings, AgentHost host,
                                    const std::string& event) {
  if (!settings.is_object()) return 0;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return 0;
  auto groups = hooks->find(event);
  if (groups == hooks->end() || !groups->is_array()) return 0;
  // A group shared with other handlers counts too, as only the first half of group_ownership is
  // used.
  return static_cast<std::size_t>(
      std::count_if(groups->begin(), groups->end(),
                    [host](const JsonValue& group) { return group_ownership(group, host).first; }));
}

std::optional<std::string> hooks_member_problem(const JsonValue& settings) {
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || hooks->is_object()) return std::nullopt;
  return fmt::format("its \"hooks\" member is {}, not an object", json::json_kind_phrase(*hooks));
}

Result<HookGroupEdit> merge_host_hooks(JsonValue& settings, const std::string& path, AgentHost host,
                                       std::string_view program, bool wanted,
                                       const std::vector<ManagedHook>& recorded,
                                       std::vector<std::string>& warnings) {
  // All checks that can fail run before the first change, so a failed merge leaves `settings` as
  // it was.
  if (auto problem = hooks_member_problem(settings)) return fail(*problem);
  std::vector<std::pair<std::string, JsonValue>> fresh;
  if (wanted) fresh = host_hook_entries(host, program);
  // `fresh` is empty when the groups are not wanted, so an event that is not an array does not
  // stop a removal; remove_host_hooks passes over it.
  for (const auto& [event, group] : fresh) {
    auto hooks = settings.find("hooks");
    if (hooks == settings.end()) continue;
    auto groups = hooks->find(event);
    if (groups != hooks->end() && !groups->is_array()) {
      return fail(fmt::format("its \"hooks\" member \"{}\" is {}, not an array", event,
                              json::json_kind_phrase(*groups)));
    }
  }
  HookGroupEdit edit;
  if (!wanted) {
    edit = remove_host_hooks(settings, host, recorded);
    if (edit.removed > 0) {
      warnings.push_back(
          fmt::format("removed {} KestrelFin hook group(s) from {}: the policy "
                      "does not capture automatically",
                      edit.removed, path_to_text(path)));
    }
    return edit;
  }
  JsonValue& hooks = settings["hooks"];
  // Only the null that indexing has just inserted for a missing "hooks" gets here, as other types
  // were refused above.
  if (!hooks.is_object()) hooks = JsonValue::object();
  // Groups of ours under events this version does not install go.
  std::vector<std::string> stale;
  for (auto& [event, groups] : hooks.items()) {
    const bool installed = std::any_of(fresh.begin(), fresh.end(),
                                       [&](const auto& entry) { return entry.first == event; });
    // An unused event whose value is not an array cannot hold a group of ours and is left alone.
    if (installed || !groups.is_array()) continue;
    const std::size_t before = groups.size();
    std::size_t edited = 0;
    const std::size_t removed = strip_agent_groups(groups, host, event, recorded, edited);
    if (removed == 0) continue;
    edit.removed += removed;
    edit.edited += edited;
    warnings.push_back(
        fmt::format("removed {} KestrelFin hook group(s) under {} from {}, an "
                    "event it no longer uses",
                    removed, event, path_to_text(path)));
    if (before > 0 && groups.empty()) stale.push_back(event);
  }
  // Erased after the loop, because removing members while items() walks the object would disturb
  // the walk.
  for (const std::string& event : stale) hooks.erase(event);
  for (const auto& [event, group] : fresh) {
    JsonValue& groups = hooks[event];
    if (!groups.is_array()) groups = JsonValue::array();
    // Counted before anything is taken out, since the count decides between keeping, replacing and
    // plain appending.
    const std::size_t ours = count_agent_hook_groups(settings, host, event);
    const std::string fingerprint = json_fingerprint(group);
    if (ours == 1) {
      // The comparison covers the whole group, so a changed timeout or an extra member is enough
      // to have it replaced. With two exact copies `ours` is 2, this branch is passed over, and
      // both go before one is appended.
      auto same = std::find(groups.begin(), groups.end(), group);
      if (same != groups.end()) {
        // A kept group is still reported as added; otherwise the caller's new record would lack it
        // and a later removal would count it as edited.
        edit.added.push_back({path, event, fingerprint});
        continue;
      }
    }
    if (ours > 0) {
      // A group exactly as an earlier install recorded it is replaced
      // silently (its program or this version changed); any other is news.
      std::size_t edited = 0;
      // Handlers of others in a shared group stay in that group, and the fresh one is appended as
      // a group of its own.
      edit.removed += strip_agent_groups(groups, host, event, recorded, edited);
      edit.edited += edited;
      // Repeated groups get this one warning even when some were also edited; edit.edited still
      // counts those.
      if (ours > 1) {
        warnings.push_back(fmt::format("replaced {} KestrelFin {} hook groups in {} by one", ours,
                                       event, path_to_text(path)));
      } else if (edited > 0) {
        warnings.push_back(fmt::format("replaced the edited KestrelFin {} hook group in {}", event,
                                       path_to_text(path)));
      }
    }
    groups.push_back(group);
    edit.added.push_back({path, event, fingerprint});
  }
  return edit;
}

HookGroupEdit remove_host_hooks(JsonValue& settings, AgentHost host,
                                const std::vector<ManagedHook>& recorded) {
  HookGroupEdit edit;
  if (!settings.is_object()) return edit;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return edit;
  std::vector<std::string> emptied;
  for (auto& [event, groups] : hooks->items()) {
    // Skipping empty arrays here leaves an event that was empty before in place.
    if (!groups.is_array() || groups.empty()) continue;
    // The removed count is returned per event, while the edited count accumulates directly in
    // `edit` across the events.
    const std::size_t removed = strip_agent_groups(groups, host, event, recorded, edit.edited);
    edit.removed += removed;
    if (removed > 0 && groups.empty()) emptied.push_back(event);
  }
  for (const std::string& event : emptied) hooks->erase(event);
  // "hooks" goes only when this call took something out, so an empty one that was there before
  // stays.
  if (edit.removed > 0 && hooks->empty()) settings.erase("hooks");
  return edit;
}

}  // namespace kf::hosts
