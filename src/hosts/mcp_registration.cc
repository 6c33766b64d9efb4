/*
 * Works out how the MCP server is entered in and taken out of the hosts' configuration files, and
 * installs the skill file. JSON settings are changed in the parsed document, while Codex's TOML is
 * changed as text, with a fixed block appended or cut, and parsed to learn what it means. Both
 * leave writing the file to the caller, whereas write_agent_skill makes its own backup and write
 * through the ScopeRoot. A JSON entry is removed only if it still has the recorded fingerprint, so
 * one that the user changed stays.
 */
#include "hosts/mcp_registration.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include "hosts/agent_skill.h"
#include "hosts/hook_settings.h"
#include "hosts/program_lookup.h"
#include "hosts/scope_root.h"
#include "hosts/settings_text.h"
#include "core/provenance/digest.h"
#include "core/text/unicode.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// The TOML document of `text`, or the reader's message.
Result<toml::table> read_codex_toml(std::string_view text) {
  try {
    // The parser reports bad input by throwing; the catch turns that into a Result, so callers
    // handle it like any other failure.
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(fmt::format("{} at line {} column {}", e.description(), where.line,
                            where.column));
  }
}

// What the "mcp_servers.kestrelfin" of a Codex configuration means: none
// when there is no such key, true when it already runs our server, false
// for anything else.
std::optional<bool> codex_kestrelfin_table_serves_us(const toml::table& document) {
  // An "mcp_servers" that is missing and one that is not a table both give none. In the second
  // case plan_codex_registration still stops, because its updated text does not read back as our
  // table.
  const toml::table* servers = document["mcp_servers"].as_table();
  if (servers == nullptr) return std::nullopt;
  const toml::node* entry = servers->get("kestrelfin");
  if (entry == nullptr) return std::nullopt;
  const toml::table* table = entry->as_table();
  // The key is taken but is not a table, so it is someone else's entry: false, not none.
  if (table == nullptr) return false;
  const toml::node* command = table->get("command");
  // The command alone decides; other keys of the table are not compared. A command that is not a
  // string yields no value and so does not match.
  return command != nullptr && command->value<std::string>() == std::string(kMcpServerCommand);
}

