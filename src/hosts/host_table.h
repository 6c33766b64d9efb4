// What each agent host is, one row per host: its name as users know it,
// its config folder and the environment variable that moves it at the user
// scope, and the syntax its JSON settings are read in. The paths of the
// host's files in a scope are built from the row.
// Thread-safety: constant data; the config-home lookups read the
// environment afresh on each call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/agent_enums.h"

namespace kf::hosts {

enum class SettingsSyntax { Json, JsonWithComments };

// How a host's environment variable moves its config folder: it names the
// folder itself (CODEX_HOME, CLAUDE_CONFIG_DIR), or a home that holds the
// folder (GEMINI_CLI_HOME holds ".gemini").
enum class HomeVariable { ConfigFolder, Home };

// Where a host keeps its MCP server list: a file in its config folder, or
// (Claude Code) ".mcp.json" of the project and ".claude.json" beside the
// folder at the user scope.
enum class McpFile { InFolder, ClaudeJson };

struct HostFacts {
  AgentHost host;
  std::string_view display_name;  // "Codex", "Claude Code", "Gemini CLI"
  std::string_view executable;    // the program the host probe looks for on PATH
  std::string_view folder;        // the config folder below a scope root
  std::string_view home_env;      // the variable that moves it at the user scope
  HomeVariable home_kind;
  std::string_view project_hooks;  // the hooks file in the folder at the project scope
  std::string_view hooks;          // ... at the user and image scopes
  McpFile mcp_kind;
  std::string_view mcp_file;  // the MCP file in the folder (InFolder)
  SettingsSyntax syntax;      // comments for Gemini CLI, which strips them
};

inline constexpr HostFacts kHostTable[] = {
    {AgentHost::Codex, "Codex", "codex", ".codex", "CODEX_HOME", HomeVariable::ConfigFolder,
     "hooks.json", "hooks.json", McpFile::InFolder, "config.toml", SettingsSyntax::Json},
    {AgentHost::Claude, "Claude Code", "claude", ".claude", "CLAUDE_CONFIG_DIR",
     HomeVariable::ConfigFolder, "settings.local.json", "settings.json", McpFile::ClaudeJson, "",
     SettingsSyntax::Json},
    {AgentHost::Gemini, "Gemini CLI", "gemini", ".gemini", "GEMINI_CLI_HOME", HomeVariable::Home,
     "settings.json", "settings.json", McpFile::InFolder, "settings.json",
     SettingsSyntax::JsonWithComments},
};

// The row of `host`; none for generic and auto.
const HostFacts* host_facts(AgentHost host);

// Where the host keeps its files in a scope below `root`: `root` joined with
// the host's folder, except at the user scope when the host's variable is
// set (not empty, valid UTF-8), where it is the folder that variable names
// (made absolute from the working directory). `from_env` names the variable
// then. None for generic and auto.
struct HostConfigHome {
  std::string path;
  std::optional<std::string_view> from_env;
  std::string named;  // the folder the variable names ("" without one)
};
std::optional<HostConfigHome> host_config_home(AgentHost host, AgentScope scope,
                                               const std::string& root);

// The folders a ScopeRoot of the user scope at `root` opens as roots of
// their own for `host` (every host for auto): the folder a host's variable
// names outside `root`, and a config folder that is a link owned by this
// user to a folder of this user (a dotfile manager's).
// None at the other scopes, which refuse every link.
std::vector<std::string> host_config_roots(AgentHost host, AgentScope scope,
                                           const std::string& root);

}  // namespace kf::hosts
