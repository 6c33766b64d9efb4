/*
 * Installs the integration for one host and scope: a policy file, a skill file, hook settings and
 * an MCP registration, as far as paths for them exist. Root, host, recorded state and policy are
 * settled first, and the destinations are checked before any of them is written. Each step adds to
 * shared action and warning lists and returns what it owns or manages, which is gathered in one
 * InstallRecord. That record replaces the earlier one for the same host and scope, the state is
 * saved last, and a report is printed.
 */
#include "cli/agent/agent_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "cli/agent/agent_dispatcher.h"
#include "cli/agent/agent_policy.h"
#include "cli/agent/agent_status.h"
#include "cli/agent/hook_settings.h"
#include "cli/agent/mcp_registration.h"
#include "cli/agent/run_context.h"
#include "cli/agent/scope_root.h"
#include "core/provenance/digest.h"
#include "core/text/format.h"
#include "core/text/join.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::cli {
namespace {

// The "policy" member of the report.
JsonValue install_policy_value(const AgentPolicy& policy,
                               const std::optional<std::string>& policy_path) {
  JsonValue out = JsonValue::object();
  out["artifact_dir"] = policy.artifact_dir;
  out["capture"] = std::string(as_str(policy.capture));
  out["enforcement_enabled"] = policy.enforcement.enabled;
  out["hermetic"] = policy.hermetic;
  out["min_steps"] = policy.min_steps;
  // Null means that no policy file was found, so the values above are the defaults with the
  // requested mode. A project file that is yet to be created still shows its path.
  out["path"] = policy_path ? JsonValue(path_to_text(*policy_path)) : JsonValue(nullptr);
  out["persist_raw_content"] = policy.persist_raw_content;
  out["privacy"] = std::string(as_str(policy.privacy));
  out["verifier"] = policy.quality.verifier;
  return out;
}

// The record's lists in their canonical orders (byte order, stable).
void order_install_record(InstallRecord& record) {
  // The sort brings equal paths together, as std::unique drops only adjacent repeats. It is
  // stable, so of two entries with one path the one recorded first stays, with its digest and
  // kind.
  std::stable_sort(record.owned_paths.begin(), record.owned_paths.end(),
                   [](const OwnedPath& a, const OwnedPath& b) { return a.path < b.path; });
  record.owned_paths.erase(
      std::unique(record.owned_paths.begin(), record.owned_paths.end(),
                  [](const OwnedPath& a, const OwnedPath& b) { return a.path == b.path; }),
      record.owned_paths.end());
  std::sort(record.modified_paths.begin(), record.modified_paths.end());
  record.modified_paths.erase(
      std::unique(record.modified_paths.begin(), record.modified_paths.end()),
      record.modified_paths.end());
  std::stable_sort(record.managed_hooks.begin(), record.managed_hooks.end(),
                   [](const ManagedHook& a, const ManagedHook& b) {
                     return std::tie(a.path, a.event, a.fingerprint) <
                            std::tie(b.path, b.event, b.fingerprint);
                   });
  std::stable_sort(record.managed_configs.begin(), record.managed_configs.end(),
                   [](const ManagedConfig& a, const ManagedConfig& b) {
                     return std::tie(a.path, a.kind) < std::tie(b.path, b.kind);
                   });
}

std::string install_timestamp() {
  return text::format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().utc_now()));
}

// The outcome of choosing the policy.
struct InstallPolicyChoice {
  AgentPolicy policy;
  // The file the policy comes from or will be written to; empty when the defaults apply without a
  // file.
  std::optional<std::string> path;
  // The scope's own policy file, which an installation may create; empty in user scope.
  std::optional<std::string> target;
  // True when the environment named the policy file; the target is then neither written nor
  // recorded as owned.
  bool from_env = false;
};

