/*
 * Installs the agent integration for one host in one scope, and reports what was done or, in a dry
 * run, what would be done. Planning comes first: it resolves the root, the policy and the paths,
 * then edits the host's files in memory, so a refusal there leaves the disk untouched. The plan
 * then passes through the writing of files, the recording of state and the building of the report.
 * Those stages share two objects: the plan, whose record and warnings keep growing, and the
 * outcome, which gathers actions and created paths. State is written last, after the files it
 * describes.
 */
#include "hosts/setup/agent_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <initializer_list>
#include <set>
#include <tuple>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/text/format.h"
#include "core/text/join.h"
#include "hosts/agent_policy.h"
#include "hosts/capture/run_context.h"
#include "hosts/host_table.h"
#include "hosts/scope_root.h"
#include "hosts/setup/agent_status.h"
#include "hosts/setup/hook_settings.h"
#include "hosts/setup/mcp_registration.h"
#include "hosts/setup/program_lookup.h"
#include "hosts/setup/settings_text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// The "policy" member of the report.
struct InstallPolicyObject {
  std::string artifact_dir;
  CaptureMode capture = CaptureMode::Auto;
  bool enforcement_enabled = false;
  bool hermetic = true;
  std::uint64_t min_steps = 0;
  // Also set when the policy file is still to be created: choose_install_policy names the root's
  // kestrelfin.toml whether or not it is there.
  std::optional<std::string> path;  // null for the built-in default policy
  bool persist_raw_content = false;
  PrivacyMode privacy = PrivacyMode::LocalRedacted;
  std::string verifier;
};

// The report of `agent install`.
struct InstallReportObject {
  std::vector<std::string> actions;
  bool automatic_capture = false;
  std::optional<std::string> capture_reason;  // always null
  std::string capture_status;
  bool changed = false;
  std::string command = "install";
  bool dry_run = false;
  bool hook_trust_required = false;
  AgentHost host = AgentHost::Generic;
  bool mcp_registered = false;
  AgentMode mode = AgentMode::Coach;
  // Keeps its default, because the report is built only after planning, writing and recording have
  // all succeeded; a failure is returned as a Status instead.
  bool ok = true;
  InstallPolicyObject policy;
  JsonValue record;
  AgentHost requested_host = AgentHost::Auto;
  AgentMode requested_mode = AgentMode::Coach;
  std::string root;
  std::uint32_t schema_version = 1;
  AgentScope scope = AgentScope::Project;
  std::string state_path;
  std::vector<std::string> warnings;
};

}  // namespace
}  // namespace kf::hosts

namespace kf::json {
KF_JSON_RECORD_NAMED(hosts::InstallPolicyObject, "InstallPolicy", KF_REQUIRED(artifact_dir),
                     KF_REQUIRED(capture), KF_REQUIRED(enforcement_enabled), KF_REQUIRED(hermetic),
                     KF_REQUIRED(min_steps), KF_REQUIRED(path), KF_REQUIRED(persist_raw_content),
                     KF_REQUIRED(privacy), KF_REQUIRED(verifier));
KF_JSON_RECORD_NAMED(hosts::InstallReportObject, "InstallReport", KF_REQUIRED(actions),
                     KF_REQUIRED(automatic_capture), KF_REQUIRED(capture_reason),
                     KF_REQUIRED(capture_status), KF_REQUIRED(changed), KF_REQUIRED(command),
                     KF_REQUIRED(dry_run), KF_REQUIRED(hook_trust_required), KF_REQUIRED(host),
                     KF_REQUIRED(mcp_registered), KF_REQUIRED(mode), KF_REQUIRED(ok),
                     KF_REQUIRED(policy), KF_REQUIRED(record), KF_REQUIRED(requested_host),
                     KF_REQUIRED(requested_mode), KF_REQUIRED(root), KF_REQUIRED(schema_version),
                     KF_REQUIRED(scope), KF_REQUIRED(state_path), KF_REQUIRED(warnings));
}  // namespace kf::json

