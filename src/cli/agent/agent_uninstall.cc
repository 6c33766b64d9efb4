/*
 * Undoes recorded installations for the chosen host and scope, with the state file as its guide.
 * The loaded records are split into selected and remaining ones; hook groups go first, then MCP
 * registrations, then owned files, and the state is updated last. Each step compares what is on
 * disk with the recorded fingerprint or digest and leaves changed items in place with a warning.
 * The steps share one UninstallLists, which becomes the report, and a dry run fills it without
 * changing files.
 */
#include "cli/agent/agent_uninstall.h"

#include <fmt/format.h>

#include <set>

#include "cli/agent/agent_dispatcher.h"
#include "cli/agent/hook_settings.h"
#include "cli/agent/install_state.h"
#include "cli/agent/mcp_registration.h"
#include "cli/agent/scope_root.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/text/join.h"
#include "ingest/json_access.h"
#include "pipeline/audit_options.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::cli {
namespace {

// What one uninstall did and would do.
struct UninstallLists {
  std::vector<std::string> actions;
  // Things left in place on purpose; they do not make the uninstall fail.
  std::vector<std::string> warnings;
};

// Backs `path` up with the suffix "bak" and writes `text` in its place.
Status rewrite_host_file(const std::string& root, const std::string& path, std::string_view text,
                         std::string_view label) {
  // The backup comes first, so a failure there leaves the file as it was.
  if (auto backup = timestamped_backup_path(path, "bak"); !backup) {
    return fail(std::move(backup.error()));
  }
  return write_file_atomically(root, path, text, label);
}

// Removes the unchanged recorded hook groups, settings file by settings file.
Status uninstall_hook_groups(const std::string& root, const std::vector<InstallRecord>& selected,
                             bool dry_run, UninstallLists& out) {
  // Collecting the paths of all selected records lets a settings file named by several of them be
  // read, backed up and rewritten once: two records with one file give one pass that removes the
  // hooks of both.
  std::set<std::string> paths;
  for (const InstallRecord& record : selected) {
    for (const ManagedHook& hook : record.managed_hooks) paths.insert(hook.path);
  }
  for (const std::string& path : paths) {
    bool accepted = false;
    std::vector<ManagedHook> hooks;
    for (const InstallRecord& record : selected) {
      bool records_path = false;
      for (const ManagedHook& hook : record.managed_hooks) {
        if (hook.path != path) continue;
        records_path = true;
        hooks.push_back(hook);
      }
      // A path in the state file is not taken on its word: at least one record that names it must
      // match it by its own host and scope. A check that fails counts as no match.
      if (records_path && !accepted) {
        auto matches = hook_settings_path_matches(record.scope, record.host, path, root);
        accepted = matches && *matches;
      }
    }
    if (!accepted) {
      out.warnings.push_back("ignored unexpected settings path from installation state: " + path);
      continue;
    }
    if (auto st = confine_to_scope_root(root, path, kHookSettingsLabel); !st) {
      out.warnings.push_back("left unsafe hook settings untouched: " + st.error().chained());
      continue;
    }
    if (!entry_exists_following(path)) continue;
    auto link = platform::lstat_kind(path);
    if (!link) return fail(std::move(link.error()));
    if (*link == platform::FileKind::symlink) {
      out.warnings.push_back("left symlinked host settings untouched: " + path);
      continue;
    }
    auto text = read_utf8_file(path);
    if (!text) return fail(std::move(text.error()));
    auto settings = ingest::read_json_document(*text);
    if (!settings) {
      out.warnings.push_back("left malformed host settings untouched: " + path);
      continue;
    }
    // Edits the parsed settings in memory, in a dry run too, which is how the counts are known
    // before writing.
    const auto [removed, unmatched] = remove_managed_hook_groups(*settings, hooks);
    if (unmatched > 0) {
      out.warnings.push_back(
          fmt::format("left {} user-modified managed hook(s) in place in {}", unmatched, path));
    }
    if (removed > 0) {
      out.actions.push_back(fmt::format("remove {} exact KestrelFin hook(s) from {}", removed, path));
      if (!dry_run) {
        if (auto st = rewrite_host_file(root, path, json::to_pretty_text(*settings),
                                        kHookSettingsLabel);
            !st) {
          return st;
        }
      }
    }
  }
  // Installation records modified paths only along with hooks, so a record like this lacks the
  // fingerprints that tell managed hooks from the user's own.
  for (const InstallRecord& record : selected) {
    if (record.managed_hooks.empty() && !record.modified_paths.empty()) {
      out.warnings.push_back(fmt::format(
          "left legacy {} hook settings untouched because no ownership fingerprint was recorded",
          as_str(record.host)));
    }
  }
  return {};
}

// Removes one recorded MCP registration when it is unchanged.
Status uninstall_mcp_config(const std::string& root, const InstallRecord& record,
                            const ManagedConfig& config, bool dry_run, UninstallLists& out) {
  auto expected = mcp_config_path(record.host, record.scope, root);
  if (!expected) return {};
  auto expected_text = absolute_path_string(*expected);
  if (!expected_text) return fail(std::move(expected_text.error()));
  // The recorded path must equal the one that the record's host and scope give now; otherwise the
  // entry is skipped with a warning.
  if (*expected_text != config.path) {
    out.warnings.push_back("ignored unexpected MCP configuration path: " + config.path);
    return {};
  }
  const std::string& path = config.path;
  if (auto st = confine_to_scope_root(root, path, kMcpConfigLabel); !st) {
    out.warnings.push_back("left unsafe MCP configuration untouched: " + st.error().chained());
    return {};
  }
  if (!entry_exists_following(path)) return {};
  if (auto st = ensure_not_symlink(path, kMcpConfigLabel); !st) return st;
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text.error()));
  if (config.kind == "codex_toml_mcp") {
    const std::size_t at = text->find(kCodexManagedMcpBlock);
    // The block is cut out by exact text, so the recorded fingerprint must be that of the present
    // block text and the file must hold it byte for byte. The rest of the file keeps its bytes, as
    // the TOML is not parsed.
    if (config.fingerprint != sha256_hex(kCodexManagedMcpBlock) || at == std::string::npos) {
      out.warnings.push_back("left user-modified Codex MCP registration in " + path);
      return {};
    }
    std::string updated = *text;
    updated.erase(at, kCodexManagedMcpBlock.size());
    out.actions.push_back("remove kestrelfin-mcp from " + path);
    if (dry_run) return {};
    return rewrite_host_file(root, path, updated, kMcpConfigLabel);
  }
  auto document = ingest::read_json_document(*text);
  if (!document) return fail(std::move(document.error()));
  // A missing section or entry means that there is nothing left to remove, so it passes without a
  // warning.
  if (!document->is_object()) return {};
  auto servers = document->find("mcpServers");
  if (servers == document->end() || !servers->is_object()) return {};
  auto entry = servers->find("kestrelfin");
  if (entry == servers->end()) return {};
  // The fingerprint is taken from this entry alone, so edits elsewhere in the file do not stop its
  // removal.
  if (json_fingerprint(*entry) != config.fingerprint) {
    out.warnings.push_back("left user-modified MCP registration in " + path);
    return {};
  }
  servers->erase(entry);
  out.actions.push_back("remove kestrelfin-mcp from " + path);
  if (dry_run) return {};
  return rewrite_host_file(root, path, json::to_pretty_text(*document), kMcpConfigLabel);
}