bool owned_by_any_record(const std::vector<InstallRecord>& records, const std::string& path) {
  for (const InstallRecord& record : records) {
    // Paths are compared as text, so `path` must have the absolute text form that the records
    // hold.
    for (const OwnedPath& owned : record.owned_paths) {
      if (owned.path == path) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> mcp_config_path(AgentHost host, AgentScope scope,
                                           const std::string& root) {
  switch (host) {
    case AgentHost::Codex:
      return platform::join_path(platform::join_path(root, ".codex"), "config.toml");
    case AgentHost::Claude:
      return platform::join_path(root, scope == AgentScope::User ? ".claude.json" : ".mcp.json");
    case AgentHost::Gemini:
      return platform::join_path(platform::join_path(root, ".gemini"), "settings.json");
    case AgentHost::Generic:
    case AgentHost::Auto:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> legacy_mcp_config_path(AgentHost host, AgentScope scope,
                                                  const std::string& root) {
  // The same file as the stale_user_mcp of the Claude row in kHostTable; there is none for other
  // hosts or scopes.
  if (host != AgentHost::Claude || scope != AgentScope::User) return std::nullopt;
  return platform::join_path(platform::join_path(root, ".claude"), ".mcp.json");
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
  // For the root /home/a this is /home/a/.agents/skills/kestrelfin/SKILL.md with Codex and Gemini,
  // and /home/a/.claude/skills/kestrelfin/SKILL.md with Claude.
  return platform::join_path(platform::join_path(root, folder), "skills/kestrelfin/SKILL.md");
}

// merge_mcp_entry compares entries with this value and mcp_managed_config fingerprints it, so
// after a change here an entry written earlier counts as different and is replaced. The empty
// "args" is part of the comparison.
JsonValue build_mcp_json_entry() {
  JsonValue entry = JsonValue::object();
  entry["command"] = std::string(kMcpServerCommand);
  entry["args"] = JsonValue::array();
  return entry;
}

ManagedConfig mcp_managed_config(AgentHost host, const std::string& abs_path) {
  const bool codex = host == AgentHost::Codex;
  // The fingerprint covers what is stored: the text block for Codex, the JSON entry for the
  // others.
  return {abs_path, codex ? "codex_toml_mcp" : "json_mcp",
          codex ? sha256_hex(kCodexManagedMcpBlock) : json_fingerprint(build_mcp_json_entry())};
}

Result<std::vector<ManagedConfig>> merge_mcp_entry(JsonValue& settings,
                                                   const ManagedConfig& config, bool recorded,
                                                   std::vector<std::string>& warnings) {
  auto servers = settings.find("mcpServers");
  // Checked before the assignment below, so a user's value of another kind is reported instead of
  // being overwritten.
  if (servers != settings.end() && !servers->is_object()) {
    return fail(fmt::format("its \"mcpServers\" member is {}, not an object",
                            json_kind_phrase(*servers)));
  }
  const JsonValue entry = build_mcp_json_entry();
  if (servers != settings.end()) {
    if (auto it = servers->find("kestrelfin"); it != servers->end()) {
      if (*it == entry) {
        // An equal entry needs no change. It is claimed only if an earlier install recorded it;
        // otherwise it may be the user's own, and the empty list leaves it unclaimed.
        return recorded ? std::vector<ManagedConfig>{config} : std::vector<ManagedConfig>{};
      }
      // This function changes the document in memory and makes no backup itself, so the message
      // holds only if the caller makes one.
      warnings.push_back("existing kestrelfin MCP entry in " + path_to_text(config.path) +
                         " was backed up and replaced");
    }
  }
  settings["mcpServers"]["kestrelfin"] = entry;
  return std::vector<ManagedConfig>{config};
}

bool remove_mcp_entry(JsonValue& settings, const ManagedConfig& config, const std::string& path,
                      std::vector<std::string>& warnings) {
  auto servers = settings.find("mcpServers");
  if (servers == settings.end() || !servers->is_object()) return false;
  auto entry = servers->find("kestrelfin");
  if (entry == servers->end()) return false;
  // The fingerprint in `config` is compared, not today's entry, so an entry that differs from what
  // was recorded is kept with a warning.
  if (json_fingerprint(*entry) != config.fingerprint) {
    warnings.push_back("left user-modified MCP registration in " + path_to_text(path));
    return false;
  }
  servers->erase(entry);
  // The member goes once our entry was its last one; with other servers in it, it stays.
  if (servers->empty()) settings.erase("mcpServers");
  return true;
}

// Decides from the text and does not touch the file. With our exact block present there is no new
// text; with a table that already runs our server there is neither text nor a claimed config;
// otherwise the text comes back with the block appended. A table that runs something else, or a
// file that does not parse, is a failure.
Result<CodexRegistration> plan_codex_registration(const std::string& path,
                                                  const std::string& text,
                                                  const ManagedConfig& config, bool recorded) {
  const std::string shown = path_to_text(path);
  if (!text::is_valid_utf8(text)) {
    return fail(shown + " cannot be read as Codex reads it: stream did not contain valid UTF-8");
  }
  // The block counts only byte for byte. Once it has been edited, the parsed table below decides
  // instead.
  if (text.find(kCodexManagedMcpBlock) != std::string::npos) {
    return CodexRegistration{std::nullopt, recorded ? std::vector<ManagedConfig>{config}
                                                    : std::vector<ManagedConfig>{}};
  }
  auto document = read_codex_toml(text);
  if (!document) {
    return fail(shown + " cannot be read as Codex reads it: " + document.error().message());
  }
  if (auto serves = codex_kestrelfin_table_serves_us(*document)) {
    if (*serves) return CodexRegistration{};
    return fail("existing unmanaged Codex mcp_servers.kestrelfin entry in " + shown +
                " was preserved");
  }
  std::string updated = text;
  // Without this, a last line lacking its newline could run on into the block.
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  updated += kCodexManagedMcpBlock;
  // The block must read as the table it declares, or Codex could not load
  // the file at all.
  auto after = read_codex_toml(updated);
  // An inline `mcp_servers = { ... }` without our key passes the first parse, but TOML does not
  // let a later table header extend an inline table, so this second parse fails and the message
  // gives the entry to add by hand.
  if (!after || codex_kestrelfin_table_serves_us(*after) != std::optional<bool>(true)) {
    const std::string reason =
        after ? "the table would not read as its mcp_servers.kestrelfin" : after.error().message();
    return fail(fmt::format(
        "cannot add the [mcp_servers.kestrelfin] table to {} ({}); nothing was changed. Add "
        "`kestrelfin = {{ command = \"kestrelfin-mcp\" }}` to its mcp_servers by hand",
        shown, reason));
  }
  return CodexRegistration{std::move(updated), {config}};
}

// Cuts the first exact occurrence and keeps the text on both sides, including a newline that
// plan_codex_registration put before the block. None means there is nothing to cut, also when the
// block was edited.
std::optional<std::string> codex_text_without_block(std::string_view text) {
  const std::size_t at = text.find(kCodexManagedMcpBlock);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out(text);
  out.erase(at, kCodexManagedMcpBlock.size());
  return out;
}

// Returns the path to record as ours, or none when an identical file was there that no record
// owns. A dry run reads the file and lists the actions in the same way but skips the backup and
// the write.
Result<std::optional<OwnedPath>> write_agent_skill(const ScopeRoot& root,
                                                   const std::string& path,
                                                   const std::vector<InstallRecord>& records,
                                                   bool dry_run, std::vector<std::string>& actions,
                                                   std::vector<std::string>& warnings) {
  auto abs = absolute_path(path);
  if (!abs) return fail(std::move(abs.error()));
  const std::string text = path_to_text(*abs);
  const std::string_view skill = agent_skill_text();
  const OwnedPath owned{text, sha256_hex(skill), std::string(kAgentSkillKind)};
  const bool is_owned = owned_by_any_record(records, text);

  auto bytes = root.read_file(path, kAgentSkillLabel);
  if (!bytes) {
    return fail(Error::with_cause("cannot read existing " + path_to_text(path), bytes.error()));
  }
  if (!*bytes) {
    actions.push_back(fmt::format("create {} {}", kAgentSkillKind, path_to_text(path)));
  } else {
    // Equal bytes need no write. A file we own stays recorded without an action, and one we do not
    // own is reused but not claimed.
    if (**bytes == skill) {
      if (is_owned) return std::optional<OwnedPath>(owned);
      actions.push_back(fmt::format("reuse existing {} {}", kAgentSkillKind, path_to_text(path)));
      return std::optional<OwnedPath>();
    }
    actions.push_back(
        fmt::format("back up and replace existing {} {}", kAgentSkillKind, path_to_text(path)));
    if (!dry_run) {
      // The backup comes before the write, and its failure ends the call, so the old content is
      // not replaced without a copy. This covers a recorded file whose content differs as well.
      if (auto backup = root.backup(path, "bak", kAgentSkillLabel); !backup) {
        return fail(std::move(backup.error()));
      }
    }
    warnings.push_back("existing " + path_to_text(path) + " was preserved in a timestamped backup");
  }
  if (!dry_run) {
    if (auto st = root.write_file(path, skill, kAgentSkillLabel); !st) {
      return fail(std::move(st.error()));
    }
  }
  return std::optional<OwnedPath>(owned);
}

// Computes where a path of this kind belongs for the scope, host and root, and accepts the record
// only when it names exactly that path. Other kinds, a policy at the user scope, and a skill of a
// host without a skill path give false; a failure means the path could not be made absolute.
Result<bool> expected_owned_path(AgentScope scope, AgentHost host, const OwnedPath& owned,
                                 const std::string& root) {
  std::optional<std::string> expected;
  if (owned.kind == "policy" && scope != AgentScope::User) {
    expected = platform::join_path(root, "kestrelfin.toml");
  } else if (owned.kind == kAgentSkillKind) {
    expected = agent_skill_path(host, root);
  }
  if (!expected) return false;
  auto text = absolute_path_string(*expected);
  if (!text) return fail(std::move(text.error()));
  return *text == owned.path;
}

}  // namespace kf::hosts