namespace kf::hosts {
namespace {

// Flattens the nested enforcement and quality settings into the report's single level. The
// policy's mode is left out because the report carries it as a member of its own.
InstallPolicyObject install_policy_object(const AgentPolicy& policy,
                                          const std::optional<std::string>& policy_path) {
  InstallPolicyObject out;
  out.artifact_dir = policy.artifact_dir;
  out.capture = policy.capture;
  out.enforcement_enabled = policy.enforcement.enabled;
  out.hermetic = policy.hermetic;
  out.min_steps = policy.min_steps;
  if (policy_path) out.path = path_to_text(*policy_path);
  out.persist_raw_content = policy.persist_raw_content;
  out.privacy = policy.privacy;
  out.verifier = policy.quality.verifier;
  return out;
}

// The record's lists in their canonical orders (byte order, stable).
void order_install_record(InstallRecord& record) {
  // Sorting brings equal paths together, which std::unique needs since it drops only adjacent
  // duplicates. Because the sort is stable, the entry pushed first survives: for one path, the
  // policy's entry would win over the skill's, as write_install_files pushes the policy first.
  std::stable_sort(record.owned_paths.begin(), record.owned_paths.end(),
                   [](const OwnedPath& a, const OwnedPath& b) { return a.path < b.path; });
  record.owned_paths.erase(
      std::unique(record.owned_paths.begin(), record.owned_paths.end(),
                  [](const OwnedPath& a, const OwnedPath& b) { return a.path == b.path; }),
      record.owned_paths.end());
  // A plain sort is enough here, since equal strings cannot be told apart and duplicates are
  // dropped right after.
  std::sort(record.modified_paths.begin(), record.modified_paths.end());
  record.modified_paths.erase(
      std::unique(record.modified_paths.begin(), record.modified_paths.end()),
      record.modified_paths.end());
  // Hooks are ordered but not deduplicated: two with the same path, event and fingerprint both
  // stay, in the order the merge gave them.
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
  // Starts as the default policy in the requested mode and is replaced as a whole when a policy
  // file is loaded.
  AgentPolicy policy;
  std::optional<std::string> path;
  // Where install may create a policy, which is kestrelfin.toml in the scope root; unset for user
  // scope, where no policy file is written.
  std::optional<std::string> target;
  // Set when the environment named the policy; write_install_files then leaves the target alone.
  bool from_env = false;
};

// Looks for the policy in a fixed order: the file named by the environment, else the root's
// kestrelfin.toml, else, for user scope, the project's policy if there is one. With no file found,
// the default policy in the requested mode stands.
Result<InstallPolicyChoice> choose_install_policy(const std::string& root, AgentScope scope,
                                                  AgentMode requested_mode,
                                                  std::vector<std::string>& warnings) {
  InstallPolicyChoice choice;
  choice.policy.mode = requested_mode;
  // Keeps the default policy consistent with its mode: enforcement is on for Enforce and off for
  // the other modes. A loaded file brings its own setting instead.
  choice.policy.enforcement.enabled = requested_mode == AgentMode::Enforce;
  if (scope != AgentScope::User) choice.target = platform::join_path(root, "kestrelfin.toml");
  if (auto from_env = read_env_var(kPolicyVar)) {
    auto abs = absolute_path(*from_env);
    if (!abs) return fail(std::move(abs.error()));
    choice.from_env = true;
    choice.path = *abs;
    // A file named by the environment must exist. Falling through to the defaults would install
    // under a policy the user did not ask for.
    if (!entry_exists_following(*abs)) {
      return fail("KESTRELFIN_POLICY does not exist: " + path_to_text(*abs));
    }
  } else if (choice.target) {
    choice.path = choice.target;
  } else {
    // User scope has no target, so a project policy is optional here: when the file is missing,
    // the path stays unset and the defaults apply.
    auto found = project_policy_path();
    if (!found) return fail(std::move(found.error()));
    if (entry_exists_following(*found)) choice.path = *found;
  }
  // The target may not exist yet. In that case nothing is loaded, and the default policy is what
  // write_project_policy later writes to it.
  if (choice.path && entry_exists_following(*choice.path)) {
    auto loaded = load_agent_policy(*choice.path);
    if (!loaded) return fail(std::move(loaded.error()));
    // The file wins over the command line. With Enforce requested and a file that says Coach, the
    // warning is added and Coach is the mode that gets recorded and reported.
    if (loaded->mode != requested_mode) {
      warnings.push_back(fmt::format("policy mode `{}` overrides requested --mode `{}`",
                                     as_str(loaded->mode), as_str(requested_mode)));
    }
    choice.policy = std::move(*loaded);
  }
  return choice;
}

// Everything install does to the host's own files, before it is done.
struct HostFilePlan {
  // A deque because plan_document hands out pointers to its elements, and adding at the end of a
  // deque does not move the elements already there.
  std::deque<PlannedSettings> docs;  // in the order first used
  // Set only when the file has to be written; a registration that needs no new text leaves it
  // empty, and commit_host_files then skips the file.
  std::optional<std::string> codex_path;
  std::string codex_text;
  bool codex_existed = false;
  // True once the MCP registration has been planned, even when the file already held it and
  // nothing needs writing.
  bool registered = false;
  std::vector<std::string> actions;
  std::vector<std::string> warnings;
  std::vector<std::string> created;  // absolute paths writing these files creates
};

// The refusal of a settings file whose shape cannot take our member.
std::string install_refusal(const std::string& path, std::string_view what,
                            const std::string& problem, std::string_view member,
                            const JsonValue& by_hand) {
  // The promise that nothing was changed holds because this text is produced only while planning,
  // before the first write. A new caller must keep to that.
  return fmt::format("cannot add {} to {}: {}; nothing was changed. Add by hand under \"{}\": {}",
                     what, path_to_text(path), problem, member, json::to_compact_text(by_hand));
}

// The document at `path`, loaded on first use; a file the host cannot read
// is refused with the members of ours (`by_hand`) to add to it by hand.
Result<PlannedSettings*> plan_document(const ScopeRoot& root, HostFilePlan& plan,
                                       const std::string& path, AgentHost host,
                                       std::string_view label, const JsonValue& by_hand) {
  return planned_settings(
      root, plan.docs, path, host, label,
      "Fix the file and run install again, or add these members to it by hand: " +
          json::to_compact_text(by_hand));
}

// Plans the hooks of the settings file at `path`: adds them when `wanted`, and otherwise hands the
// earlier ones to the merge with `wanted` false. Edits stay in the plan's document, while the
// hooks now managed go into `record`.
Status plan_hooks(const ScopeRoot& root, HostFilePlan& plan, const std::string& path,
                  AgentHost host, bool wanted, bool mcp_here, const InstallRecord* existing,
                  InstallRecord& record) {
  auto abs = absolute_path_string(path);
  if (!abs) return fail(std::move(abs.error()));
  // Only hooks recorded for this very file are passed on; hooks an earlier install put in another
  // file are not considered here.
  std::vector<ManagedHook> earlier;
  if (existing != nullptr) {
    for (const ManagedHook& hook : existing->managed_hooks) {
      if (hook.path == *abs) earlier.push_back(hook);
    }
  }
  // With no hooks wanted and none recorded, the file is not even read, so a malformed settings
  // file does not stop an install that has no hook business with it.
  if (!wanted && earlier.empty()) return {};
  // The lookup runs only when hooks are wanted, so a failed lookup cannot block an install that is
  // merely dropping earlier hooks.
  std::string program(kProgramName);
  if (wanted) {
    auto chosen = choose_hook_program();
    if (!chosen) return fail(std::move(chosen.error()));
    program = std::move(chosen->word);
    if (chosen->warning) plan.warnings.push_back(std::move(*chosen->warning));
  }
  JsonValue by_hand = JsonValue::object();
  for (auto& [event, group] : host_hook_entries(host, program)) {
    by_hand[event] = JsonValue::array({std::move(group)});
  }
  // A host that keeps its MCP servers in the same file (Gemini CLI) needs
  // that entry by hand too.
  JsonValue members = JsonValue::object();
  // These members go into the message for a file that cannot be loaded. The shape refusal further
  // down names the hooks alone, since it is only their place in the file that was refused.
  members["hooks"] = by_hand;
  if (mcp_here) members["mcpServers"]["kestrelfin"] = build_mcp_json_entry();
  auto planned = plan_document(root, plan, path, host, kHookSettingsLabel, members);
  if (!planned) return fail(std::move(planned.error()));
  JsonValue& settings = (*planned)->doc.value;
  // A deep comparison with this copy decides whether an action is reported; a merge that leaves
  // the document as it was adds none.
  const JsonValue before = settings;
  auto edit = merge_host_hooks(settings, *abs, host, program, wanted, earlier, plan.warnings);
  if (!edit) {
    return fail(install_refusal(path, fmt::format("the {} hooks", as_str(host)),
                                edit.error().message(), "hooks", by_hand));
  }
  record.managed_hooks = std::move(edit->added);
  // The file counts as modified by the hooks only while some are managed there. When the merge
  // leaves none, the record does not list it on their account.
  if (!record.managed_hooks.empty()) record.modified_paths.push_back(*abs);
  if (settings != before) {
    plan.actions.push_back(fmt::format("update {} hooks in {}", as_str(host), path_to_text(path)));
  }
  return {};
}

// Plans the registration for a host whose configuration is TOML, working on the file's text rather
// than on a parsed JSON document. `recorded` says that `config` was taken from an earlier record.
Status plan_codex_mcp(const ScopeRoot& root, HostFilePlan& plan, const std::string& path,
                      const ManagedConfig& config, bool recorded, InstallRecord& record) {
  auto bytes = root.read_file(path, kMcpConfigLabel);
  if (!bytes) return fail(Error::with_cause("cannot read " + path_to_text(path), bytes.error()));
  // An absent file and an empty one both become empty text below. This flag keeps them apart,
  // because only an existing file is backed up and only an absent one adds created paths.
  const bool existed = bytes->has_value();
  std::string text = std::move(*bytes).value_or(std::string());
  auto planned = plan_codex_registration(path, text, config, recorded);
  if (!planned) return fail(std::move(planned.error()));
  // The record takes the configs even when no new text follows, so an unchanged registration stays
  // recorded.
  record.managed_configs = std::move(planned->configs);
  if (planned->text) {
    plan.codex_path = path;
    plan.codex_text = std::move(*planned->text);
    plan.codex_existed = existed;
    plan.actions.push_back("register kestrelfin-mcp in " + path_to_text(path));
  }
  return {};
}

// Plans the registration in a JSON settings file. When the hooks live in the same file, this works
// on the document plan_hooks has already edited, so both edits reach the disk in one write.
Status plan_json_mcp(const ScopeRoot& root, HostFilePlan& plan, const std::string& path,
                     AgentHost host, AgentScope scope, const ManagedConfig& config, bool recorded,
                     InstallRecord& record) {
  JsonValue members = JsonValue::object();
  members["mcpServers"]["kestrelfin"] = build_mcp_json_entry();
  auto planned = plan_document(root, plan, path, host, kMcpConfigLabel, members);
  if (!planned) return fail(std::move(planned.error()));
  (*planned)->new_file_mode = mcp_config_new_file_mode(host, scope);
  JsonValue& settings = (*planned)->doc.value;
  // Taken after any hook edits to the same document, so those do not pass for a registration and
  // each action reports only its own change.
  const JsonValue before = settings;
  auto configs = merge_mcp_entry(settings, config, recorded, plan.warnings);
  if (!configs) {
    return fail(install_refusal(path, "the kestrelfin MCP server", configs.error().message(),
                                "mcpServers", JsonValue{{"kestrelfin", build_mcp_json_entry()}}));
  }
  record.managed_configs = std::move(*configs);
  if (settings != before) {
    plan.actions.push_back("register kestrelfin-mcp in " + path_to_text(path));
  }
  return {};
}

// An earlier install's Claude Code user-scope entry in a file Claude Code
// never reads goes, and the file with it when nothing else is left there.
void plan_legacy_mcp(const ScopeRoot& root, HostFilePlan& plan, AgentHost host, AgentScope scope,
                     const InstallRecord* existing) {
  // Returns nothing on purpose of its callers: whatever goes wrong here leaves the old entry where
  // it is and never fails the install. A path is given only for the host and scope that have such
  // an earlier file.
  const std::optional<std::string> legacy = legacy_mcp_config_path(host, scope, root.path());
  if (existing == nullptr || !legacy) return;
  const std::string abs = absolute_path_string(*legacy).value_or(std::string());
  for (const ManagedConfig& config : existing->managed_configs) {
    // Acts only on an entry that a record says was ours; an entry of the same name that is not in
    // the record is left alone.
    if (config.path != abs || config.kind != "json_mcp") continue;
    // Nothing is planned, and nothing said, when the file is gone, is a link or cannot be
    // examined.
    auto kind = root.kind(*legacy, kMcpConfigLabel);
    if (!kind || *kind == platform::FileKind::missing || *kind == platform::FileKind::symlink) {
      return;
    }
    auto doc = load_settings_document(root, *legacy, host, kMcpConfigLabel);
    if (!doc) {
      plan.warnings.push_back("left the earlier kestrelfin MCP entry in place: " +
                              doc.error().message());
      return;
    }
    if (!remove_mcp_entry(doc->value, config, *legacy, plan.warnings)) return;
    plan.actions.push_back("remove kestrelfin-mcp from " + path_to_text(*legacy) +
                           ", which Claude Code does not read");
    // Must be worked out before the next statement moves the document away.
    const bool empty = json::holds_only_empty_containers(doc->value);
    // When nothing but empty containers is left, the file is marked for removal and
    // commit_host_files deletes it instead of writing it back.
    plan.docs.push_back({std::move(*doc), std::string(kMcpConfigLabel), empty});
    return;
  }
}

// Plans hooks first, then the MCP registration, then the removal of an older entry, adding the
// hooks and configs now managed to `record`. It reads files but writes none; any refusal discards
// the whole plan.
Result<HostFilePlan> plan_host_files(const ScopeRoot& root, AgentHost host, AgentScope scope,
                                     bool hooks_wanted, const InstallRecord* existing,
                                     const std::optional<std::string>& settings_path,
                                     const std::optional<std::string>& mcp_path,
                                     InstallRecord& record) {
  HostFilePlan plan;
  if (settings_path) {
    // Some hosts keep hooks and MCP servers in one file; plan_hooks then has to mention both in
    // its advice, as it is the first to load that file.
    const bool mcp_here = mcp_path && *mcp_path == *settings_path;
    if (auto st =
            plan_hooks(root, plan, *settings_path, host, hooks_wanted, mcp_here, existing, record);
        !st) {
      return fail(std::move(st.error()));
    }
  }
  if (mcp_path) {
    auto abs = absolute_path_string(*mcp_path);
    if (!abs) return fail(std::move(abs.error()));
    // A recorded registration keeps its record as it was (with what install
    // noted of the file then).
    ManagedConfig config = mcp_managed_config(host, *abs);
    bool recorded = false;
    if (existing != nullptr) {
      for (const ManagedConfig& c : existing->managed_configs) {
        // All three must agree. If the fingerprint differs, the entry is treated as a fresh
        // registration and the older record's notes on the file are not carried over.
        if (c.path == config.path && c.kind == config.kind && c.fingerprint == config.fingerprint) {
          config = c;
          recorded = true;
          break;
        }
      }
    }
    auto st = host_facts(host)->mcp_format == McpFormat::CodexToml
                  ? plan_codex_mcp(root, plan, *mcp_path, config, recorded, record)
                  : plan_json_mcp(root, plan, *mcp_path, host, scope, config, recorded, record);
    if (!st) return fail(std::move(st.error()));
    plan.registered = true;
    // Comes after the new registration has been planned without error, so the old entry is not
    // dropped while the new one is refused.
    plan_legacy_mcp(root, plan, host, scope, existing);
  }
  std::vector<std::string> written;
  for (const PlannedSettings& planned : plan.docs) {
    // A file that exists already creates no paths, and a new document that stayed unchanged is
    // never written, so neither counts here.
    if (!planned.doc.existed && planned.doc.changed()) written.push_back(planned.doc.path);
  }
  if (plan.codex_path && !plan.codex_existed) written.push_back(*plan.codex_path);
  for (const std::string& path : written) {
    // Has to be asked before the first write, since afterwards nothing would be missing. Two new
    // files in one missing folder list that folder twice; the set in created_paths_to_record
    // removes the repeat.
    auto missing = root.paths_to_create(path);
    if (!missing) return fail(std::move(missing.error()));
    plan.created.insert(plan.created.end(), missing->begin(), missing->end());
  }
  return plan;
}

// Writes the planned host files, each once and after its one backup.
Status commit_host_files(const ScopeRoot& root, const HostFilePlan& plan,
                         std::vector<std::string>& warnings) {
  for (const PlannedSettings& planned : plan.docs) {
    // Tested before the change check, so a document marked for removal is deleted and not also
    // written.
    if (planned.remove) {
      if (auto st = root.remove_file(planned.doc.path, planned.label); !st) {
        return fail(
            Error::with_cause("cannot remove " + path_to_text(planned.doc.path), st.error()));
      }
      continue;
    }
    if (!planned.doc.changed()) continue;
    const json::EditedJsonText edited = planned.doc.edited_text();
    // Reported only when the file is really about to be written, so a dry run does not give this
    // warning.
    if (edited.rewritten) {
      warnings.push_back("the comments of " + path_to_text(planned.doc.path) +
                         " could not be kept: it was written anew");
    }
    if (auto st = write_settings_document(planned.doc, edited.text,
                                          {&root, planned.label, planned.new_file_mode});
        !st) {
      return st;
    }
  }
  if (plan.codex_path) {
    // The copy is made before the replacement, while the old content is still in place; a file
    // that was absent has nothing to copy.
    if (plan.codex_existed) {
      if (auto backup = root.backup(*plan.codex_path, "bak", kMcpConfigLabel); !backup) {
        return fail(std::move(backup.error()));
      }
    }
    if (auto st = root.write_file(*plan.codex_path, plan.codex_text, kMcpConfigLabel); !st) {
      return st;
    }
  }
  return {};
}

// The created paths to record: those this install made, and those an
// earlier record made that this one still uses (a target or a folder of
// one), so that the last uninstall of them removes them.
std::vector<std::string> created_paths_to_record(
    const ScopeRoot& root, const std::vector<std::string>& created,
    const std::vector<InstallRecord>& records,
    std::initializer_list<std::optional<std::string>> targets) {
  // A set both drops repeats and yields byte order. Paths created now go in unchecked, because in
  // a dry run they do not exist yet.
  std::set<std::string> out(created.begin(), created.end());
  const std::string abs_root = path_to_text(root.path());
  std::set<std::string> used;
  for (const std::optional<std::string>& target : targets) {
    if (!target) continue;
    // Climbs from each target to just below the root. With root /w and target /w/a/s.json it adds
    // /w/a/s.json and /w/a, then stops at /w, which is no longer than the root. A target moved
    // outside the root adds nothing.
    for (std::string p = absolute_path_string(*target).value_or(*target);
         p.size() > abs_root.size() && p.starts_with(abs_root); p = platform::parent_path(p)) {
      used.insert(p);
    }
  }
  // Looks at the records of all hosts and scopes in this state, so a folder first made for one
  // host is also recorded for another that uses it.
  for (const InstallRecord& r : records) {
    for (const std::string& p : r.created_paths) {
      if (!used.contains(p)) continue;
      // A path that has vanished since, or whose kind cannot be read, is not carried over.
      auto kind = root.kind(p, "created path");
      if (kind && *kind != platform::FileKind::missing) out.insert(p);
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// Puts the policy `text` at `path` below `root` when no file is there
// ("create policy {}"); an existing file is never written ("reuse existing
// policy {}" when equal, else "preserve existing policy {}" and a warning).
// Returns the OwnedPath to record: the created file, or an existing one
// whose digest a prior record owns; none otherwise.
Result<std::optional<OwnedPath>> write_project_policy(
    const ScopeRoot& root, const std::string& path, std::string_view text,
    const std::vector<InstallRecord>& prior, bool dry_run, std::vector<std::string>& actions,
    std::vector<std::string>& warnings) {
  auto recorded = absolute_path_string(path);
  if (!recorded) return fail(std::move(recorded.error()));
  const OwnedPath* prior_entry = nullptr;
  for (const InstallRecord& record : prior) {
    for (const OwnedPath& owned : record.owned_paths) {
      // The first matching record wins; later ones for the same path are ignored.
      if (prior_entry == nullptr && owned.path == *recorded && owned.kind == "policy") {
        prior_entry = &owned;
      }
    }
  }
  auto bytes = root.read_file(path, kScopePolicyLabel);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) {
    actions.push_back("create policy " + path_to_text(path));
    if (!dry_run) {
      if (auto st = root.write_file(path, text, kScopePolicyLabel); !st) {
        return fail(std::move(st.error()));
      }
    }
    // Also returned in a dry run, so the record in the report shows the file and digest a real run
    // would give.
    return std::optional<OwnedPath>(OwnedPath{*recorded, sha256_hex(text), "policy"});
  }
  const std::string digest = sha256_hex(**bytes);
  // The comparison is byte for byte with the policy rendered anew. A file loaded from here but
  // laid out differently, for example with comments, therefore counts as preserved rather than
  // reused, and brings the warning.
  if (**bytes != text) {
    actions.push_back("preserve existing policy " + path_to_text(path));
    warnings.push_back(
        "existing kestrelfin.toml was not changed; its policy takes precedence over --mode");
  } else {
    actions.push_back("reuse existing policy " + path_to_text(path));
  }
  // Ownership survives only while the content is what was recorded. If the recorded digest is A
  // and the file now hashes to B, someone edited it, so it is no longer claimed as ours.
  if (prior_entry != nullptr && prior_entry->sha256 == digest) {
    return std::optional<OwnedPath>(OwnedPath{*recorded, digest, prior_entry->kind});
  }
  return std::optional<OwnedPath>();
}

// What install will do, decided before anything is written: the host, the
// state as it is, the policy, the paths (each checked below the root once,
// here) and the host files edited in memory.
struct InstallPlan {
  // ScopeRoot has no default constructor, so a plan can only begin with its root, which later
  // checks and writes then share.
  explicit InstallPlan(ScopeRoot scope_root) : root(std::move(scope_root)) {}

  ScopeRoot root;
  AgentHost requested_host = AgentHost::Auto;
  AgentMode requested_mode = AgentMode::Coach;
  AgentHost host = AgentHost::Generic;
  AgentScope scope = AgentScope::Project;
  bool dry_run = false;
  std::string state_path;
  LoadedInstallState loaded;
  InstallPolicyChoice choice;
  std::optional<std::string> skill_path;
  std::optional<std::string> settings_path;
  std::optional<std::string> mcp_path;
  // Filled in stages: identity, mode, hooks and configs while planning, owned paths while writing,
  // and the root, time and created paths in record_install.
  InstallRecord record;
  HostFilePlan host_files;
  std::vector<std::string> warnings;

  // The state's record of this host and scope, when there is one.
  const InstallRecord* existing() const {
    // The pointer refers into the loaded state, which must not be altered while it is in use;
    // record_install builds a separate state for that reason.
    for (const InstallRecord& r : loaded.state.installations) {
      if (r.host == host && r.scope == scope) return &r;
    }
    return nullptr;
  }
};

// What install did: the actions, the state it leaves and whether it changed.
struct InstallDone {
  std::vector<std::string> actions;
  std::vector<std::string> created;
  bool changed = false;
};

Result<InstallPlan> plan_install(AgentHost requested_host, AgentScope scope,
                                 AgentMode requested_mode, bool dry_run) {
  auto root = resolve_scope_root(scope);
  if (!root) return fail(std::move(root.error()));
  // The host must be settled before the root is opened, because the host decides which
  // configuration folders are opened as roots of their own.
  const AgentHost host =
      requested_host == AgentHost::Auto ? select_auto_host(probe_hosts(*root)) : requested_host;
  InstallPlan plan{ScopeRoot(*root, host_config_roots(host, scope, *root))};
  plan.requested_host = requested_host;
  plan.requested_mode = requested_mode;
  plan.scope = scope;
  plan.dry_run = dry_run;
  const std::string& base = plan.root.path();
  plan.host = host;

  plan.state_path = install_state_path(base);
  auto loaded = load_scope_install_state(plan.root, plan.state_path);
  if (!loaded) return fail(std::move(loaded.error()));
  plan.loaded = std::move(*loaded);

  auto choice = choose_install_policy(base, scope, requested_mode, plan.warnings);
  if (!choice) return fail(std::move(choice.error()));
  plan.choice = std::move(*choice);

  plan.skill_path = agent_skill_path(plan.host, scope, base);
  plan.settings_path = hook_settings_path(plan.host, scope, base);
  plan.mcp_path = mcp_config_path(plan.host, scope, base);
  const std::pair<const std::optional<std::string>*, std::string_view> targets[] = {
      {&plan.choice.target, kScopePolicyLabel},
      {&plan.skill_path, kAgentSkillLabel},
      {&plan.settings_path, kHookSettingsLabel},
      {&plan.mcp_path, kMcpConfigLabel}};
  // Each target is refused here, before anything is written; the writes go
  // through the same handle, so nothing swapped in meanwhile is written
  // through either.
  for (const auto& [path, label] : targets) {
    if (!*path) continue;
    if (auto st = plan.root.check(**path, label); !st) return fail(std::move(st.error()));
  }

  plan.record.host = plan.host;
  plan.record.scope = scope;
  // The mode in force, which a policy file may have set differently from the one requested.
  plan.record.mode = plan.choice.policy.mode;
  // The host files are read and edited in memory before anything is
  // written, so that a file install must refuse leaves every file as it was.
  auto host_files =
      plan_host_files(plan.root, plan.host, scope, plan.choice.policy.captures_automatically(),
                      plan.existing(), plan.settings_path, plan.mcp_path, plan.record);
  if (!host_files) return fail(std::move(host_files.error()));
  plan.host_files = std::move(*host_files);
  return plan;
}

// Puts the policy and the skill file in place and writes the host files
// (a dry run only reports them), in that order.
Status write_install_files(InstallPlan& plan, InstallDone& done) {
  const std::vector<InstallRecord>& prior = plan.loaded.state.installations;
  // An unusable state file is copied aside before record_install replaces it. A dry run gives the
  // same warning but makes no copy.
  if (plan.loaded.invalid) {
    plan.warnings.push_back("existing invalid state will be backed up before replacement: " +
                            path_to_text(plan.state_path));
    if (!plan.dry_run) {
      if (auto backup = plan.root.backup(plan.state_path, "invalid", kInstallStateLabel); !backup) {
        return fail(std::move(backup.error()));
      }
    }
  }
  // With a policy named by the environment, no project policy is created, as it would not be the
  // one in use.
  if (!plan.choice.from_env && plan.choice.target) {
    auto owned =
        write_project_policy(plan.root, *plan.choice.target, plan.choice.policy.to_toml_text(),
                             prior, plan.dry_run, done.actions, plan.warnings);
    if (!owned) return fail(std::move(owned.error()));
    if (*owned) plan.record.owned_paths.push_back(std::move(**owned));
  }
  if (plan.skill_path) {
    // Asked before the skill is written, while its missing folders can still be told. Only the
    // folders are listed here; the file itself is tracked as an owned path.
    auto folders = plan.root.paths_to_create(platform::parent_path(*plan.skill_path));
    if (!folders) return fail(std::move(folders.error()));
    done.created.insert(done.created.end(), folders->begin(), folders->end());
    auto owned = write_agent_skill(plan.root, *plan.skill_path, prior, plan.dry_run, done.actions,
                                   plan.warnings);
    if (!owned) return fail(std::move(owned.error()));
    if (*owned) plan.record.owned_paths.push_back(std::move(**owned));
  } else {
    done.actions.push_back("record generic policy/state integration");
  }
  const HostFilePlan& files = plan.host_files;
  done.actions.insert(done.actions.end(), files.actions.begin(), files.actions.end());
  plan.warnings.insert(plan.warnings.end(), files.warnings.begin(), files.warnings.end());
  done.created.insert(done.created.end(), files.created.begin(), files.created.end());
  // The planned actions, warnings and created paths are merged above this point, so a dry run
  // reports them and stops short of the writes.
  if (plan.dry_run) return {};
  return commit_host_files(plan.root, files, plan.warnings);
}

// Completes the record and writes the state when it changed (not in a dry
// run).
Status record_install(InstallPlan& plan, InstallDone& done) {
  const InstallRecord* existing = plan.existing();
  InstallRecord& record = plan.record;
  order_install_record(record);
  record.root = path_to_text(plan.root.path());
  // An earlier record keeps its time. A fresh one on each run would make the states differ, and a
  // repeated install would never count as unchanged.
  record.installed_at = existing != nullptr ? existing->installed_at : install_timestamp();
  const InstallState& before = plan.loaded.state;
  record.created_paths =
      created_paths_to_record(plan.root, done.created, before.installations,
                              {plan.skill_path, plan.settings_path, plan.mcp_path});

  InstallState after;
  for (const InstallRecord& r : before.installations) {
    // Leaves out the old record of this host and scope, so the new one pushed below replaces it
    // instead of standing beside it.
    if (!(r.host == plan.host && r.scope == plan.scope)) after.installations.push_back(r);
  }
  after.installations.push_back(record);
  // Sorted by scope name, then host name, so the order of installs does not show in the state.
  // Otherwise reinstalling one host would move its record to the end and look like a change.
  std::stable_sort(after.installations.begin(), after.installations.end(),
                   [](const InstallRecord& a, const InstallRecord& b) {
                     return std::pair(as_str(a.scope), as_str(a.host)) <
                            std::pair(as_str(b.scope), as_str(b.host));
                   });
  // An invalid file must be replaced even if the new state happens to equal what was loaded from
  // it.
  done.changed = !(after == before) || plan.loaded.invalid;
  if (done.changed && !plan.dry_run) {
    if (auto st = write_install_state(plan.root, plan.state_path, after); !st) return st;
    // Added only after the write has succeeded, so a dry run does not list it even when the state
    // would change.
    done.actions.push_back("write state " + path_to_text(plan.state_path));
  }
  if (done.actions.empty()) done.actions.push_back("no changes; installation is already current");
  return {};
}

// The report of what install did, with the warnings of what does not work
// yet.
AgentReport install_report(const InstallPlan& plan, const InstallDone& done) {
  const AgentHost host = plan.host;
  const AgentPolicy& policy = plan.choice.policy;
  std::vector<std::string> warnings = plan.warnings;
  // Judged by the hooks actually recorded, not by the policy's wish, so a host without a settings
  // file reports capture as disabled.
  const bool automatic_capture = host != AgentHost::Generic && !plan.record.managed_hooks.empty();
  if (plan.host_files.registered) {
    if (auto missing = mcp_server_warning(host)) warnings.push_back(*missing);
  }
  for (std::string& step :
       host_trust_steps(host, plan.scope, plan.root.path(), automatic_capture)) {
    warnings.push_back(std::move(step));
  }

  InstallReportObject report;
  report.actions = done.actions;
  report.automatic_capture = automatic_capture;
  report.capture_status = automatic_capture ? "complete_when_transcript_available" : "disabled";
  report.changed = done.changed;
  report.dry_run = plan.dry_run;
  // A property of the host, given whether or not this install put hooks in place.
  report.hook_trust_required = host_hooks_need_trust(host);
  report.host = host;
  report.mcp_registered = plan.host_files.registered;
  report.mode = policy.mode;
  report.policy = install_policy_object(policy, plan.choice.path);
  report.record = install_record_value(plan.record);
  report.requested_host = plan.requested_host;
  report.requested_mode = plan.requested_mode;
  report.root = path_to_text(plan.root.path());
  report.scope = plan.scope;
  report.state_path = path_to_text(plan.state_path);

  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} KestrelFin for {} at {} scope in {} mode.",
                              plan.dry_run ? "Would install" : "Installed", as_str(host),
                              as_str(plan.scope), as_str(policy.mode)));
  for (const std::string& action : done.actions) lines.push_back("- " + action);
  // Reads the warnings for the text form before the next statement moves them into the report.
  for (const std::string& warning : warnings) lines.push_back("Warning: " + warning);
  report.warnings = std::move(warnings);
  return AgentReport{json::record_to_value(report), text::join(lines, "\n")};
}

}  // namespace

// Runs the stages in their required order and stops at the first failure. `report` is assigned
// only at the end, so after an error the caller's object is as it was.
Status install_agent_integration(AgentHost requested_host, AgentScope scope,
                                 AgentMode requested_mode, bool dry_run, AgentReport& report) {
  auto plan = plan_install(requested_host, scope, requested_mode, dry_run);
  if (!plan) return fail(std::move(plan.error()));
  InstallDone done;
  if (auto st = write_install_files(*plan, done); !st) return st;
  if (auto st = record_install(*plan, done); !st) return st;
  report = install_report(*plan, done);
  return {};
}

}  // namespace kf::hosts
