/*
 * Works out where a host keeps its MCP server list and skill file, and edits that list as a JSON
 * value or as Codex TOML text. The registration functions work on values and texts the caller
 * holds; the skill step is the one that writes files, through ScopeRoot. JSON edits compare whole
 * values or fingerprints. Codex edits work on the text itself, so that the user's comments and
 * layout survive, and the TOML reader then confirms that the edited text means what was intended
 * before it is handed back.
 */
#include "hosts/setup/mcp_registration.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>
#include <utility>

#include "core/provenance/digest.h"
#include "core/text/unicode.h"
#include "hosts/host_table.h"
#include "hosts/scope_root.h"
#include "hosts/setup/agent_skill.h"
#include "hosts/setup/hook_settings.h"
#include "hosts/setup/program_lookup.h"
#include "hosts/setup/settings_text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// Where the first byte of a non-ASCII character stands outside every string
// and comment, as line and column (1-based, columns in bytes). TOML allows
// such characters nowhere else, so a text holding one is refused, naming
// the place, before the reader sees it.
std::optional<std::pair<std::size_t, std::size_t>> bare_non_ascii(std::string_view text) {
  // Each kind of string needs its own state because they end differently: a backslash escapes in
  // the two basic kinds but is plain text in the literal ones, and the multi-line kinds run across
  // line feeds.
  enum class In { code, comment, basic, literal, multi_basic, multi_literal };
  In in = In::code;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Three equal quotes open or close a multi-line string. Two quotes followed by something else
    // open a basic or literal string that closes at the very next byte, as an empty string should.
    const bool triple = i + 2 < text.size() && text[i + 1] == c && text[i + 2] == c;
    switch (in) {
      case In::code:
        if (static_cast<unsigned char>(c) >= 0x80) {
          // With line_start 10 and i 14 the column is 5.
          return std::pair{line, i - line_start + 1};
        }
        if (c == '#') in = In::comment;
        if (c == '"') in = triple ? In::multi_basic : In::basic;
        if (c == '\'') in = triple ? In::multi_literal : In::literal;
        // Steps over the other two opening quotes. Read again in the new state, the six quotes of
        // an empty multi-line string would seem to close at the second one.
        if (triple && (c == '"' || c == '\'')) i += 2;
        break;
      case In::comment:
        if (c == '\n') in = In::code;
        break;
      case In::basic:
        // The escaped byte is skipped, so an escaped quote does not end the string. The skip can
        // land on a line feed or past the end, which the line count below allows for.
        if (c == '\\')
          ++i;
        else if (c == '"' || c == '\n')
          in = In::code;
        break;
      case In::literal:
        // A line feed ends a one-line string even when its closing quote is absent, so that an
        // unclosed quote cannot hide the lines after it from the scan.
        if (c == '\'' || c == '\n') in = In::code;
        break;
      case In::multi_basic:
      case In::multi_literal:
        if (in == In::multi_basic && c == '\\') {
          ++i;
        } else if (c == (in == In::multi_basic ? '"' : '\'') && triple) {
          // Up to two quotes before the closing three belong to the string.
          std::size_t run = 3;
          while (run < 5 && i + run < text.size() && text[i + run] == c) ++run;
          in = In::code;
          // With five quotes at the end of a string, run is 5 and i moves 4 on to the last of
          // them; the loop's own step then leaves the string behind.
          i += run - 1;
        }
        break;
    }
    // Looks at the byte where the cases above left i, so a line feed skipped as an escaped byte
    // still counts as a line.
    if (i < text.size() && text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return std::nullopt;
}

// toml++ 3.3's test for non-ASCII white space reaches an unreachable point
// (undefined behaviour) for the code points U+00A1-U+0499, U+2C5E-U+3057
// but U+3000, and U+FB26-U+FEFE. The reader gets a copy in which each of
// them is a letter of the same length that the test handles (U+05D0,
// U+FFFD): as valid or invalid where it stands, at the same place. The
// document read is only checked, never written.
std::string toml_reader_copy(std::string_view text) {
  std::string copy(text);
  for (std::size_t i = 0; i < copy.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(copy[i]);
    const auto next = [&](std::size_t k) {
      // Past the end this gives 0, which is not a continuation byte, so a sequence cut short
      // matches neither branch and is copied as it stands.
      return i + k < copy.size() ? static_cast<unsigned char>(copy[i + k]) : 0u;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF && (next(1) & 0xC0) == 0x80) {
      // The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, which is in the range, so they become D7
      // 90.
      const unsigned cp = ((b0 & 0x1Fu) << 6) | (next(1) & 0x3Fu);
      if (cp >= 0xA1 && cp <= 0x499) copy.replace(i, 2, "\xD7\x90");
      i += 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && (next(1) & 0xC0) == 0x80 && (next(2) & 0xC0) == 0x80) {
      const unsigned cp = ((b0 & 0x0Fu) << 12) | ((next(1) & 0x3Fu) << 6) | (next(2) & 0x3Fu);
      // The bytes E3 81 8B give U+304B, which is replaced; U+4E2D lies between the two ranges and
      // stays.
      if ((cp >= 0x2C5E && cp <= 0x3057 && cp != 0x3000) || (cp >= 0xFB26 && cp <= 0xFEFE)) {
        copy.replace(i, 3, "\xEF\xBF\xBD");
      }
      // Leaves i on the last byte of the sequence. Four-byte characters match neither branch and
      // pass through unchanged.
      i += 2;
    }
  }
  return copy;
}

// The TOML document of `text`, or the reader's message.
Result<toml::table> read_codex_toml(std::string_view text) {
  if (auto at = bare_non_ascii(text)) {
    return fail(
        fmt::format("a non-ASCII character outside a string or comment at line {} column {}",
                    at->first, at->second));
  }
  // toml++ reports a syntax error by throwing; it becomes a Result here, so callers meet one kind
  // of failure. The place it names holds for the caller's text too, as each replaced character
  // kept its position.
  try {
    return toml::parse(toml_reader_copy(text));
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(fmt::format("{} at line {} column {}", e.description(), where.line, where.column));
  }
}

// What the "mcp_servers.kestrelfin" of a Codex configuration means: none
// when there is no such key, true when it already runs our server, false
// for anything else.
std::optional<bool> codex_kestrelfin_table_serves_us(const toml::table& document) {
  // An mcp_servers that is not a table also counts as no entry. When planning, the second read
  // after the block is appended then refuses the file.
  const toml::table* servers = document["mcp_servers"].as_table();
  if (servers == nullptr) return std::nullopt;
  const toml::node* entry = servers->get("kestrelfin");
  if (entry == nullptr) return std::nullopt;
  const toml::table* table = entry->as_table();
  if (table == nullptr) return false;
  const toml::node* command = table->get("command");
  // A command that is not a string yields an empty optional and so compares unequal. Other keys
  // are not looked at: a table with an added `args` still answers true, which is why removal
  // counts the keys itself.
  return command != nullptr && command->value<std::string>() == std::string(kMcpServerCommand);
}

// These must stay equal to the first and last lines of kCodexManagedMcpBlock, or removal would not
// recognise the markers and would leave them in the file.
constexpr std::string_view kCodexBlockOpen = "# >>> kestrelfin managed mcp >>>";
constexpr std::string_view kCodexBlockClose = "# <<< kestrelfin managed mcp <<<";

// A line of a Codex config without its line break and surrounding blanks.
std::string_view codex_line_trimmed(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last - first + 1);
}

