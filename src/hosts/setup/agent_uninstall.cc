/*
 * Undoes recorded agent installations in two passes: the planning steps edit host files in memory,
 * then the commit step writes or deletes them. The entry point at the end splits the state's
 * records into selected and remaining, and passes one UninstallPlan and one UninstallLists through
 * the steps in a fixed order. Owned files and emptied folders follow the commit, because the
 * folder step reads the set of removed paths that the earlier steps fill. The state file is
 * written last, so a failure before that leaves the records in place for another run. A dry run
 * takes the same planning path and fills the same sets, but skips the writes.
 */
#include "hosts/setup/agent_uninstall.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "core/provenance/digest.h"
#include "core/text/join.h"
#include "hosts/host_table.h"
#include "hosts/scope_root.h"
#include "hosts/setup/hook_settings.h"
#include "hosts/setup/install_state.h"
#include "hosts/setup/mcp_registration.h"
#include "hosts/setup/settings_text.h"
#include "pipeline/audit_options.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// What one uninstall did and would do.
struct UninstallLists {
  std::vector<std::string> actions;
  std::vector<std::string> warnings;
};

// Every host file of the selected records, read and edited in memory before
// anything is written, so that a file uninstall cannot read stops it with
// every file as it was.
struct UninstallPlan {
  // Appending to a deque leaves pointers to its elements valid, and uninstall_document hands out
  // such pointers.
  std::deque<PlannedSettings> docs;
  // A path gets an entry only once a registration has been taken out of its text, so a file with
  // no entry is not written.
  std::map<std::string, std::string> codex;  // config.toml path -> its new text
  // Holds files and folders alike; a path that a remaining record also lists is erased before
  // planning starts.
  std::set<std::string> created;             // paths install created that go when empty
  // Filled by the commit, the owned-file step and the folder step. In a dry run it stands in for
  // the disk, where those paths still exist.
  std::set<std::string> gone;                // paths removed (in a dry run: to be)
  std::set<std::string> folders;             // folders that go when nothing is left in them
  // Decides in keep_registered_records which records survive, so a registration skipped without
  // being added here loses its record.
  std::vector<ManagedConfig> left;           // registrations of ours that stay in place
};

constexpr std::string_view kUninstallRemedy =
    "Fix the file, or take the KestrelFin entries out of it by hand, and run uninstall again";

// The text promises that nothing was changed, so this may be used only by planning steps, before
// commit_uninstall runs.
std::string uninstall_refusal(const Error& error) {
  return error.message() + "; nothing was changed. " + std::string(kUninstallRemedy);
}

// Hook and MCP planning both load through here into the same plan.docs. Edits made through the
// returned pointer reach the disk only when commit_uninstall walks that deque.
Result<PlannedSettings*> uninstall_document(const ScopeRoot& root, UninstallPlan& plan,
                                            const std::string& path, AgentHost host,
                                            std::string_view label) {
  return planned_settings(root, plan.docs, path, host, label, kUninstallRemedy);
}

