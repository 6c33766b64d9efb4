/*
 * Registers the MCP server in a host's own configuration file, installs the skill file, and
 * returns what the install state should record for each. register_mcp_server refuses a symlink,
 * builds the ManagedConfig with its fingerprint, then takes the text route for Codex or the JSON
 * route for other hosts. Both routes, like write_agent_skill, look at the present content first,
 * note the planned action, and only outside a dry run make a backup and write. Content that
 * already matches but that no record claims is left in place and not claimed.
 */
#include "cli/agent/mcp_registration.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include "cli/agent/agent_skill.h"
#include "cli/agent/hook_settings.h"
#include "cli/agent/scope_root.h"
#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "core/text/unicode.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::cli {
namespace {

constexpr std::string_view kMcpServerCommand = "kestrelfin-mcp";

// Whether the record made before this install lists exactly this config.
bool mcp_config_recorded(const InstallRecord* existing, const ManagedConfig& config) {
  // A first install has no earlier record, so nothing counts as recorded and matching content
  // found on disk is treated as somebody else's.
  if (existing == nullptr) return false;
  for (const ManagedConfig& c : existing->managed_configs) {
    if (c == config) return true;
  }
  return false;
}

// What a hand-made "mcp_servers.kestrelfin" table of a Codex configuration
// means: none (no such key, or the text is not TOML), true when it already
// runs our server, false for anything else.
std::optional<bool> codex_kestrelfin_table_serves_us(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  // as_table gives null both for a missing key and for a value that is not a table, so the two
  // cases count alike as having no entry.
  const toml::table* servers = document["mcp_servers"].as_table();
  if (servers == nullptr) return std::nullopt;
  const toml::node* entry = servers->get("kestrelfin");
  if (entry == nullptr) return std::nullopt;
  const toml::table* table = entry->as_table();
  if (table == nullptr) return false;
  const toml::node* command = table->get("command");
  // Only the command decides; other keys of the table are not looked at. A command that is not a
  // string yields an empty optional, which never equals the expected name, so the result is false.
  return command != nullptr && command->value<std::string>() == std::string(kMcpServerCommand);
}

Result<std::pair<std::vector<ManagedConfig>, bool>> register_codex_block(
    const std::string& root, const std::string& path, const ManagedConfig& config, bool recorded,
    bool dry_run, std::vector<std::string>& actions) {
  using Registered = std::pair<std::vector<ManagedConfig>, bool>;
  std::string text;
  if (auto bytes = platform::read_file(path); bytes && text::is_valid_utf8(*bytes)) {
    text = std::move(*bytes);
  }
  // This search must come before the table check. The managed block itself defines
  // mcp_servers.kestrelfin with our command, so the table check would report it as serving us and
  // return no config, and a recorded registration would drop out of the new record.
  if (text.find(kCodexManagedMcpBlock) != std::string::npos) {
    return Registered{recorded ? std::vector<ManagedConfig>{config} : std::vector<ManagedConfig>{},
                      true};
  }
  // The condition tests whether an entry exists, not whether it is ours; the inner test reads the
  // bool. An entry that runs our server is accepted but returned without a config, so it stays the
  // user's.
  if (auto serves = codex_kestrelfin_table_serves_us(text)) {
    if (*serves) return Registered{{}, true};
    return fail(fmt::format("existing unmanaged Codex mcp_servers.kestrelfin entry in {} was "
                            "preserved",
                            path_to_text(path)));
  }
  std::string updated = text;
  // Ends an unfinished last line so that the block's marker starts on its own line: "a = 1"
  // becomes "a = 1", a line feed, then the block. Empty text gets no leading blank line.
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  updated += kCodexManagedMcpBlock;
  actions.push_back("register kestrelfin-mcp in " + path_to_text(path));
  if (!dry_run) {
    // The backup comes first, and its failure ends the call while the configuration is still
    // untouched.
    if (auto backup = timestamped_backup_path(path, "bak"); !backup) {
      return fail(std::move(backup.error()));
    }
    if (auto st = write_file_atomically(root, path, updated, kMcpConfigLabel); !st) {
      return fail(std::move(st.error()));
    }
  }
  return Registered{{config}, true};
}

Result<std::pair<std::vector<ManagedConfig>, bool>> register_json_entry(
    const std::string& root, const std::string& path, const ManagedConfig& config, bool recorded,
    bool dry_run, std::vector<std::string>& actions, std::vector<std::string>& warnings) {
  using Registered = std::pair<std::vector<ManagedConfig>, bool>;
  auto settings = read_settings_object(path, dry_run, warnings);
  if (!settings) return fail(std::move(settings.error()));
  // A reference into the parsed settings: the assignment to it below changes the document that is
  // later written out whole, so the other servers and settings go back with it.
  JsonValue& servers = object_entry_mut(*settings, "mcpServers");
  const JsonValue entry = build_mcp_json_entry();
  if (auto it = servers.find("kestrelfin"); it != servers.end()) {
    // The whole entry is compared, not just the command. An entry of {"command": "kestrelfin-mcp"}
    // without "args" differs, so it is replaced.
    if (*it == entry) {
      return Registered{
          recorded ? std::vector<ManagedConfig>{config} : std::vector<ManagedConfig>{}, true};
    }
    warnings.push_back("existing kestrelfin MCP entry in " + path_to_text(path) +
                       " was backed up and replaced");
  }
  servers["kestrelfin"] = entry;
  actions.push_back("register kestrelfin-mcp in " + path_to_text(path));
  if (!dry_run) {
    if (auto backup = timestamped_backup_path(path, "bak"); !backup) {
      return fail(std::move(backup.error()));
    }
    if (auto st = write_file_atomically(root, path, json::to_pretty_text(*settings),
                                        kMcpConfigLabel);
        !st) {
      return fail(std::move(st.error()));
    }
  }
  return Registered{{config}, true};
}

// Looks through the records of all hosts, since Codex and Gemini share one skill file and either
// one's record may own it. Paths are compared as text, so the caller must pass the absolute form
// that records hold.
bool owned_by_any_record(const std::vector<InstallRecord>& records, const std::string& path) {
  for (const InstallRecord& record : records) {
    for (const OwnedPath& owned : record.owned_paths) {
      if (owned.path == path) return true;
    }
  }
  return false;
}

}  // namespace