// Deletes the owned files that are unchanged and no remaining record shares.
Status uninstall_owned_files(const std::string& root, const std::vector<InstallRecord>& selected,
                             const std::vector<InstallRecord>& remaining, bool dry_run,
                             UninstallLists& out) {
  std::set<std::string> visited;
  for (const InstallRecord& outer : selected) {
    for (const OwnedPath& owned : outer.owned_paths) {
      // Several records can list one file; the first entry seen decides its digest and kind, and
      // later ones are skipped.
      if (!visited.insert(owned.path).second) continue;
      bool accepted = false;
      for (const InstallRecord& record : selected) {
        for (const OwnedPath& other : record.owned_paths) {
          if (accepted || other.path != owned.path) continue;
          auto expected = expected_owned_path(record.scope, record.host, other, root);
          accepted = expected && *expected;
        }
      }
      if (!accepted) {
        out.warnings.push_back("ignored unexpected owned path from installation state: " +
                               owned.path);
        continue;
      }
      // A file that a remaining record lists stays. With two hosts that both own the policy file,
      // uninstalling one keeps it and uninstalling the other then removes it, if it is unchanged.
      bool shared = false;
      for (const InstallRecord& record : remaining) {
        for (const OwnedPath& other : record.owned_paths) shared = shared || other.path == owned.path;
      }
      if (shared) {
        out.actions.push_back("keep shared " + owned.path);
        continue;
      }
      if (auto st = confine_to_scope_root(root, owned.path, owned.kind); !st) {
        out.warnings.push_back("left unsafe owned path untouched: " + st.error().chained());
        continue;
      }
      if (!entry_exists_following(owned.path)) continue;
      auto bytes = platform::read_file(owned.path);
      if (!bytes) {
        return fail(Error::with_cause("cannot read owned path " + owned.path, bytes.error()));
      }
      // Compared by content: one changed byte gives another digest and the file stays.
      if (sha256_hex(*bytes) != owned.sha256) {
        out.warnings.push_back(
            fmt::format("left user-modified {} in place: {}", owned.kind, owned.path));
        continue;
      }
      out.actions.push_back(fmt::format("remove {} {}", owned.kind, owned.path));
      if (dry_run) continue;
      if (auto st = platform::remove_file(owned.path); !st) {
        return fail(Error::with_cause("cannot remove " + owned.path, st.error()));
      }
      remove_dir_if_empty(platform::parent_path(owned.path));
    }
  }
  return {};
}

}  // namespace

