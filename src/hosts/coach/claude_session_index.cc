/*
 * Names the session folders and keeps the index file that lists them. An update reads the whole
 * index, puts the new summary in front, copies over the old elements whose trace_id differs until
 * the limit is reached, and writes the whole array back. Folder names and the index path share one
 * parent directory, which the update creates before it reads.
 */
#include "hosts/coach/claude_session_index.h"

#include <chrono>
#include <utility>

#include "core/json/json_reader.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "hosts/scope_root.h"
#include "pipeline/output.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// The index's elements: the file's JSON array, or none for any other text.
JsonArray read_session_index_elements(std::string_view text) {
  json::Reader reader(text);
  auto value = reader.read_any();
  // Text after the array also empties the result: "[1] x" gives no elements, not one.
  if (!value || !reader.end_of_text() || !value->is_array()) return {};
  return std::move(value->get_ref<JsonArray&>());
}

}  // namespace

std::string sanitize_session_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < id.size()) {
    const bool valid = text::next_scalar(id, pos, c);
    const bool kept = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    // The cast loses nothing, as a kept character is ASCII. "a b/c" becomes "a-b-c", and "../x"
    // becomes "..-x", a single path component.
    out += kept ? static_cast<char>(c) : '-';
  }
  // As a path component, "." would name the sessions folder itself and ".." its parent.
  if (out.empty() || out == "." || out == "..") return "session";
  return out;
}

namespace {

// {root}/.kestrelfin/claude-code
std::string claude_sessions_dir(std::string_view root) {
  return platform::join_path(platform::join_path(root, ".kestrelfin"), "claude-code");
}

}  // namespace

std::string claude_session_index_path(std::string_view root) {
  return platform::join_path(claude_sessions_dir(root), "index.json");
}

std::string claude_session_dir(std::string_view root, std::string_view session_id) {
  return platform::join_path(claude_sessions_dir(root), sanitize_session_id(session_id));
}

bool trace_id_differs(const JsonValue& entry, const JsonValue& element) {
  const JsonValue* entry_id = nullptr;
  const JsonValue* element_id = nullptr;
  if (entry.is_object()) {
    if (auto it = entry.find("trace_id"); it != entry.end()) entry_id = &*it;
  }
  if (element.is_object()) {
    if (auto it = element.find("trace_id"); it != element.end()) element_id = &*it;
  }
  // At least one id is absent here: two absent ids compare equal, so the elements do not differ,
  // while one absent id makes them differ.
  if (entry_id == nullptr || element_id == nullptr) return entry_id != element_id;
  return *entry_id != *element_id;
}

Status update_claude_session_index(const ScopeRoot& root, JsonValue summary,
                                   platform::Clock& clock) {
  const std::string path = claude_session_index_path(root.path());
  if (auto st = root.create_dirs(claude_sessions_dir(root.path()), kClaudeSessionIndexLabel); !st) {
    return st;
  }

  JsonArray elements;
  auto text = root.read_file(path, kClaudeSessionIndexLabel);
  // A failed read stops before the write, so the index on disk is not replaced by a list holding
  // only the new summary.
  if (!text) return fail(std::move(text.error()));
  if (*text) elements = read_session_index_elements(**text);

  JsonArray kept;
  kept.reserve(elements.size() + 1);
  // Only an object can take the member; an "indexed_at" already in the summary is overwritten.
  if (summary.is_object()) {
    summary["indexed_at"] = text::format_rfc3339_utc(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.utc_now()));
  }
  kept.push_back(std::move(summary));
  for (JsonValue& element : elements) {
    // The new summary counts towards the limit: with 100 old elements of other ids, the first 99
    // stay and the last is dropped.
    if (kept.size() >= kClaudeSessionIndexLimit) break;
    if (trace_id_differs(kept.front(), element)) kept.push_back(std::move(element));
  }
  return root.write_file(path, write_json_value_pretty(JsonValue(std::move(kept))),
                         kClaudeSessionIndexLabel);
}

}  // namespace kf::hosts