// Takes the groups of ours out of the settings files of the records.
Status plan_hook_removal(const ScopeRoot& root, const std::vector<InstallRecord>& selected,
                         UninstallPlan& plan, UninstallLists& out) {
  // Each settings file once, for the first record that names it.
  std::map<std::string, const InstallRecord*> paths;
  for (const InstallRecord& record : selected) {
    // emplace does nothing when the path is already a key, so the scope and host checked below are
    // those of the first record naming it.
    for (const ManagedHook& hook : record.managed_hooks) paths.emplace(hook.path, &record);
    // Modified paths count too, so a settings file is searched for hook groups even when no
    // managed hook is recorded for it.
    for (const std::string& path : record.modified_paths) paths.emplace(path, &record);
  }
  for (const auto& [path, record] : paths) {
    // The path comes from the state file, so it must match a settings path expected for the
    // record's scope and host before it is touched. A check that fails is treated like a mismatch:
    // a warning, and the loop goes on.
    auto matches = hook_settings_path_matches(record->scope, record->host, path, root.path());
    if (!matches || !*matches) {
      out.warnings.push_back("ignored unexpected settings path from installation state: " + path);
      continue;
    }
    // A file the root cannot reach without a link is left alone with a
    // warning; the load below goes through the same handle.
    if (auto st = root.check(path, kHookSettingsLabel); !st) {
      out.warnings.push_back("left unsafe hook settings untouched: " + st.error().chained());
      continue;
    }
    auto kind = root.kind(path, kHookSettingsLabel);
    if (!kind) return fail(std::move(kind.error()));
    // A file that is gone has no groups left to take out, so this is neither a warning nor an
    // error.
    if (*kind == platform::FileKind::missing) continue;
    auto planned = uninstall_document(root, plan, path, record->host, kHookSettingsLabel);
    if (!planned) return fail(std::move(planned.error()));
    // Gathers the hooks of every selected record for this path, not just those of the record the
    // map kept. If records A and B each list one hook in the same file, the map holds only A, but
    // `recorded` holds both hooks.
    std::vector<ManagedHook> recorded;
    for (const InstallRecord& r : selected) {
      for (const ManagedHook& hook : r.managed_hooks) {
        if (hook.path == path) recorded.push_back(hook);
      }
    }
    // Changes only the document in memory; the counts feed the report, and commit_uninstall finds
    // the change through doc.changed().
    const HookGroupEdit edit = remove_host_hooks((*planned)->doc.value, record->host, recorded);
    if (edit.removed > 0) {
      out.actions.push_back(
          fmt::format("remove {} KestrelFin hook group(s) from {}", edit.removed, path));
    }
    if (edit.edited > 0) {
      out.warnings.push_back(
          fmt::format("removed {} edited KestrelFin hook group(s) from {}", edit.edited, path));
    }
  }
  return {};
}

// Takes one recorded MCP registration out when it is unchanged.
Status plan_mcp_removal(const ScopeRoot& root, const InstallRecord& record,
                        const ManagedConfig& config, UninstallPlan& plan, UninstallLists& out) {
  // Either the current or the legacy location is accepted, so a registration recorded at the older
  // path can still be removed.
  bool expected_path = false;
  for (const auto& expected : {mcp_config_path(record.host, record.scope, root.path()),
                               legacy_mcp_config_path(record.host, record.scope, root.path())}) {
    // No value means that this lookup offers no path for the host and scope, so there is nothing
    // to compare.
    if (!expected) continue;
    auto text = absolute_path_string(*expected);
    if (!text) return fail(std::move(text.error()));
    expected_path = expected_path || *text == config.path;
  }
  // Unlike the branches below, this one does not add the registration to plan.left, so the entry
  // alone does not keep its record alive.
  if (!expected_path) {
    out.warnings.push_back("ignored unexpected MCP configuration path: " + config.path);
    return {};
  }
  const std::string& path = config.path;
  if (auto st = root.check(path, kMcpConfigLabel); !st) {
    out.warnings.push_back("left unsafe MCP configuration untouched: " + st.error().chained());
    plan.left.push_back(config);
    return {};
  }
  // Codex registrations are cut out of the TOML text; the other kinds go through the JSON document
  // path further down.
  if (config.kind == "codex_toml_mcp") {
    auto text = root.read_text(path, kMcpConfigLabel, platform::kInputFileLimit);
    if (!text) {
      return fail(Error::with_cause(
          uninstall_refusal(Error(path_to_text(path) + " cannot be read as Codex reads it")),
          text.error()));
    }
    // The read succeeded but found no file, so no registration is left and the record need not be
    // kept for it.
    if (!*text) return {};
    // Starts from text already planned for this file, if there is some. Reading from disk again
    // for a second registration would bring back the first one and overwrite its removal.
    auto current = plan.codex.find(path);
    const std::string& from = current != plan.codex.end() ? current->second : **text;
    auto removal = codex_text_without_registration(from, config.added_line_end);
    if (!removal) {
      return fail(uninstall_refusal(Error(
          path_to_text(path) + " cannot be read as Codex reads it: " + removal.error().chained())));
    }
    // A registration that is gone leaves nothing to keep a record for.
    if (removal->outcome == CodexRemoval::Outcome::absent) return {};
    // Both tests must pass: the recorded fingerprint has to equal the digest of the block this
    // program knows, and the text edit must not have declined. If either fails, the edited text is
    // dropped, the file stays as it is and the registration goes to plan.left.
    if (config.fingerprint != sha256_hex(kCodexManagedMcpBlock) ||
        removal->outcome == CodexRemoval::Outcome::left) {
      const std::string why = removal->reason.empty() ? "" : " (" + removal->reason + ")";
      out.warnings.push_back("left user-modified Codex MCP registration in " + path + why);
      plan.left.push_back(config);
      return {};
    }
    plan.codex[path] = std::move(removal->text);
    out.actions.push_back("remove kestrelfin-mcp from " + path);
    return {};
  }
  auto kind = root.kind(path, kMcpConfigLabel);
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == platform::FileKind::missing) return {};
  auto planned = uninstall_document(root, plan, path, record.host, kMcpConfigLabel);
  if (!planned) return fail(std::move(planned.error()));
  JsonValue& settings = (*planned)->doc.value;
  // On a refusal, the registration counts as left only if a "kestrelfin" member is still under
  // "mcpServers". If that member is already gone, there is nothing to remember and the record may
  // go.
  if (remove_mcp_entry(settings, config, path, out.warnings)) {
    out.actions.push_back("remove kestrelfin-mcp from " + path);
  } else if (auto servers = settings.find("mcpServers");
             servers != settings.end() && servers->is_object() && servers->contains("kestrelfin")) {
    plan.left.push_back(config);
  }
  return {};
}

