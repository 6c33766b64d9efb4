/*
 * Reads and writes the record of what `agent install` put in place, and picks the records that fit
 * a host and scope. File access goes through ScopeRoot, which applies the path and link checks.
 * Loading keeps three outcomes apart: an error when the file cannot be read, an empty state when
 * there is none, and an empty state marked invalid when its text is not usable.
 */
#include "hosts/setup/install_state.h"

#include "hosts/scope_root.h"
#include "pipeline/audit_options.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {

std::string install_state_path(const std::string& root) {
  return platform::join_path(platform::join_path(root, ".kestrelfin"), "agent-install.json");
}

LoadedInstallState parse_install_state(std::string_view text) {
  // Malformed text and a readable state with, say, schema_version 2 end the same way, and nothing
  // of the parsed content is passed on.
  auto parsed = json::from_json_text<InstallState>(text);
  // The reason is dropped on purpose: callers only tell valid from invalid.
  if (!parsed || parsed->schema_version != 1) return LoadedInstallState{{}, true};
  return LoadedInstallState{std::move(*parsed), false};
}

Result<LoadedInstallState> load_install_state(const ScopeRoot& root, const std::string& path) {
  if (auto st = root.ensure_not_symlink(path, kInstallStateLabel); !st) {
    return fail(std::move(st.error()));
  }
  auto text = root.read_text(path, kInstallStateLabel, platform::kInputFileLimit);
  if (!text) return fail(std::move(text.error()));
  // The inner optional is empty for a missing file, so `invalid` stays false and a first install
  // is not mistaken for a damaged state.
  if (!*text) return LoadedInstallState{};
  return parse_install_state(**text);
}

Result<LoadedInstallState> load_scope_install_state(const ScopeRoot& root,
                                                    const std::string& path) {
  if (auto st = root.check(path, kInstallStateLabel); !st) return fail(std::move(st.error()));
  return load_install_state(root, path);
}

std::string install_state_text(const InstallState& state) {
  return json::to_json_text_pretty(state);
}

Status write_install_state(const ScopeRoot& root, const std::string& path,
                           const InstallState& state) {
  return root.write_file(path, install_state_text(state), kInstallStateLabel);
}

JsonValue install_record_value(const InstallRecord& record) {
  return json::record_to_value(record);
}

std::vector<InstallRecord> collect_matching_install_records(
    const std::vector<InstallRecord>& records, AgentHost host, AgentScope scope) {
  std::vector<InstallRecord> out;
  for (const InstallRecord& record : records) {
    // Auto widens the host only; the scope must match in every case.
    if (record.scope == scope && (host == AgentHost::Auto || record.host == host)) {
      out.push_back(record);
    }
  }
  return out;
}

}  // namespace kf::hosts