// Settles the policy in this order: the file named by the environment, the scope's own file, or in
// user scope the project policy if it exists. The defaults hold only when there is no file to
// load; a file that fails to load is an error.
Result<InstallPolicyChoice> choose_install_policy(const std::string& root, AgentScope scope,
                                                  AgentMode requested_mode,
                                                  std::vector<std::string>& warnings) {
  InstallPolicyChoice choice;
  choice.policy.mode = requested_mode;
  choice.policy.enforcement.enabled = requested_mode == AgentMode::Enforce;
  if (scope != AgentScope::User) choice.target = platform::join_path(root, "kestrelfin.toml");
  if (auto from_env = read_env_var(kPolicyVar)) {
    auto abs = absolute_path(*from_env);
    if (!abs) return fail(std::move(abs.error()));
    choice.from_env = true;
    choice.path = *abs;
    if (!entry_exists_following(*abs)) {
      return fail("KESTRELFIN_POLICY does not exist: " + path_to_text(*abs));
    }
  } else if (choice.target) {
    choice.path = choice.target;
  } else {
    auto found = project_policy_path();
    if (!found) return fail(std::move(found.error()));
    if (entry_exists_following(*found)) choice.path = *found;
  }
  if (choice.path && entry_exists_following(*choice.path)) {
    auto loaded = load_agent_policy(*choice.path);
    if (!loaded) return fail(std::move(loaded.error()));
    // The loaded policy replaces the defaults as a whole, so its mode wins: a request for Enforce
    // with a file that sets another mode installs the file's mode and adds this warning.
    if (loaded->mode != requested_mode) {
      warnings.push_back(fmt::format("policy mode `{}` overrides requested --mode `{}`",
                                     as_str(loaded->mode), as_str(requested_mode)));
    }
    choice.policy = std::move(*loaded);
  }
  return choice;
}

}  // namespace

// Creates the policy file if it is missing and otherwise leaves it as it is. Returns the entry for
// the new record, or nothing when the file does not count as owned, which later keeps uninstall
// from deleting it.
Result<std::optional<OwnedPath>> write_project_policy(const std::string& root,
                                                      const std::string& path,
                                                      std::string_view text,
                                                      const std::vector<InstallRecord>& prior,
                                                      bool dry_run,
                                                      std::vector<std::string>& actions,
                                                      std::vector<std::string>& warnings) {
  if (auto st = ensure_not_symlink(path, "policy"); !st) return fail(std::move(st.error()));
  auto recorded = absolute_path_string(path);
  if (!recorded) return fail(std::move(recorded.error()));
  const OwnedPath* prior_entry = nullptr;
  // Looks through the records of all hosts and scopes, since several hosts can share one policy
  // file: a second host finds the first host's entry here and can take over its digest.
  for (const InstallRecord& record : prior) {
    for (const OwnedPath& owned : record.owned_paths) {
      if (prior_entry == nullptr && owned.path == *recorded && owned.kind == "policy") {
        prior_entry = &owned;
      }
    }
  }
  if (!entry_exists_following(path)) {
    actions.push_back("create policy " + path_to_text(path));
    if (!dry_run) {
      if (auto st = write_file_atomically(root, path, text, kScopePolicyLabel); !st) {
        return fail(std::move(st.error()));
      }
    }
    return std::optional<OwnedPath>(OwnedPath{*recorded, sha256_hex(text), "policy"});
  }
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::string digest = sha256_hex(*bytes);
  if (*bytes != text) {
    actions.push_back("preserve existing policy " + path_to_text(path));
    warnings.push_back(
        "existing kestrelfin.toml was not changed; its policy takes precedence over --mode");
  } else {
    actions.push_back("reuse existing policy " + path_to_text(path));
  }
  // Ownership carries over only while the file still has the recorded digest. An edited file, or
  // one with no earlier entry, is not claimed even if its bytes equal the generated text.
  if (prior_entry != nullptr && prior_entry->sha256 == digest) {
    return std::optional<OwnedPath>(OwnedPath{*recorded, digest, prior_entry->kind});
  }
  return std::optional<OwnedPath>();
}

