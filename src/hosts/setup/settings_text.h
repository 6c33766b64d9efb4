// Host JSON settings as their hosts read them, and edited as text: a file is
// read in its host's syntax (strict JSON for Claude Code and Codex, JSON with
// comments for Gemini CLI, which strips them before parsing), and a new value
// goes back through the JSON text editor (core/json/json_document.h), so only
// the members and elements whose values changed move. It is the one editor of host settings
// files, for `agent install` and `claude install` (and their uninstalls)
// alike: the same reading rules, the same text edits, and the same write
// back after a backup.
// Thread-safety: no state; each call stands alone.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_document.h"
#include "core/json/json_value.h"
#include "hosts/agent_enums.h"
#include "hosts/host_table.h"
#include "hosts/scope_root.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::hosts {

// The syntax `host` reads its JSON settings in: comments for Gemini CLI
// (never trailing commas, which it refuses), strict JSON otherwise.
json::JsonSyntax settings_syntax(AgentHost host);

// The host's name as its users know it: "Codex", "Claude Code", "Gemini
// CLI"; "the host" for generic and auto.
std::string_view host_display_name(AgentHost host);

// One settings file loaded for editing: `original` as read ({} when the file
// did not exist), `value` what the caller makes of it.
struct SettingsDocument {
  std::string path;
  AgentHost host = AgentHost::Generic;
  bool existed = false;
  std::string text;
  JsonValue original;
  JsonValue value;

  bool changed() const { return value != original; }
  // Whether the file's text holds a comment (only in a syntax with them).
  bool holds_comments() const;
  // The text to write: `value` edited into `text`, or pretty when the file
  // is new. `rewritten` as for json::edit_json_text.
  json::EditedJsonText edited_text() const;
};

// A settings document a command edits in memory before it writes anything,
// with the label that names it in errors; `remove`: an earlier file left
// holding nothing, removed instead of written; `new_file_mode`: the
// permission bits, less the umask, of the file when the write creates it.
struct PlannedSettings {
  SettingsDocument doc;
  std::string label;
  bool remove = false;
  unsigned new_file_mode = 0666;
};

// The document at `path` among `docs` (in the order first used), read
// through `root` and added on first use. A file the host cannot read fails
// with its message, "; nothing was changed. " and `remedy`.
Result<PlannedSettings*> planned_settings(const ScopeRoot& root, std::deque<PlannedSettings>& docs,
                                          const std::string& path, AgentHost host,
                                          std::string_view label, std::string_view remedy);

// Where a settings document is written back: below `root` (ScopeRoot::
// write_file: confined, links refused, `label` naming it in the errors),
// after a copy to "{name}.bak.{17-digit UTC stamp with milliseconds}"
// (ScopeRoot::backup; the agent integration); or, without a root, at its
// path as given (the coach's files, which the user names from the working
// directory or the home folder), its missing folders created first ("Cannot
// create folder {}"), after a copy to settings_backup_path(path, "bak").
// A file created below `root` gets `new_file_mode` less the umask.
struct SettingsTarget {
  const ScopeRoot* root = nullptr;
  std::string_view label;
  unsigned new_file_mode = 0666;
};

// The sibling "{name}.{suffix}.{UTC %Y%m%d%H%M%S}" of `path` ("settings.json"
// for a path without a UTF-8 file name); when that name is taken, the first
// free of "{...}.1", "{...}.2", ..., so no earlier backup is overwritten. A
// name whose presence cannot be determined is returned as it is, for the
// write to it to fail with the reason.
std::string settings_backup_path(const std::string& path, std::string_view suffix,
                                 platform::Clock& clock = platform::system_clock());

// Writes `text` (the document's edited text) to its file at `target`
// through the atomic write (permission bits kept), after copying the file as
// it was, when it existed, to its "bak" backup. Fails with the step's error.
Status write_settings_document(const SettingsDocument& doc, std::string_view text,
                               const SettingsTarget& target,
                               platform::Clock& clock = platform::system_clock());

// Loads the settings file of `host` at `path` (links followed; the caller
// refuses links). Fails with "{path} cannot be read as {host name} reads it:
// {reason}" for content that is not UTF-8 or not one document in the host's
// syntax, "... is not a JSON object" for another document, or the read
// error under the path.
Result<SettingsDocument> load_settings_document(const std::string& path, AgentHost host);
// load_settings_document of a file below `root`, read through it (a link
// refused under "cannot read {path}").
Result<SettingsDocument> load_settings_document(const ScopeRoot& root, const std::string& path,
                                                AgentHost host, std::string_view label);

}  // namespace kf::hosts
