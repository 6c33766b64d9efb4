// What each agent host is, one row per host: its name as users know it,
// its config folder and the environment variable that moves it at the user
// scope, its hooks file and the hook groups install puts there, its MCP
// file and format, the syntax its JSON settings are read in, the events at
// which it hands a transcript over, and what the user must trust before it
// runs what install added. The paths of the host's files in a scope are
// built from the row; code that differs by host reads the row.
// Thread-safety: constant data; the config-home lookups read the
// environment afresh on each call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_document.h"
#include "hosts/agent_enums.h"
#include "hosts/hook_event.h"

namespace kf::hosts {

// How a host's environment variable moves its config folder: it names the
// folder itself (CODEX_HOME, CLAUDE_CONFIG_DIR), or a home that holds the
// folder (GEMINI_CLI_HOME holds ".gemini").
enum class HomeVariable { ConfigFolder, Home };

// Where a host keeps its MCP server list: a file in its config folder, or
// (Claude Code) ".mcp.json" of the project and ".claude.json" beside the
// folder at the user scope.
enum class McpFile { InFolder, ClaudeJson };

// How the MCP file holds our server: Codex's TOML block, or the
// "mcpServers" member of a JSON settings document.
enum class McpFormat { CodexToml, JsonMcpServers };

// How a host's hook handlers are written: with a "statusMessage" (Codex,
// Claude Code), or with a "name" and a "description" (Gemini CLI).
enum class HookShape { StatusMessage, NameAndDescription };

// One hook group install adds: the host's event key, the `--event` it runs,
// its timeout in the host's unit, the status message or description, and
// the handler's name (NameAndDescription only).
struct HookSpec {
  std::string_view key;
  std::string_view event;
  int timeout;
  std::string_view text;
  std::string_view name;
};

// Where the host reads the skill file: ".agents" of the scope root, or its
// own config folder.
enum class SkillFolder { Agents, ConfigFolder };

// What the user must trust before the host runs what install added: the
// message (a format: {0} the file it names, {1} the scope root), whether it
// applies once hooks are installed or outside the user scope, the file it
// names, and a note added outside the user scope.
enum class TrustWhen { HooksInstalled, OutsideUserScope };
enum class TrustFile { None, Hooks, Mcp };
struct TrustStep {
  TrustWhen when;
  TrustFile file;
  std::string_view text;
  std::string_view project_note;
};

struct HostFacts {
  AgentHost host;
  std::string_view display_name;  // "Codex", "Claude Code", "Gemini CLI"
  std::string_view executable;    // the program the host probe looks for on PATH
  std::string_view folder;        // the config folder below a scope root
  std::string_view home_env;      // the variable that moves it at the user scope
  HomeVariable home_kind;
  std::string_view project_hooks;  // the hooks file in the folder at the project scope
  std::string_view hooks;          // ... at the user and image scopes
  HookShape hook_shape;
  std::span<const HookSpec> hook_groups;  // in the order install adds them
  McpFile mcp_kind;
  std::string_view mcp_file;  // the MCP file in the folder (InFolder)
  McpFormat mcp_format;
  // A file in the folder where an earlier install put the user-scope
  // registration, which the host never reads ("" for none).
  std::string_view stale_user_mcp;
  json::JsonSyntax syntax;  // comments for Gemini CLI, which strips them
  SkillFolder skill_folder;
  // The terminal events at which the host hands a transcript over.
  std::span<const HookEvent> transcript_events;
  bool hooks_need_trust;  // the host runs new hooks only once trusted
  TrustStep trust;
};

inline constexpr HookSpec kSessionStartGroup{"SessionStart", "session-start", 10,
                                             "Loading KestrelFin coach context", ""};
inline constexpr HookSpec kSubagentStartGroup{"SubagentStart", "subagent-start", 10,
                                              "Linking KestrelFin child run", ""};
inline constexpr HookSpec kSubagentStopGroup{"SubagentStop", "subagent-stop", 30,
                                             "Recording KestrelFin child run", ""};
inline constexpr HookSpec kCodexHookGroups[] = {
    kSessionStartGroup,
    kSubagentStartGroup,
    kSubagentStopGroup,
    {"Stop", "stop", 60, "Finalizing KestrelFin run", ""}};
inline constexpr HookSpec kClaudeHookGroups[] = {
    kSessionStartGroup,
    {"SessionEnd", "session-end", 60, "Finalizing KestrelFin run", ""},
    kSubagentStartGroup,
    kSubagentStopGroup};
// Gemini CLI times its hooks in milliseconds.
inline constexpr HookSpec kGeminiHookGroups[] = {
    {"SessionStart", "session-start", 10000, "Load advisory KestrelFin coach context",
     "kestrelfin-session-start"},
    {"AfterAgent", "after-agent", 60000, "Audit the completed Gemini turn locally",
     "kestrelfin-after-agent"},
    {"SessionEnd", "session-end", 60000, "Finalize the local KestrelFin run",
     "kestrelfin-session-end"},
    {"PreCompress", "pre-compress", 10000, "Record a context-compression boundary",
     "kestrelfin-pre-compress"}};

inline constexpr HookEvent kCodexTranscriptEvents[] = {HookEvent::SubagentStop, HookEvent::Stop};
inline constexpr HookEvent kClaudeTranscriptEvents[] = {HookEvent::SessionEnd,
                                                        HookEvent::SubagentStop};
inline constexpr HookEvent kGeminiTranscriptEvents[] = {HookEvent::SessionEnd,
                                                        HookEvent::AfterAgent};

inline constexpr HostFacts kHostTable[] = {
    {AgentHost::Codex,
     "Codex",
     "codex",
     ".codex",
     "CODEX_HOME",
     HomeVariable::ConfigFolder,
     "hooks.json",
     "hooks.json",
     HookShape::StatusMessage,
     kCodexHookGroups,
     McpFile::InFolder,
     "config.toml",
     McpFormat::CodexToml,
     "",
     json::JsonSyntax::Json,
     SkillFolder::Agents,
     kCodexTranscriptEvents,
     true,
     {TrustWhen::HooksInstalled, TrustFile::None,
      "Codex runs new or changed hooks only once you trust them: open /hooks in Codex and trust "
      "the KestrelFin hooks",
      " (it loads a project's hooks only in a trusted project)"}},
    {AgentHost::Claude,
     "Claude Code",
     "claude",
     ".claude",
     "CLAUDE_CONFIG_DIR",
     HomeVariable::ConfigFolder,
     "settings.local.json",
     "settings.json",
     HookShape::StatusMessage,
     kClaudeHookGroups,
     McpFile::ClaudeJson,
     "",
     McpFormat::JsonMcpServers,
     ".mcp.json",
     json::JsonSyntax::Json,
     SkillFolder::ConfigFolder,
     kClaudeTranscriptEvents,
     false,
     {TrustWhen::OutsideUserScope, TrustFile::Mcp,
      "Claude Code keeps the servers of {0} \"pending approval\" until the workspace is "
      "trusted: trust {1} when Claude Code asks, then approve kestrelfin in /mcp",
      ""}},
    {AgentHost::Gemini,
     "Gemini CLI",
     "gemini",
     ".gemini",
     "GEMINI_CLI_HOME",
     HomeVariable::Home,
     "settings.json",
     "settings.json",
     HookShape::NameAndDescription,
     kGeminiHookGroups,
     McpFile::InFolder,
     "settings.json",
     McpFormat::JsonMcpServers,
     "",
     json::JsonSyntax::JsonWithComments,
     SkillFolder::Agents,
     kGeminiTranscriptEvents,
     true,
     {TrustWhen::OutsideUserScope, TrustFile::Hooks,
      "Gemini CLI reads {0}, with the KestrelFin hooks and MCP server, only in a trusted folder: "
      "trust {1} when Gemini CLI asks, or with /permissions",
      ""}},
};

// The row of `host`; none for generic and auto.
const HostFacts* host_facts(AgentHost host);

// Whether `host` hands a transcript over at `event`; false for generic and
// auto.
bool host_hands_over_transcript(AgentHost host, HookEvent event);

// Whether `host` runs new or changed hooks only once the user trusts them.
bool host_hooks_need_trust(AgentHost host);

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
