// Fuzz target of the hook input reader: any bytes either fail with a message
// or give an input from which the identifiers resolve to acceptable ones and
// an event line whose compact text reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "core/provenance/run_receipt.h"
#include "core/text/unicode.h"
#include "hosts/agent_policy.h"
#include "hosts/capture/hook_input.h"
#include "hosts/capture/hook_recording.h"
#include "ingest/json_access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kf;
  using namespace kf::hosts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)count_lines(text);
  if (!text::is_valid_utf8(text)) return 0;
  auto input = parse_hook_input(text);
  if (!input) {
    if (input.error().message() != "hook input was not valid JSON") std::abort();
    return 0;
  }
  for (const HookEvent event : {HookEvent::SessionStart, HookEvent::SubagentStop}) {
    const HookIdentifiers ids = resolve_hook_identifiers(event, *input);
    if (!is_receipt_identifier(ids.run_id) || !is_receipt_identifier(ids.session_id) ||
        !is_receipt_identifier(ids.agent_id) || !is_hex_identifier(ids.span_id, 16) ||
        !is_hex_identifier(ids.trace_id, 32)) {
      std::abort();
    }
    const JsonValue line = build_lifecycle_event(AgentHost::Codex, event, ids, AgentPolicy{}, text,
                                                 "2026-01-01T00:00:00+00:00", 0);
    if (!json::read_json_document(json::to_compact_text(line))) std::abort();
  }
  return 0;
}