void remove_dir_if_empty(const std::string& dir) {
  // A folder that is not empty, or is gone or a link, simply stays.
  (void)platform::remove_empty_dir(dir);
}

Status uninstall_agent_integration(AgentHost host, AgentScope scope, bool dry_run,
                                   TextJson format, Console& console) {
  auto root_result = resolve_scope_root(scope);
  if (!root_result) return fail(std::move(root_result.error()));
  const std::string root = std::move(*root_result);
  const std::string state_path = install_state_path(root);
  if (auto st = confine_to_scope_root(root, state_path, kInstallStateLabel); !st) return st;
  auto loaded = load_install_state(state_path);
  if (!loaded) return fail(std::move(loaded.error()));
  // The records are the evidence of what was installed, so uninstall stops here, while
  // installation backs invalid state up and replaces it.
  if (loaded->invalid) {
    return fail(fmt::format(
        "cannot safely uninstall from invalid state {}; repair or restore its backup first",
        path_to_text(state_path)));
  }
  const std::vector<InstallRecord> selected =
      collect_matching_install_records(loaded->state.installations, host, scope);
  std::vector<InstallRecord> remaining;
  // Splits by value, since the selected list holds copies: a record equal to a selected one does
  // not remain.
  for (const InstallRecord& record : loaded->state.installations) {
    bool is_selected = false;
    for (const InstallRecord& s : selected) is_selected = is_selected || s == record;
    if (!is_selected) remaining.push_back(record);
  }

  UninstallLists out;
  // Not an error: the report still says ok, with 0 removed records.
  if (selected.empty()) out.actions.push_back("no matching recorded installation");
  // The state is changed after these steps, so an error in one of them leaves the records there
  // for another run. Warnings do not hold it back: a record is dropped even if a changed file of
  // its own was left in place.
  if (auto st = uninstall_hook_groups(root, selected, dry_run, out); !st) return st;
  for (const InstallRecord& record : selected) {
    for (const ManagedConfig& config : record.managed_configs) {
      if (auto st = uninstall_mcp_config(root, record, config, dry_run, out); !st) return st;
    }
  }
  if (auto st = uninstall_owned_files(root, selected, remaining, dry_run, out); !st) return st;

  if (!dry_run) {
    if (!remaining.empty()) {
      // Copied so that the rest of the loaded state is kept and only the list changes.
      InstallState rest = loaded->state;
      rest.installations = remaining;
      if (auto st = write_install_state(root, state_path, rest); !st) return st;
      out.actions.push_back("update state " + path_to_text(state_path));
    } else if (entry_exists_following(state_path)) {
      // With no record left the file itself goes, then its folder if that is empty.
      if (auto st = platform::remove_file(state_path); !st) return st;
      remove_dir_if_empty(platform::parent_path(state_path));
      out.actions.push_back("remove state " + path_to_text(state_path));
    }
  }

  JsonValue report = JsonValue::object();
  report["actions"] = out.actions;
  report["command"] = "uninstall";
  report["dry_run"] = dry_run;
  report["host"] = std::string(as_str(host));
  report["ok"] = true;
  // Counts the matched records, in a dry run too, so two matches there begin the text below with
  // "Would remove 2".
  report["removed_records"] = selected.size();
  report["schema_version"] = 1;
  report["scope"] = std::string(as_str(scope));
  report["warnings"] = out.warnings;
  std::vector<std::string> lines;
  for (const std::string& action : out.actions) lines.push_back("- " + action);
  const std::string text =
      fmt::format("{} {} KestrelFin agent installation record(s).\n{}",
                  dry_run ? "Would remove" : "Removed", selected.size(), text::join(lines, "\n"));
  return print_command_output(format, report, text, console);
}

}  // namespace kf::cli