// Whether a header line names the table [mcp_servers.kestrelfin], however
// its keys are quoted or spaced; an array of tables never does.
bool is_codex_kestrelfin_header(std::string_view line) {
  if (line.starts_with("[[")) return false;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  // Expects a trimmed line that starts with '['. `[ mcp_servers . "kestrelfin" ]` comes out as
  // mcp_servers.kestrelfin. Dropping the quotes also lets the single key
  // `["mcp_servers.kestrelfin"]` match; the caller's comparison of whole documents then refuses
  // the edit.
  std::string name;
  for (char c : line.substr(1, close - 1)) {
    if (c != ' ' && c != '\t' && c != '"' && c != '\'') name += c;
  }
  const std::string_view rest = codex_line_trimmed(line.substr(close + 1));
  return name == "mcp_servers.kestrelfin" && (rest.empty() || rest.starts_with('#'));
}

// Paths are compared as exact strings, so `path` must be in the absolute text form that the
// records hold.
bool owned_by_any_record(const std::vector<InstallRecord>& records, const std::string& path) {
  for (const InstallRecord& record : records) {
    for (const OwnedPath& owned : record.owned_paths) {
      if (owned.path == path) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> mcp_config_path(AgentHost host, AgentScope scope,
                                           const std::string& root) {
  const HostFacts* row = host_facts(host);
  if (row == nullptr) return std::nullopt;
  // Dereferenced at once: a host with a row is taken to have a config home, so the row check has
  // to come first.
  const HostConfigHome home = *host_config_home(host, scope, root);
  if (row->mcp_kind == McpFile::InFolder) {
    return platform::join_path(home.path, std::string(row->mcp_file));
  }
  // Outside the user scope the config home plays no part: the file sits directly below `root`.
  if (scope != AgentScope::User) return platform::join_path(root, ".mcp.json");
  // Claude Code keeps ~/.claude.json beside its folder, and inside the
  // folder that CLAUDE_CONFIG_DIR names.
  return platform::join_path(home.from_env ? home.path : root, ".claude.json");
}

unsigned mcp_config_new_file_mode(AgentHost host, AgentScope scope) {
  const HostFacts* row = host_facts(host);
  // The same two conditions lead mcp_config_path to .claude.json, so the two functions must change
  // together. A host without a row gets 0666.
  const bool claude_json =
      row != nullptr && row->mcp_kind == McpFile::ClaudeJson && scope == AgentScope::User;
  return claude_json ? 0600 : 0666;
}

std::optional<std::string> legacy_mcp_config_path(AgentHost host, AgentScope scope,
                                                  const std::string& root) {
  const HostFacts* row = host_facts(host);
  // An empty stale_user_mcp marks a host that has no such older location.
  if (row == nullptr || row->stale_user_mcp.empty() || scope != AgentScope::User) {
    return std::nullopt;
  }
  return platform::join_path(host_config_home(host, scope, root)->path,
                             std::string(row->stale_user_mcp));
}

std::optional<std::string> agent_skill_path(AgentHost host, AgentScope scope,
                                            const std::string& root) {
  const HostFacts* row = host_facts(host);
  if (row == nullptr) return std::nullopt;
  // Hosts that do not use their config folder share `.agents`, so two of them with the same root
  // get one and the same skill file.
  const std::string folder = row->skill_folder == SkillFolder::ConfigFolder
                                 ? host_config_home(host, scope, root)->path
                                 : platform::join_path(root, ".agents");
  return platform::join_path(folder, "skills/kestrelfin/SKILL.md");
}

// This value is what merge_mcp_entry compares with and what the JSON fingerprint is taken from.
// After a change here, entries installed earlier no longer count as identical and are replaced
// with a warning.
JsonValue build_mcp_json_entry() {
  JsonValue entry = JsonValue::object();
  entry["command"] = std::string(kMcpServerCommand);
  entry["args"] = JsonValue::array();
  return entry;
}

ManagedConfig mcp_managed_config(AgentHost host, const std::string& abs_path) {
  const HostFacts* row = host_facts(host);
  // The fingerprint covers the exact bytes of the block for Codex, and the JSON entry alone for
  // the others, so edits elsewhere in the file do not disturb it. A host without a row is treated
  // as JSON.
  const bool codex = row != nullptr && row->mcp_format == McpFormat::CodexToml;
  return {abs_path, codex ? "codex_toml_mcp" : "json_mcp",
          codex ? sha256_hex(kCodexManagedMcpBlock) : json_fingerprint(build_mcp_json_entry())};
}

Result<std::vector<ManagedConfig>> merge_mcp_entry(JsonValue& settings, const ManagedConfig& config,
                                                   bool recorded,
                                                   std::vector<std::string>& warnings) {
  auto servers = settings.find("mcpServers");
  // Checked before anything is changed, so a failure leaves `settings` as it was.
  if (servers != settings.end() && !servers->is_object()) {
    return fail(fmt::format("its \"mcpServers\" member is {}, not an object",
                            json::json_kind_phrase(*servers)));
  }
  const JsonValue entry = build_mcp_json_entry();
  if (servers != settings.end()) {
    if (auto it = servers->find("kestrelfin"); it != servers->end()) {
      if (*it == entry) {
        // An identical entry that no record claims yields no config, so uninstall will not later
        // take out something install did not put there.
        return recorded ? std::vector<ManagedConfig>{config} : std::vector<ManagedConfig>{};
      }
      warnings.push_back("existing kestrelfin MCP entry in " + path_to_text(config.path) +
                         " was backed up and replaced");
    }
  }
  // Creates "mcpServers" when it is absent; its other members keep their values. Only the value in
  // memory changes here, and the backup the warning speaks of is not made by this function.
  settings["mcpServers"]["kestrelfin"] = entry;
  return std::vector<ManagedConfig>{config};
}

bool remove_mcp_entry(JsonValue& settings, const ManagedConfig& config, const std::string& path,
                      std::vector<std::string>& warnings) {
  auto servers = settings.find("mcpServers");
  if (servers == settings.end() || !servers->is_object()) return false;
  auto entry = servers->find("kestrelfin");
  if (entry == servers->end()) return false;
  // The fingerprint comes from the record, not from build_mcp_json_entry, so an entry is judged by
  // what was recorded for it.
  if (json_fingerprint(*entry) != config.fingerprint) {
    warnings.push_back("left user-modified MCP registration in " + path_to_text(path));
    return false;
  }
  servers->erase(entry);
  // {"mcpServers": {"kestrelfin": ...}} becomes {}. An "mcpServers" that was already empty before
  // install goes as well.
  if (servers->empty()) settings.erase("mcpServers");
  return true;
}

Result<CodexRegistration> plan_codex_registration(const std::string& path, const std::string& text,
                                                  const ManagedConfig& config, bool recorded) {
  const std::string shown = path_to_text(path);
  if (!text::is_valid_utf8(text)) {
    return fail(shown + " cannot be read as Codex reads it: stream did not contain valid UTF-8");
  }
  // A byte-for-byte copy of the block settles the matter before any parsing; it is claimed again
  // only if a record already held it.
  if (text.find(kCodexManagedMcpBlock) != std::string::npos) {
    return CodexRegistration{
        std::nullopt, recorded ? std::vector<ManagedConfig>{config} : std::vector<ManagedConfig>{}};
  }
  auto document = read_codex_toml(text);
  if (!document) {
    return fail(shown + " cannot be read as Codex reads it: " + document.error().message());
  }
  if (auto serves = codex_kestrelfin_table_serves_us(*document)) {
    // Our table whose block lines Codex's editor moved apart is still ours.
    if (*serves) {
      return CodexRegistration{std::nullopt, recorded ? std::vector<ManagedConfig>{config}
                                                      : std::vector<ManagedConfig>{}};
    }
    return fail("existing unmanaged Codex mcp_servers.kestrelfin entry in " + shown +
                " was preserved");
  }
  std::string updated = text;
  ManagedConfig recorded_config = config;
  // "a = 1" becomes "a = 1\n" plus the block, and the flag lets removal restore the missing line
  // end. An empty text gets no extra line feed.
  if (!updated.empty() && updated.back() != '\n') {
    updated += '\n';
    recorded_config.added_line_end = true;
  }
  // The block opens with a full table header, so it may follow any other table without becoming
  // part of it.
  updated += kCodexManagedMcpBlock;
  // The block must read as the table it declares, or Codex could not load
  // the file at all.
  auto after = read_codex_toml(updated);
  // Comparing with an optional holding true refuses both other answers: no such table, and a table
  // with another command.
  if (!after || codex_kestrelfin_table_serves_us(*after) != std::optional<bool>(true)) {
    const std::string reason =
        after ? "the table would not read as its mcp_servers.kestrelfin" : after.error().message();
    return fail(fmt::format(
        "cannot add the [mcp_servers.kestrelfin] table to {} ({}); nothing was changed. Add "
        "`kestrelfin = {{ command = \"kestrelfin-mcp\" }}` to its mcp_servers by hand",
        shown, reason));
  }
  return CodexRegistration{std::move(updated), {std::move(recorded_config)}};
}

Result<CodexRemoval> codex_text_without_registration(std::string_view text,
                                                     bool drop_added_line_end) {
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto before = read_codex_toml(text);
  if (!before) return fail(std::move(before.error()));
  CodexRemoval out;
  const std::optional<bool> serves = codex_kestrelfin_table_serves_us(*before);
  if (serves.has_value()) {
    const toml::table* ours = (*before)["mcp_servers"]["kestrelfin"].as_table();
    // As the command is known to be ours, a size of 1 means nothing was added. One extra key, such
    // as `args`, makes it 2 and the file is left.
    if (!*serves || ours == nullptr || ours->size() != 1) {
      out.outcome = CodexRemoval::Outcome::left;
      out.reason = "its mcp_servers.kestrelfin table was edited";
      return out;
    }
  }
  bool in_ours = false;
  bool marker_seen = false;
  // Length of the kept text where the first opening marker stood. If it still equals the full
  // length after the loop, nothing was kept from there on, so the block was the file's end.
  std::optional<std::size_t> kept_before_block;
  std::string kept;
  kept.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // `end` includes the line feed, so the lines appended to `kept` reproduce the original bytes,
    // also for a last line without one.
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    const std::string_view trimmed = codex_line_trimmed(line);
    if (trimmed == kCodexBlockOpen || trimmed == kCodexBlockClose) {
      if (trimmed == kCodexBlockOpen && !kept_before_block) kept_before_block = kept.size();
      marker_seen = true;
      continue;
    }
    if (trimmed.starts_with('[')) {
      // Any header ends our table unless it names ours again, so tables placed between the markers
      // are kept.
      in_ours = is_codex_kestrelfin_header(trimmed);
      if (in_ours) continue;
    } else if (in_ours && !trimmed.empty() && !trimmed.starts_with('#')) {
      continue;  // a key of our table
    }
    // Comment lines inside our table arrive here too, since they may be the user's.
    kept.append(line);
  }
  // Decided after the loop because markers can remain without a table; in that case they alone are
  // removed. With neither, the outcome is `absent` and `text` stays empty, so it must not be
  // written back.
  if (!serves.has_value() && !marker_seen) return out;
  // The text kept must be the same document without our table, or a line
  // was misread (a header inside a multi-line string, say): leave it all.
  auto after = read_codex_toml(kept);
  toml::table expected = *before;
  if (toml::table* servers = expected["mcp_servers"].as_table()) {
    servers->erase("kestrelfin");
    // A lone [mcp_servers.kestrelfin] creates mcp_servers implicitly, and that parent vanishes
    // from the kept text, while an explicit [mcp_servers] header stays behind as an empty table.
    // Dropping an empty one on both sides makes the two cases compare equal.
    if (servers->empty()) expected.erase("mcp_servers");
  }
  if (after) {
    if (const toml::table* servers = (*after)["mcp_servers"].as_table();
        servers != nullptr && servers->empty()) {
      after->erase("mcp_servers");
    }
  }
  // The comparison covers keys and values, not comments or layout.
  if (!after || *after != expected) {
    out.outcome = CodexRemoval::Outcome::left;
    out.reason = "its mcp_servers.kestrelfin table could not be taken out on its own";
    return out;
  }
  // The line feed install put before a block at the file's end goes with it.
  if (drop_added_line_end && kept_before_block && *kept_before_block == kept.size() &&
      kept.ends_with('\n')) {
    kept.pop_back();
  }
  out.outcome = CodexRemoval::Outcome::removed;
  out.text = std::move(kept);
  return out;
}

Result<std::optional<OwnedPath>> write_agent_skill(const ScopeRoot& root, const std::string& path,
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
  // Two levels: a failed read ends the step, while a successful read holding no content means the
  // file does not exist.
  if (!bytes) {
    return fail(Error::with_cause("cannot read existing " + path_to_text(path), bytes.error()));
  }
  if (!*bytes) {
    actions.push_back(fmt::format("create {} {}", kAgentSkillKind, path_to_text(path)));
  } else {
    if (**bytes == skill) {
      // Recorded content is claimed again without an action, as nothing will change.
      if (is_owned) return std::optional<OwnedPath>(owned);
      actions.push_back(fmt::format("reuse existing {} {}", kAgentSkillKind, path_to_text(path)));
      return std::optional<OwnedPath>();
    }
    actions.push_back(
        fmt::format("back up and replace existing {} {}", kAgentSkillKind, path_to_text(path)));
    if (!dry_run) {
      // A failed backup returns before the write below, so differing content is not overwritten
      // without a copy.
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
  // A dry run returns this too: it is the record the real run would make.
  return std::optional<OwnedPath>(owned);
}

Result<bool> expected_owned_path(AgentScope scope, AgentHost host, const OwnedPath& owned,
                                 const std::string& root) {
  std::optional<std::string> expected;
  // A policy in the user scope, or an unknown kind, leaves `expected` empty and the answer is
  // false rather than an error.
  if (owned.kind == "policy" && scope != AgentScope::User) {
    expected = platform::join_path(root, "kestrelfin.toml");
  } else if (owned.kind == kAgentSkillKind) {
    expected = agent_skill_path(host, scope, root);
  }
  if (!expected) return false;
  auto text = absolute_path_string(*expected);
  if (!text) return fail(std::move(text.error()));
  // Both sides must be absolute text, hence the conversion above; a relative root would otherwise
  // not match its own record.
  return *text == owned.path;
}

}  // namespace kf::hosts
