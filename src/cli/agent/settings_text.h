// Host JSON settings as their hosts read them, and edited as text: a file is
// read in its host's syntax (strict JSON for Claude Code and Codex, JSON with
// comments for Gemini CLI, which strips them before parsing), and a new value
// goes back by editing only the members and elements whose values changed,
// so every other byte (comments, key order, layout, number spellings) stays
// as the user or the host wrote it.
// Thread-safety: no state; each call stands alone.
#pragma once

#include <string>
#include <string_view>

#include "cli/agent/agent_enums.h"
#include "cli/agent/scope_root.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf::cli {

enum class SettingsSyntax { Json, JsonWithComments };

// The syntax `host` reads its JSON settings in: comments for Gemini CLI
// (never trailing commas, which it refuses), strict JSON otherwise.
SettingsSyntax settings_syntax(AgentHost host);

// The host's name as its users know it: "Codex", "Claude Code", "Gemini
// CLI"; "the host" for generic and auto.
std::string_view host_display_name(AgentHost host);

// `text` read as exactly one JSON document in `syntax`; fails with the
// reader's message.
Result<JsonValue> parse_settings_text(std::string_view text, SettingsSyntax syntax);

// The text of `value` made from `text`, which reads as a document in
// `syntax`: members and elements whose values did not change keep their
// bytes, changed scalars are replaced in place, removed members go with
// their line and comma, and new ones are added at the end of their object
// (an array's new elements where the old ones changed), laid out in the
// indentation the file uses. `rewritten` is set when that text would not
// read back as `value` (never expected), and the whole value is then
// written pretty, without the comments.
struct EditedSettingsText {
  std::string text;
  bool rewritten = false;
};
EditedSettingsText edit_settings_text(std::string_view text, SettingsSyntax syntax,
                                      const JsonValue& value);

// The kind of `value` with its article, for messages: "a string", "an
// array", "null" ...
std::string_view json_kind_phrase(const JsonValue& value);

// Whether `value` is an object or array holding, at every depth, only empty
// objects and arrays (true for {} and for {"hooks": {"Stop": []}}).
bool holds_only_empty_containers(const JsonValue& value);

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
  // is new. `rewritten` as for edit_settings_text.
  EditedSettingsText edited_text() const;
};

// Writes `text` (the document's edited text) to its file below `root`
// (ScopeRoot::write_file: links refused, permission bits kept), after
// copying the file as it was to its "bak" backup.
Status write_settings_document(const ScopeRoot& root, const SettingsDocument& doc,
                               std::string_view text, std::string_view label);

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

}  // namespace kf::cli