// Writes the edited host files, each after its one backup; a file install
// created that is left holding nothing goes instead.
Status commit_uninstall(const ScopeRoot& root, UninstallPlan& plan, bool dry_run,
                        UninstallLists& out) {
  for (const PlannedSettings& planned : plan.docs) {
    const SettingsDocument& doc = planned.doc;
    // All three conditions are needed for deletion: a file install did not create, or one with a
    // comment in it, is kept and falls through to the write below. A created file holding just
    // {"mcpServers": {}} is removed, without a backup and even if this run did not edit it.
    if (plan.created.contains(doc.path) && json::holds_only_empty_containers(doc.value) &&
        !doc.holds_comments()) {
      out.actions.push_back("remove " + doc.path +
                            ", which install created and which holds "
                            "nothing else now");
      // Recorded before the dry-run test, so that the folder step can treat the file as absent in
      // both modes.
      plan.gone.insert(doc.path);
      if (dry_run) continue;
      if (auto st = root.remove_file(doc.path, planned.label); !st) {
        return fail(Error::with_cause("cannot remove " + doc.path, st.error()));
      }
      continue;
    }
    // An unedited document is neither backed up nor rewritten. A dry run also stops here, so it
    // does not give the warning about lost comments.
    if (!doc.changed() || dry_run) continue;
    const json::EditedJsonText edited = doc.edited_text();
    if (edited.rewritten) {
      out.warnings.push_back("the comments of " + doc.path +
                             " could not be kept: it was written anew");
    }
    // A failure here leaves files written earlier in the loop as they are, but the state file has
    // not been touched yet, so the records still exist for a further run.
    if (auto st = write_settings_document(doc, edited.text, {&root, planned.label}); !st) return st;
  }
  for (const auto& [path, text] : plan.codex) {
    // Only whitespace counts as blank, and so does empty text; a single TOML comment line is
    // enough to keep the file.
    const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    });
    if (plan.created.contains(path) && blank) {
      out.actions.push_back("remove " + path +
                            ", which install created and which holds "
                            "nothing else now");
      plan.gone.insert(path);
      if (dry_run) continue;
      if (auto st = root.remove_file(path, kMcpConfigLabel); !st) {
        return fail(Error::with_cause("cannot remove " + path, st.error()));
      }
      continue;
    }
    if (dry_run) continue;
    // The backup must succeed before the write, or the user's previous text could be lost.
    if (auto backup = root.backup(path, "bak", kMcpConfigLabel); !backup) {
      return fail(std::move(backup.error()));
    }
    if (auto st = root.write_file(path, text, kMcpConfigLabel); !st) return st;
  }
  return {};
}