// Only Claude's file depends on the scope: with root "/r" it is "/r/.claude/.mcp.json" for the
// user scope and "/r/.mcp.json" otherwise.
std::optional<std::string> mcp_config_path(AgentHost host, AgentScope scope,
                                           const std::string& root) {
  switch (host) {
    case AgentHost::Codex:
      return platform::join_path(platform::join_path(root, ".codex"), "config.toml");
    case AgentHost::Claude:
      return scope == AgentScope::User
                 ? platform::join_path(platform::join_path(root, ".claude"), ".mcp.json")
                 : platform::join_path(root, ".mcp.json");
    case AgentHost::Gemini:
      return platform::join_path(platform::join_path(root, ".gemini"), "settings.json");
    case AgentHost::Generic:
    case AgentHost::Auto:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> agent_skill_path(AgentHost host, const std::string& root) {
  std::string folder;
  switch (host) {
    case AgentHost::Codex:
    case AgentHost::Gemini:
      folder = ".agents";
      break;
    case AgentHost::Claude:
      folder = ".claude";
      break;
    case AgentHost::Generic:
    case AgentHost::Auto:
      return std::nullopt;
  }
  return platform::join_path(platform::join_path(root, folder), "skills/kestrelfin/SKILL.md");
}

// The same value is written to the file, compared with what is there and fingerprinted for the
// record. Changing it makes earlier registrations differ on both counts, so they are replaced at
// the next install.
JsonValue build_mcp_json_entry() {
  JsonValue entry = JsonValue::object();
  entry["command"] = std::string(kMcpServerCommand);
  entry["args"] = JsonValue::array();
  return entry;
}

Result<std::pair<std::vector<ManagedConfig>, bool>> register_mcp_server(
    const std::string& root, const std::string& path, AgentHost host,
    const InstallRecord* existing, bool dry_run, std::vector<std::string>& actions,
    std::vector<std::string>& warnings) {
  if (auto st = ensure_not_symlink(path, kMcpConfigLabel); !st) return fail(std::move(st.error()));
  auto abs = absolute_path_string(path);
  if (!abs) return fail(std::move(abs.error()));
  const bool codex = host == AgentHost::Codex;
  // The fingerprint covers just what the installer adds, the block or the entry, not the whole
  // file, so edits elsewhere in the file do not affect it.
  const ManagedConfig config{
      *abs, codex ? "codex_toml_mcp" : "json_mcp",
      codex ? sha256_hex(kCodexManagedMcpBlock) : json_fingerprint(build_mcp_json_entry())};
  const bool recorded = mcp_config_recorded(existing, config);
  if (codex) return register_codex_block(root, path, config, recorded, dry_run, actions);
  return register_json_entry(root, path, config, recorded, dry_run, actions, warnings);
}

Result<std::optional<OwnedPath>> write_agent_skill(const std::string& root,
                                                   const std::string& path,
                                                   const std::vector<InstallRecord>& records,
                                                   bool dry_run, std::vector<std::string>& actions,
                                                   std::vector<std::string>& warnings) {
  if (auto st = ensure_not_symlink(path, kAgentSkillKind); !st) return fail(std::move(st.error()));
  auto abs = absolute_path(path);
  if (!abs) return fail(std::move(abs.error()));
  const std::string text = path_to_text(*abs);
  const std::string_view skill = agent_skill_text();
  // The digest is of the skill text this build carries, not of the file on disk, so it describes
  // the file as it stands after a write.
  const OwnedPath owned{text, sha256_hex(skill), std::string(kAgentSkillKind)};
  const bool is_owned = owned_by_any_record(records, text);

  auto kind = platform::stat_kind(path);
  if (!kind || *kind == platform::FileKind::missing) {
    actions.push_back(fmt::format("create {} {}", kAgentSkillKind, path_to_text(path)));
  } else {
    auto bytes = platform::read_file(path);
    if (!bytes) {
      return fail(Error::with_cause("cannot read existing " + path_to_text(path), bytes.error()));
    }
    // Identical bytes need no write. If a record owns the path, ownership is returned again so
    // that the new record keeps it; otherwise the result is empty and the file stays unclaimed.
    if (*bytes == skill) {
      if (is_owned) return std::optional<OwnedPath>(owned);
      actions.push_back(fmt::format("reuse existing {} {}", kAgentSkillKind, path_to_text(path)));
      return std::optional<OwnedPath>();
    }
    actions.push_back(
        fmt::format("back up and replace existing {} {}", kAgentSkillKind, path_to_text(path)));
    if (!dry_run) {
      if (auto backup = timestamped_backup_path(path, "bak"); !backup) {
        return fail(std::move(backup.error()));
      }
    }
    warnings.push_back("existing " + path_to_text(path) + " was preserved in a timestamped backup");
  }
  if (!dry_run) {
    if (auto st = write_file_atomically(root, path, skill, kAgentSkillLabel); !st) {
      return fail(std::move(st.error()));
    }
  }
  // Reached after a create or a replace, and in a dry run too, where it names the file that would
  // be owned.
  return std::optional<OwnedPath>(owned);
}

Result<bool> expected_owned_path(AgentScope scope, AgentHost host, const OwnedPath& owned,
                                 const std::string& root) {
  std::optional<std::string> expected;
  if (owned.kind == "policy" && scope != AgentScope::User) {
    expected = platform::join_path(root, "kestrelfin.toml");
  } else if (owned.kind == kAgentSkillKind) {
    expected = agent_skill_path(host, root);
  }
  // Still empty for an unknown kind, a policy in the user scope, or a skill of a host without a
  // skill path. Such a record is answered with false, not with an error.
  if (!expected) return false;
  auto text = absolute_path_string(*expected);
  if (!text) return fail(std::move(text.error()));
  return *text == owned.path;
}

}  // namespace kf::cli
