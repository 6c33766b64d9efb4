// MCP registration and the agent skill file: where each host keeps its MCP
// server list and its skill file in a scope, the exact content install puts
// there, and how existing content is treated (identical content left alone,
// recorded content claimed again, differing content replaced, a hand-written
// Codex server table never overwritten, a Codex file that could not take
// the managed block as a table refused). Claude Code reads user-scope
// servers from "mcpServers" of ~/.claude.json, which holds much more of its
// state: only that member is edited. A registration is recorded as a
// ManagedConfig with its fingerprint, the skill file as an OwnedPath with
// its digest. The registered server `kestrelfin-mcp` is a separate program.
// Thread-safety: no state; the skill step reads and writes its file afresh,
// the registration steps edit values and texts held by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_value.h"
#include "hosts/agent_enums.h"
#include "hosts/scope_root.h"
#include "hosts/setup/install_state.h"
#include "platform/error.h"

namespace kf::hosts {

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
// Claude Code: .mcp.json of the project (and image), ~/.claude.json for the
// user scope.
std::optional<std::string> mcp_config_path(AgentHost host, AgentScope scope,
                                           const std::string& root);

// The permission bits, less the umask, of the MCP file when install creates
// it: 0600 for ~/.claude.json, which Claude Code creates readable by its
// owner alone (it later keeps the account's credentials there) and whose
// mode it keeps once the file exists; 0666 for the others.
unsigned mcp_config_new_file_mode(AgentHost host, AgentScope scope);

// Where an earlier install put the Claude Code user-scope registration,
// ~/.claude/.mcp.json, which Claude Code never reads; none otherwise.
std::optional<std::string> legacy_mcp_config_path(AgentHost host, AgentScope scope,
                                                  const std::string& root);

// The skill file of a host in a scope below `root` (Claude Code's in its
// config folder); none for generic and auto.
std::optional<std::string> agent_skill_path(AgentHost host, AgentScope scope,
                                            const std::string& root);

// {"args": [], "command": "kestrelfin-mcp"}.
JsonValue build_mcp_json_entry();

// The record of the host's registration in the file at `abs_path`.
ManagedConfig mcp_managed_config(AgentHost host, const std::string& abs_path);

// Sets "mcpServers"."kestrelfin" of `settings` (a JSON object) to the entry:
// an identical entry stays (recorded again only when `recorded`), another is
// replaced with a warning. Returns the ManagedConfigs to record. Fails when
// "mcpServers" is not an object.
Result<std::vector<ManagedConfig>> merge_mcp_entry(JsonValue& settings, const ManagedConfig& config,
                                                   bool recorded,
                                                   std::vector<std::string>& warnings);

// Takes "mcpServers"."kestrelfin" out of `settings` when it is the recorded
// entry (and "mcpServers" when that leaves it empty); an edited entry stays
// with a warning naming `path`. True when it was taken out.
bool remove_mcp_entry(JsonValue& settings, const ManagedConfig& config, const std::string& path,
                      std::vector<std::string>& warnings);

// What registering in a Codex config.toml comes to: the new text (none when
// the file stays as it is) and the configs to record.
struct CodexRegistration {
  std::optional<std::string> text;
  std::vector<ManagedConfig> configs;
};

// Plans the Codex block for the file at `path` holding `text` ("" when it
// does not exist), checked with the TOML reader as Codex would read the
// result. Fails, changing nothing, with "{path} cannot be read as Codex
// reads it: {reason}", with "existing unmanaged Codex mcp_servers.kestrelfin
// entry in {path} was preserved", or, when the block cannot be added as a
// table (an inline mcp_servers table, say), with an error naming the file
// and what to add by hand.
Result<CodexRegistration> plan_codex_registration(const std::string& path, const std::string& text,
                                                  const ManagedConfig& config, bool recorded);

// What taking our registration out of a Codex config.toml comes to.
struct CodexRemoval {
  enum class Outcome {
    absent,   // no mcp_servers.kestrelfin table: nothing of ours is left
    removed,  // `text` is the file without our table and markers
    left,     // our part stays; `reason` says why
  };
  Outcome outcome = Outcome::absent;
  std::string text;
  std::string reason;
};

// Takes the [mcp_servers.kestrelfin] table and the block's marker lines out
// of `text`, wherever Codex's own editor moved them, and keeps every other
// line, the tables the host or the user put inside the block included. The
// table must hold exactly what install wrote; the result must read as the
// same document less that table, or the file is left (`left`). Fails with
// the reader's message when `text` is not TOML Codex can read. With
// `drop_added_line_end` (install ended the file's last line to append the
// block), a block that is still the file's end takes that line feed with it.
Result<CodexRemoval> codex_text_without_registration(std::string_view text,
                                                     bool drop_added_line_end = false);

// Puts the skill text at `path` below `root`: created, reused, or backed up
// and replaced. Returns the OwnedPath to record, none when identical content
// is there that no record owns. `records` are the state's records before
// this install.
Result<std::optional<OwnedPath>> write_agent_skill(const ScopeRoot& root, const std::string& path,
                                                   const std::vector<InstallRecord>& records,
                                                   bool dry_run, std::vector<std::string>& actions,
                                                   std::vector<std::string>& warnings);

// Whether a recorded owned path is where the installer of `host` in `scope`
// puts a file of its kind: the policy outside the user scope, the skill
// file of the host; nothing else.
Result<bool> expected_owned_path(AgentScope scope, AgentHost host, const OwnedPath& owned,
                                 const std::string& root);

}  // namespace kf::hosts