Status install_agent_integration(AgentHost requested_host, AgentScope scope,
                                 AgentMode requested_mode, bool dry_run, TextJson format,
                                 Console& console) {
  auto root_result = resolve_scope_root(scope);
  if (!root_result) return fail(std::move(root_result.error()));
  const std::string root = std::move(*root_result);

  // Resolved before the state is searched, because the record lookup and the paths below need a
  // concrete host. The requested value survives only in the report.
  const AgentHost host =
      requested_host == AgentHost::Auto ? select_auto_host(probe_hosts(root)) : requested_host;

  const std::string state_path = install_state_path(root);
  if (auto st = confine_to_scope_root(root, state_path, kInstallStateLabel); !st) return st;
  auto loaded = load_install_state(state_path);
  if (!loaded) return fail(std::move(loaded.error()));
  // A reference into the loaded state, as is the existing pointer below, so loaded must stay alive
  // and unchanged until the end.
  const InstallState& before = loaded->state;
  const InstallRecord* existing = nullptr;
  for (const InstallRecord& record : before.installations) {
    if (record.host == host && record.scope == scope) {
      existing = &record;
      break;
    }
  }

  std::vector<std::string> actions;
  std::vector<std::string> warnings;
  auto choice = choose_install_policy(root, scope, requested_mode, warnings);
  if (!choice) return fail(std::move(choice.error()));
  const AgentPolicy& policy = choice->policy;

  const std::optional<std::string> skill_path = agent_skill_path(host, root);
  const std::optional<std::string> settings_path = hook_settings_path(host, scope, root);
  const std::optional<std::string> mcp_path = mcp_config_path(host, scope, root);
  // These destinations are checked before the first write, so that one outside the root stops the
  // installation while the files are still untouched. Empty paths are skipped. The policy, skill
  // and settings steps check again just before their work, as the file system may have changed in
  // between.
  const std::pair<const std::optional<std::string>*, std::string_view> preflight[] = {
      {&choice->target, kScopePolicyLabel},
      {&skill_path, kAgentSkillLabel},
      {&settings_path, kHookSettingsLabel},
      {&mcp_path, kMcpConfigLabel}};
  for (const auto& [path, label] : preflight) {
    if (!*path) continue;
    if (auto st = confine_to_scope_root(root, **path, label); !st) return st;
  }

  // The invalid file is backed up before anything else is written, and a failed backup ends the
  // installation, so its content is not lost when the state is replaced below.
  if (loaded->invalid) {
    warnings.push_back("existing invalid state will be backed up before replacement: " +
                       path_to_text(state_path));
    if (!dry_run) {
      if (auto backup = timestamped_backup_path(state_path, "invalid"); !backup) {
        return fail(std::move(backup.error()));
      }
    }
  }

  InstallRecord record;
  record.host = host;
  record.scope = scope;
  record.mode = policy.mode;

  if (!choice->from_env && choice->target) {
    if (auto st = confine_to_scope_root(root, *choice->target, kScopePolicyLabel); !st) return st;
    auto owned = write_project_policy(root, *choice->target, policy.to_toml_text(),
                                      before.installations, dry_run, actions, warnings);
    if (!owned) return fail(std::move(owned.error()));
    if (*owned) record.owned_paths.push_back(std::move(**owned));
  }

  if (skill_path) {
    if (auto st = confine_to_scope_root(root, *skill_path, kAgentSkillLabel); !st) return st;
    auto owned =
        write_agent_skill(root, *skill_path, before.installations, dry_run, actions, warnings);
    if (!owned) return fail(std::move(owned.error()));
    if (*owned) record.owned_paths.push_back(std::move(**owned));
  } else {
    actions.push_back("record generic policy/state integration");
  }

  if (settings_path) {
    if (auto st = confine_to_scope_root(root, *settings_path, kHookSettingsLabel); !st) return st;
    const bool hooks_wanted = policy.captures_automatically();
    auto hooks = install_host_hooks(root, *settings_path, host, hooks_wanted, existing, dry_run,
                                    actions, warnings);
    if (!hooks) return fail(std::move(hooks.error()));
    record.managed_hooks = std::move(*hooks);
    // The settings file counts as modified only when hooks are recorded for it. Uninstall relies
    // on this pairing: a record with modified paths but no hooks is treated as a legacy one and
    // gets a warning.
    if (!record.managed_hooks.empty()) {
      auto abs = absolute_path_string(*settings_path);
      if (!abs) return fail(std::move(abs.error()));
      record.modified_paths.push_back(std::move(*abs));
    }
  }

  bool registered = false;
  if (mcp_path) {
    auto configs = register_mcp_server(root, *mcp_path, host, existing, dry_run, actions, warnings);
    if (!configs) return fail(std::move(configs.error()));
    record.managed_configs = std::move(configs->first);
    registered = configs->second;
  }

  // Must come before the comparison below, where a mere difference in order would count as a
  // change.
  order_install_record(record);
  auto root_text = absolute_path_string(root);
  if (!root_text) return fail(std::move(root_text.error()));
  record.root = std::move(*root_text);
  // Keeping the first time lets a repeated installation with the same results compare equal; a new
  // time would make each run rewrite the state.
  record.installed_at = existing != nullptr ? existing->installed_at : install_timestamp();

  InstallState after;
  for (const InstallRecord& r : before.installations) {
    if (!(r.host == host && r.scope == scope)) after.installations.push_back(r);
  }
  after.installations.push_back(record);
  std::stable_sort(after.installations.begin(), after.installations.end(),
                   [](const InstallRecord& a, const InstallRecord& b) {
                     return std::pair(as_str(a.scope), as_str(a.host)) <
                            std::pair(as_str(b.scope), as_str(b.host));
                   });
  // Invalid state forces a write even if the records compare equal. A dry run reports the value
  // that a real run would act on.
  const bool changed = !(after == before) || loaded->invalid;
  // Saved after the steps above, so the new record is stored only once they have all succeeded.
  if (changed && !dry_run) {
    if (auto st = write_install_state(root, state_path, after); !st) return st;
    actions.push_back("write state " + path_to_text(state_path));
  }
  if (actions.empty()) actions.push_back("no changes; installation is already current");

  // The generic host does not count as capturing automatically, even if hooks were recorded.
  const bool automatic_capture = host != AgentHost::Generic && !record.managed_hooks.empty();
  JsonValue report = JsonValue::object();
  report["actions"] = actions;
  report["automatic_capture"] = automatic_capture;
  report["capture_reason"] = nullptr;
  report["capture_status"] =
      automatic_capture ? "complete_when_transcript_available" : "disabled";
  report["changed"] = changed;
  report["command"] = "install";
  report["dry_run"] = dry_run;
  report["hook_trust_required"] = host == AgentHost::Codex || host == AgentHost::Gemini;
  report["host"] = std::string(as_str(host));
  report["mcp_registered"] = registered;
  report["mode"] = std::string(as_str(policy.mode));
  report["ok"] = true;
  report["policy"] = install_policy_value(policy, choice->path);
  report["record"] = install_record_value(record);
  report["requested_host"] = std::string(as_str(requested_host));
  report["requested_mode"] = std::string(as_str(requested_mode));
  report["root"] = path_to_text(root);
  report["schema_version"] = 1;
  report["scope"] = std::string(as_str(scope));
  report["state_path"] = path_to_text(state_path);
  report["warnings"] = warnings;

  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} KestrelFin for {} at {} scope in {} mode.",
                              dry_run ? "Would install" : "Installed", as_str(host),
                              as_str(scope), as_str(policy.mode)));
  for (const std::string& action : actions) lines.push_back("- " + action);
  return print_command_output(format, report, text::join(lines, "\n"), console);
}

}  // namespace kf::cli