// Removes the folders install created, and those of the files removed,
// once nothing but what this uninstall removes is left in them, deepest
// first.
void remove_emptied_folders(const ScopeRoot& root, UninstallPlan& plan, bool dry_run,
                            UninstallLists& out) {
  std::vector<std::string> folders;
  // Created paths include files, so the kind test below keeps only those that are directories now.
  for (const std::string& path : plan.created) plan.folders.insert(path);
  for (const std::string& path : plan.folders) {
    auto kind = root.kind(path, "created folder");
    if (kind && *kind == platform::FileKind::directory) folders.push_back(path);
  }
  // A folder's path is longer than its parent's, so sorting by length puts children first:
  // "/r/.a/b" (7 characters) comes before "/r/.a" (5). The parent can then count the child as
  // gone.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& folder : folders) {
    auto names = root.list_dir(folder, "created folder");
    if (!names) continue;
    // In a real run the removed files are no longer listed, and an empty list passes. In a dry run
    // they are still listed, so each name is looked up in plan.gone instead; one name that is not
    // there keeps the folder.
    const bool empty = std::all_of(names->begin(), names->end(), [&](const std::string& name) {
      return plan.gone.contains(platform::join_path(folder, name));
    });
    if (!empty) continue;
    // A folder that cannot be removed is skipped without an error and stays out of plan.gone, so
    // its parent is not taken for empty either.
    if (!dry_run && !root.remove_empty_dir(folder, "created folder")) continue;
    plan.gone.insert(folder);
    out.actions.push_back("remove empty folder " + folder);
  }
}

// Deletes the owned files that are unchanged and no remaining record shares.
Status uninstall_owned_files(const ScopeRoot& root, const std::vector<InstallRecord>& selected,
                             const std::vector<InstallRecord>& remaining, bool dry_run,
                             UninstallPlan& plan, UninstallLists& out) {
  std::set<std::string> visited;
  for (const InstallRecord& outer : selected) {
    for (const OwnedPath& owned : outer.owned_paths) {
      // Two selected records may own the same path; it is handled and reported once.
      if (!visited.insert(owned.path).second) continue;
      // One matching record is enough. When two selected records list the same path, it is
      // accepted if the location is expected for either one's scope and host; a check that fails
      // counts as no.
      bool accepted = false;
      for (const InstallRecord& record : selected) {
        for (const OwnedPath& other : record.owned_paths) {
          if (accepted || other.path != owned.path) continue;
          auto expected = expected_owned_path(record.scope, record.host, other, root.path());
          accepted = expected && *expected;
        }
      }
      if (!accepted) {
        out.warnings.push_back("ignored unexpected owned path from installation state: " +
                               owned.path);
        continue;
      }
      // A file that a record outside the selection also owns must stay, or that installation would
      // lose it. It does not enter plan.gone, so its folder stays as well.
      bool shared = false;
      for (const InstallRecord& record : remaining) {
        for (const OwnedPath& other : record.owned_paths)
          shared = shared || other.path == owned.path;
      }
      if (shared) {
        out.actions.push_back("keep shared " + owned.path);
        continue;
      }
      if (auto st = root.check(owned.path, owned.kind); !st) {
        out.warnings.push_back("left unsafe owned path untouched: " + st.error().chained());
        continue;
      }
      auto bytes = root.read_file(owned.path, owned.kind);
      if (!bytes) {
        return fail(Error::with_cause("cannot read owned path " + owned.path, bytes.error()));
      }
      // Already deleted: no action is reported and the run continues.
      if (!*bytes) continue;
      // The digest covers the whole file, so a change of one byte makes it the user's and leaves
      // it in place.
      if (sha256_hex(**bytes) != owned.sha256) {
        out.warnings.push_back(
            fmt::format("left user-modified {} in place: {}", owned.kind, owned.path));
        continue;
      }
      out.actions.push_back(fmt::format("remove {} {}", owned.kind, owned.path));
      plan.gone.insert(owned.path);
      // The skill's own folder becomes a candidate for removal even if no record lists it as
      // created.
      if (owned.kind == kAgentSkillKind) plan.folders.insert(platform::parent_path(owned.path));
      if (dry_run) continue;
      if (auto st = root.remove_file(owned.path, owned.kind); !st) {
        return fail(Error::with_cause("cannot remove " + owned.path, st.error()));
      }
    }
  }
  return {};
}

