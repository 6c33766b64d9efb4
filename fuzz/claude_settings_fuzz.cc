// Fuzz target of the Claude Code settings reader and the two coach hook
// inputs: any bytes either fail with a message or give a document that the
// installer's edit turns into one with exactly one group of ours per event,
// from which the uninstaller's edit removes them all again, and whose pretty
// text reads back to the same value; the hook inputs either fail or give a
// session folder name that stays inside its parent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json_document.h"
#include "hosts/coach/claude_hook_input.h"
#include "hosts/coach/claude_session_index.h"
#include "hosts/coach/claude_session_start.h"
#include "hosts/setup/claude_settings.h"
#include "pipeline/output.h"

namespace {

// The number of this program's entries in the groups of `event`.
std::size_t owned_entries(const kf::JsonValue& settings, const char* event) {
  std::size_t n = 0;
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return 0;
  const auto groups = hooks->find(event);
  if (groups == hooks->end() || !groups->is_array()) return 0;
  for (const kf::JsonValue& group : *groups) {
    const auto entries = group.find("hooks");
    if (entries == group.end() || !entries->is_array()) continue;
    for (const kf::JsonValue& entry : *entries) n += kf::hosts::is_claude_hook_invocation(entry);
  }
  return n;
}

void check_folder_name(const std::string& id) {
  const std::string name = kf::hosts::sanitize_session_id(id);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kf;
  using namespace kf::hosts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto settings = json::read_json_document(text)) {
    (void)join_top_fix_names(*settings);
    JsonValue installed = *settings;
    apply_claude_hooks(installed, CoachMode::Passive);
    if (!installed.is_object() || owned_entries(installed, "SessionEnd") != 1 ||
        owned_entries(installed, "SessionStart") != 1) {
      std::abort();
    }
    auto back = json::read_json_document(write_json_value_pretty(installed));
    if (!back || *back != installed) std::abort();
    JsonValue removed = installed;
    if (!remove_claude_hook_entries(removed)) std::abort();
    if (owned_entries(removed, "SessionEnd") != 0 || owned_entries(removed, "SessionStart") != 0) {
      std::abort();
    }
  }

  if (auto end = parse_claude_session_end_input(text)) {
    if (end->session_id) check_folder_name(*end->session_id);
    if (end->session_id_camel) check_folder_name(*end->session_id_camel);
  } else if (end.error().message().empty()) {
    std::abort();
  }
  if (auto start = parse_claude_session_start_input(text)) {
    if (start->cwd) (void)claude_session_index_path(*start->cwd);
  } else if (start.error().message().empty()) {
    std::abort();
  }
  return 0;
}
