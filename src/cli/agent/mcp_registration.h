// MCP registration and the agent skill file: where each host keeps its MCP
// server list and its skill file in a scope, the exact content install puts
// there, and how existing content is treated (identical content left alone,
// recorded content claimed again, differing content backed up and replaced,
// a hand-written Codex server table never overwritten). A registration is
// recorded as a ManagedConfig with its fingerprint, the skill file as an
// OwnedPath with its digest.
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

inline constexpr std::string_view kMcpConfigLabel = "MCP configuration";
inline constexpr std::string_view kAgentSkillLabel = "agent skill";
// The kind of a skill file in the state, also its label in messages.
inline constexpr std::string_view kAgentSkillKind = "agent_skill";

// The four lines (118 bytes) appended to a Codex "config.toml".
inline constexpr std::string_view kCodexManagedMcpBlock =
    "# >>> kestrelfin managed mcp >>>\n"
    "[mcp_servers.kestrelfin]\n"
    "command = \"kestrelfin-mcp\"\n"
    "# <<< kestrelfin managed mcp <<<\n";

// The MCP file of a host in a scope below `root`; none for generic and auto.
std::optional<std::string> mcp_config_path(AgentHost host, AgentScope scope,
                                           const std::string& root);

// The skill file of a host below `root`; none for generic and auto.
std::optional<std::string> agent_skill_path(AgentHost host, const std::string& root);

// {"args": [], "command": "kestrelfin-mcp"}.
JsonValue build_mcp_json_entry();

// Registers the MCP server in `path` below `root` (already confined by the
// caller): the Codex block for codex, the "mcpServers" entry otherwise.
// Returns the ManagedConfig to record (none when the registration is already
// there but not the installer's) and the registered flag, true on success.
// Fails with "existing unmanaged Codex mcp_servers.kestrelfin entry in {}
// was preserved" for a hand-written Codex table of another command.
Result<std::pair<std::vector<ManagedConfig>, bool>> register_mcp_server(
    const std::string& root, const std::string& path, AgentHost host,
    const InstallRecord* existing, bool dry_run, std::vector<std::string>& actions,
    std::vector<std::string>& warnings);

// Puts the skill text at `path` below `root`: created, reused, or backed up
// and replaced. Returns the OwnedPath to record, none when identical content
// is there that no record owns. `records` are the state's records before
// this install.
Result<std::optional<OwnedPath>> write_agent_skill(const std::string& root,
                                                   const std::string& path,
                                                   const std::vector<InstallRecord>& records,
                                                   bool dry_run, std::vector<std::string>& actions,
                                                   std::vector<std::string>& warnings);

// Whether a recorded owned path is where the installer of `host` in `scope`
// puts a file of its kind: the policy outside the user scope, the skill
// file of the host; nothing else.
Result<bool> expected_owned_path(AgentScope scope, AgentHost host, const OwnedPath& owned,
                                 const std::string& root);

}  // namespace kf::cli
