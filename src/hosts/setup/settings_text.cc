/*
 * Turns a host's JSON settings file into a SettingsDocument, and turns the edited document back
 * into text and a file on disk. Both loaders fetch the bytes, directly or through a ScopeRoot, and
 * hand them to settings_document_from, which does the checks and the parsing. `text` and
 * `original` hold what was read while callers edit `value`; edited_text then merges `value` into
 * `text`. Writing is a separate last step that takes the finished text and copies an existing file
 * aside first.
 */
#include "hosts/setup/settings_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "hosts/scope_root.h"
#include "platform/files.h"

namespace kf::hosts {

// A host without a row in the table falls back to strict JSON instead of failing.
json::JsonSyntax settings_syntax(AgentHost host) {
  const HostFacts* row = host_facts(host);
  return row != nullptr ? row->syntax : json::JsonSyntax::Json;
}

std::string_view host_display_name(AgentHost host) {
  const HostFacts* row = host_facts(host);
  return row != nullptr ? row->display_name : "the host";
}

bool SettingsDocument::holds_comments() const {
  if (settings_syntax(host) != json::JsonSyntax::JsonWithComments) return false;
  // Only the recorded ranges matter here; the blanked text is discarded.
  std::vector<std::pair<std::size_t, std::size_t>> comments;
  (void)json::blank_json_comments(text, &comments);
  return !comments.empty();
}

json::EditedJsonText SettingsDocument::edited_text() const {
  // A new document has no text to edit into, so the whole value is printed.
  if (!existed) return {json::to_pretty_text(value), false};
  return json::edit_json_text(text, settings_syntax(host), value);
}

std::string settings_backup_path(const std::string& path, std::string_view suffix,
                                 platform::Clock& clock) {
  std::string name(platform::file_name(path));
  if (name.empty() || !text::is_valid_utf8(name)) name = "settings.json";
  // Cutting the stamp to 14 characters stops at the second, so backups made within one second
  // share `base` and the loop below has to tell them apart.
  const std::string base =
      platform::join_path(platform::parent_path(path), name + "." + std::string(suffix) + "." +
                                                           utc_backup_stamp(clock).substr(0, 14));
  std::string candidate = base;
  // The plain name is tried first and a number is added only once a name is taken: with `base` and
  // `base.1` present, n=1 moves on to ".1", n=2 to ".2", and the third pass returns `base.2`.
  for (int n = 1;; ++n) {
    auto exists = platform::path_exists(candidate);
    // A name whose presence cannot be determined (too long, a folder that
    // cannot be searched) is returned as it is: the write to it
    // then fails with that reason, instead of the search going on for ever.
    if (!exists || !*exists) return candidate;
    candidate = base + "." + std::to_string(n);
  }
}

Status write_settings_document(const SettingsDocument& doc, std::string_view text,
                               const SettingsTarget& target, platform::Clock& clock) {
  if (target.root) {
    if (doc.existed) {
      // A failed backup returns before the write, so the existing file keeps its content.
      if (auto backup = target.root->backup(doc.path, "bak", target.label); !backup) {
        return fail(std::move(backup.error()));
      }
    }
    return target.root->write_file(doc.path, text, target.label, target.new_file_mode);
  }
  const std::string parent = platform::parent_path(doc.path);
  // A bare file name has no parent part, and so no folder to create.
  if (!parent.empty()) {
    if (auto st = platform::create_dirs(parent); !st) {
      return fail(Error::with_cause("Cannot create folder " + path_to_text(parent), st.error()));
    }
  }
  // The copy's error names the backup.
  if (doc.existed && entry_exists_following(doc.path)) {
    // The copy has to come before the write that replaces the content. Presence is checked again
    // because the file may have gone since it was loaded, leaving nothing to copy.
    if (auto st =
            platform::copy_file_atomic(doc.path, settings_backup_path(doc.path, "bak", clock));
        !st) {
      return st;
    }
  }
  return platform::write_file_atomic(doc.path, text);
}

namespace {

// The document of the file at `path` from its bytes; none: no file there.
Result<SettingsDocument> settings_document_from(const std::string& path, AgentHost host,
                                                std::optional<std::string> bytes) {
  SettingsDocument doc;
  doc.path = path;
  doc.host = host;
  // Both values start as the same empty object, so changed() stays false for a missing file until
  // a caller edits `value`.
  doc.original = JsonValue::object();
  doc.value = doc.original;
  if (!bytes) return doc;
  const std::string prefix = fmt::format("{} cannot be read as {} reads it: ", path_to_text(path),
                                         host_display_name(host));
  if (!text::is_valid_utf8(*bytes)) return fail(prefix + "stream did not contain valid UTF-8");
  auto parsed = json::read_json_document(*bytes, settings_syntax(host));
  if (!parsed) return fail(prefix + parsed.error().message());
  if (!parsed->is_object()) {
    return fail(fmt::format("{} is not a JSON object, so {} does not read it as settings",
                            path_to_text(path), host_display_name(host)));
  }
  // Set only after every check has passed; `bytes` is moved from here, once the parser is done
  // with it.
  doc.existed = true;
  doc.text = std::move(*bytes);
  doc.original = std::move(*parsed);
  doc.value = doc.original;
  return doc;
}

std::string settings_read_failure(const std::string& path, const Error& error) {
  return "cannot read " + path_to_text(path) + ": " + error.chained();
}

}  // namespace

Result<SettingsDocument> load_settings_document(const std::string& path, AgentHost host) {
  if (!entry_exists_following(path)) return settings_document_from(path, host, std::nullopt);
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(settings_read_failure(path, bytes.error()));
  return settings_document_from(path, host, std::move(*bytes));
}

Result<SettingsDocument> load_settings_document(const ScopeRoot& root, const std::string& path,
                                                AgentHost host, std::string_view label) {
  auto bytes = root.read_file(path, label);
  if (!bytes) return fail(settings_read_failure(path, bytes.error()));
  return settings_document_from(path, host, std::move(*bytes));
}

Result<PlannedSettings*> planned_settings(const ScopeRoot& root, std::deque<PlannedSettings>& docs,
                                          const std::string& path, AgentHost host,
                                          std::string_view label, std::string_view remedy) {
  for (PlannedSettings& planned : docs) {
    // Paths are compared as text, so callers must spell a path the same way each time to share one
    // document. On a match, the host and label of the first call stand.
    if (planned.doc.path == path) return &planned;
  }
  auto doc = load_settings_document(root, path, host, label);
  if (!doc) {
    return fail(doc.error().message() + "; nothing was changed. " + std::string(remedy));
  }
  docs.push_back({std::move(*doc), std::string(label), false});
  // Adding to the end of a deque leaves its elements in place, so pointers handed out earlier stay
  // valid; a vector could move them.
  return &docs.back();
}

}  // namespace kf::hosts