// A file install created that no planned step touched is looked at too.
void plan_created_settings(const ScopeRoot& root, const std::vector<InstallRecord>& selected,
                           UninstallPlan& plan) {
  for (const InstallRecord& record : selected) {
    for (const std::string& path : record.created_paths) {
      // Tests plan.created, not just the record, because paths shared with remaining records were
      // erased from it. Codex files with planned text are already handled by the commit's second
      // loop.
      if (!plan.created.contains(path) || plan.codex.contains(path)) continue;
      auto kind = root.kind(path, kHookSettingsLabel);
      if (!kind || *kind != platform::FileKind::regular) continue;
      // A second document for the same path would make the commit process that file twice.
      if (std::any_of(plan.docs.begin(), plan.docs.end(),
                      [&](const PlannedSettings& d) { return d.doc.path == path; })) {
        continue;
      }
      // Adds the document unedited. If it holds only empty containers, the commit deletes it;
      // otherwise doc.changed() is false and it stays. A load failure is passed over, since
      // nothing has to be taken out of this file.
      if (auto doc = load_settings_document(root, path, record.host, kHookSettingsLabel)) {
        plan.docs.push_back({std::move(*doc), std::string(kHookSettingsLabel)});
      }
    }
  }
}

// A record whose registration stayed is kept in `remaining`, holding only
// that registration and the files it created that are still there, so that
// a later uninstall still knows the registration is ours. The count of the
// records removed.
std::size_t keep_registered_records(const std::vector<InstallRecord>& selected,
                                    const UninstallPlan& plan,
                                    std::vector<InstallRecord>& remaining, UninstallLists& out) {
  std::size_t removed_records = 0;
  for (const InstallRecord& record : selected) {
    InstallRecord kept;
    for (const ManagedConfig& config : record.managed_configs) {
      // Matches by value against the registrations the planning step left in place.
      if (std::find(plan.left.begin(), plan.left.end(), config) != plan.left.end()) {
        kept.managed_configs.push_back(config);
      }
    }
    // Only records that vanish completely are counted: with three selected and one registration
    // left, the result is 2.
    if (kept.managed_configs.empty()) {
      ++removed_records;
      continue;
    }
    // Hooks, owned paths and modified paths are not copied, so a later uninstall of this record
    // deals only with its registrations and created paths.
    kept.host = record.host;
    kept.scope = record.scope;
    kept.mode = record.mode;
    kept.root = record.root;
    kept.installed_at = record.installed_at;
    for (const std::string& path : record.created_paths) {
      // Relies on plan.gone being complete, so this must run after the commit, the owned files and
      // the folders.
      if (!plan.gone.contains(path)) kept.created_paths.push_back(path);
    }
    out.warnings.push_back(
        fmt::format("kept the {} installation record: its MCP registration "
                    "is still in place",
                    as_str(record.host)));
    remaining.push_back(std::move(kept));
  }
  return removed_records;
}

// The state file rewritten with the `remaining` records, or removed (and
// its folder when that is left empty) when none remain.
Status write_remaining_state(const ScopeRoot& root, const std::string& state_path,
                             const InstallState& state, const std::vector<InstallRecord>& remaining,
                             UninstallLists& out) {
  if (!remaining.empty()) {
    // Copies the loaded state so that its other members are carried over and just the record list
    // is replaced.
    InstallState rest = state;
    rest.installations = remaining;
    if (auto st = write_install_state(root, state_path, rest); !st) return st;
    out.actions.push_back("update state " + path_to_text(state_path));
  } else if (auto kind = root.kind(state_path, kInstallStateLabel);
             kind && *kind != platform::FileKind::missing) {
    if (auto st = root.remove_file(state_path, kInstallStateLabel); !st) return st;
    // A folder that is not empty, or is gone or a link, simply stays.
    (void)root.remove_empty_dir(platform::parent_path(state_path), kInstallStateLabel);
    out.actions.push_back("remove state " + path_to_text(state_path));
  }
  return {};
}

// The report of `agent uninstall`.
struct UninstallReport {
  std::vector<std::string> actions;
  std::string command = "uninstall";
  bool dry_run = false;
  AgentHost host = AgentHost::Auto;
  // Stays true because a report is built only on success; failures return through Status before
  // that.
  bool ok = true;
  std::uint64_t removed_records = 0;
  std::uint32_t schema_version = 1;
  AgentScope scope = AgentScope::Project;
  std::vector<std::string> warnings;
};

}  // namespace
}  // namespace kf::hosts

