// The install state file ".kestrelfin/agent-install.json" of a scope root:
// what `agent install` put in place for each host and scope (files it owns,
// host files it edited, hook groups and MCP registrations it added, files
// and folders it created), each
// with the digest that later proves the content is still the installer's.
// Records keep their declaration order when written; the reader refuses a
// repeated key, accepts the positional array form and ignores unknown keys.
// Thread-safety: plain values; every load reads the file afresh, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "hosts/agent_enums.h"
#include "hosts/scope_root.h"
#include "platform/error.h"

namespace kf::hosts {

// A file the installer created or took over: the policy file ("policy") or
// a host's skill file ("agent_skill").
struct OwnedPath {
  std::string path;
  std::string sha256;
  std::string kind;
  friend bool operator==(const OwnedPath&, const OwnedPath&) = default;
};

// A hook group added under `event` of the settings file at `path`; the
// fingerprint is the sha256_hex of the group's compact JSON.
struct ManagedHook {
  std::string path;
  std::string event;
  std::string fingerprint;
  friend bool operator==(const ManagedHook&, const ManagedHook&) = default;
};

// An MCP registration: "json_mcp" or "codex_toml_mcp".
struct ManagedConfig {
  std::string path;
  std::string kind;
  std::string fingerprint;
  // Install ended the file's last line to append its block (a Codex
  // config.toml without a final line feed); uninstall takes that line feed
  // out again when the block is still the file's end.
  bool added_line_end = false;
  friend bool operator==(const ManagedConfig&, const ManagedConfig&) = default;
};

// One installed host in one scope.
struct InstallRecord {
  AgentHost host = AgentHost::Generic;
  AgentScope scope = AgentScope::Project;
  AgentMode mode = AgentMode::Coach;
  std::string root;
  std::string installed_at;
  std::vector<OwnedPath> owned_paths;
  std::vector<std::string> modified_paths;
  std::vector<ManagedHook> managed_hooks;
  std::vector<ManagedConfig> managed_configs;
  // The host files and the folders that install created (none of them was
  // there before it); uninstall removes them once they hold nothing else.
  std::vector<std::string> created_paths;
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// The whole file. Equality compares every field, lists in order.
struct InstallState {
  std::uint32_t schema_version = 1;
  std::vector<InstallRecord> installations;
  friend bool operator==(const InstallState&, const InstallState&) = default;
};

// `invalid`: a file existed and was read but held no valid version 1 state;
// `state` is then the empty state.
struct LoadedInstallState {
  InstallState state;
  bool invalid = false;
};

// The label of the state file in confinement and link errors.
inline constexpr std::string_view kInstallStateLabel = "agent installation state";

// `root` joined with ".kestrelfin/agent-install.json".
std::string install_state_path(const std::string& root);

// The state text read leniently: a parse failure or a schema version other
// than 1 gives the empty state marked invalid. Never fails.
LoadedInstallState parse_install_state(std::string_view text);

// Loads the state at `path` below `root`: a link is refused ("refusing to
// modify symlinked ..."); a missing file is the empty state; a read error or
// non-UTF-8 content is returned as an error naming the file ("... stream
// did not contain valid UTF-8"); otherwise parse_install_state.
Result<LoadedInstallState> load_install_state(const ScopeRoot& root, const std::string& path);
// load_install_state as the commands read it: the path is first checked
// below the root, so a link on the way to it, or at it, is refused as every
// other file's is ("refusing to access agent installation state through
// symlink {path}").
Result<LoadedInstallState> load_scope_install_state(const ScopeRoot& root, const std::string& path);

// The file text: pretty, members in declaration order, no final line feed.
std::string install_state_text(const InstallState& state);

// Writes the state to `path` below `root` (ScopeRoot::write_file: links
// refused, parents created, permission bits kept).
Status write_install_state(const ScopeRoot& root, const std::string& path,
                           const InstallState& state);

// The JSON value form of a record (members in byte order of their keys), as
// install and doctor show it.
JsonValue install_record_value(const InstallRecord& record);

// Copies of the records of `scope` whose host is `host` (every host for
// Auto), in the state's order.
std::vector<InstallRecord> collect_matching_install_records(
    const std::vector<InstallRecord>& records, AgentHost host, AgentScope scope);

}  // namespace kf::hosts

namespace kf::json {

KF_JSON_RECORD(hosts::OwnedPath, KF_REQUIRED(path), KF_REQUIRED(sha256), KF_REQUIRED(kind));

KF_JSON_RECORD(hosts::ManagedHook, KF_REQUIRED(path), KF_REQUIRED(event), KF_REQUIRED(fingerprint));

KF_JSON_RECORD(hosts::ManagedConfig, KF_REQUIRED(path), KF_REQUIRED(kind), KF_REQUIRED(fingerprint),
               KF_DEFAULTED(added_line_end, Omit::WhenFalse));

KF_JSON_RECORD(hosts::InstallRecord, KF_REQUIRED(host), KF_REQUIRED(scope), KF_REQUIRED(mode),
               KF_REQUIRED(root), KF_REQUIRED(installed_at), KF_DEFAULTED(owned_paths),
               KF_DEFAULTED(modified_paths), KF_DEFAULTED(managed_hooks),
               KF_DEFAULTED(managed_configs), KF_DEFAULTED(created_paths));

KF_JSON_RECORD(hosts::InstallState, KF_DEFAULTED(schema_version), KF_DEFAULTED(installations));

}  // namespace kf::json