namespace kf::json {
KF_JSON_RECORD(hosts::UninstallReport, KF_REQUIRED(actions), KF_REQUIRED(command),
               KF_REQUIRED(dry_run), KF_REQUIRED(host), KF_REQUIRED(ok),
               KF_REQUIRED(removed_records), KF_REQUIRED(schema_version), KF_REQUIRED(scope),
               KF_REQUIRED(warnings));
}  // namespace kf::json

namespace kf::hosts {

Status uninstall_agent_integration(AgentHost host, AgentScope scope, bool dry_run,
                                   AgentReport& report_out) {
  auto root_result = resolve_scope_root(scope);
  if (!root_result) return fail(std::move(root_result.error()));
  const ScopeRoot root(*root_result, host_config_roots(host, scope, *root_result));
  const std::string state_path = install_state_path(root.path());
  auto loaded = load_scope_install_state(root, state_path);
  if (!loaded) return fail(std::move(loaded.error()));
  // Without readable records there is no telling which entries are the installer's, so the run
  // stops before any planning.
  if (loaded->invalid) {
    return fail(fmt::format(
        "cannot safely uninstall from invalid state {}; repair or restore its backup first",
        path_to_text(state_path)));
  }
  const std::vector<InstallRecord> selected =
      collect_matching_install_records(loaded->state.installations, host, scope);
  std::vector<InstallRecord> remaining;
  for (const InstallRecord& record : loaded->state.installations) {
    bool is_selected = false;
    // Records are compared by value, so one equal to a selected record is not kept as remaining.
    for (const InstallRecord& s : selected) is_selected = is_selected || s == record;
    if (!is_selected) remaining.push_back(record);
  }

  UninstallLists out;
  // Not an error: the steps below find nothing to do and the report counts 0 records. The state
  // step still runs outside a dry run, and removes a state file that holds no records at all.
  if (selected.empty()) out.actions.push_back("no matching recorded installation");
  UninstallPlan plan;
  for (const InstallRecord& record : selected) {
    for (const std::string& path : record.created_paths) plan.created.insert(path);
  }
  // Erasing must follow all the inserts. If a selected and a remaining record both list a folder
  // as created, it drops out here and is not removed on that ground.
  for (const InstallRecord& record : remaining) {
    for (const std::string& path : record.created_paths) plan.created.erase(path);
  }
  if (auto st = plan_hook_removal(root, selected, plan, out); !st) return st;
  for (const InstallRecord& record : selected) {
    for (const ManagedConfig& config : record.managed_configs) {
      if (auto st = plan_mcp_removal(root, record, config, plan, out); !st) return st;
    }
  }
  // Has to come after the hook and MCP planning, since it adds only the created files that those
  // steps did not load.
  plan_created_settings(root, selected, plan);
  // The first step that writes to host files; failures above this line leave them untouched.
  if (auto st = commit_uninstall(root, plan, dry_run, out); !st) return st;
  if (auto st = uninstall_owned_files(root, selected, remaining, dry_run, plan, out); !st) {
    return st;
  }
  remove_emptied_folders(root, plan, dry_run, out);

  // Adds the reduced records to `remaining`, which the state step then writes out. It also runs in
  // a dry run, so the count and warnings match.
  const std::size_t removed_records = keep_registered_records(selected, plan, remaining, out);
  // A dry run skips the state step entirely, so its action list has no line about the state file.
  if (!dry_run) {
    if (auto st = write_remaining_state(root, state_path, loaded->state, remaining, out); !st) {
      return st;
    }
  }

  UninstallReport report;
  report.actions = out.actions;
  report.dry_run = dry_run;
  report.host = host;
  report.removed_records = removed_records;
  report.scope = scope;
  report.warnings = out.warnings;
  // The text shows the count and the actions; warnings are carried only in the JSON value.
  std::vector<std::string> lines;
  for (const std::string& action : out.actions) lines.push_back("- " + action);
  std::string text =
      fmt::format("{} {} KestrelFin agent installation record(s).\n{}",
                  dry_run ? "Would remove" : "Removed", removed_records, text::join(lines, "\n"));
  report_out = AgentReport{json::record_to_value(report), std::move(text)};
  return {};
}

}  // namespace kf::hosts
