// The hook input (one JSON document a host writes on a hook's standard
// input) and the run identifiers a hook resolves from the environment, that
// input, and derived or generated values.
// Thread-safety: pure functions except for the environment reads and the
// random draws of resolve_hook_identifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "hosts/hook_event.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::hosts {

// The parsed hook input: an empty object for blank text (empty or Unicode
// white space), else the one JSON document. Fails with "hook input was not
// valid JSON" (the reader's message as cause); `text` must be UTF-8.
Result<JsonValue> parse_hook_input(std::string_view text);

// The member `key` of a top-level object when it is a string; none for any
// other value or a top level that is not an object.
std::optional<std::string> input_string(const JsonValue& input, std::string_view key);

// Exactly `length` hex digits of either case, not all '0'.
bool is_hex_identifier(std::string_view id, std::size_t length);

// The identifiers of one recorded event.
struct HookIdentifiers {
  std::string run_id;
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> parent_agent_id;
  std::string trace_id;
  // The trace id was drawn at random: no trace context variable held one,
  // so a run that already has a trace id keeps its own instead.
  bool trace_id_drawn = false;
  std::optional<std::string> parent_span_id;
  // The span of this event alone.
  std::string span_id;
};

// Resolves every identifier from the run context variables, the input's
// members and derived or generated values, in the order and with the
// acceptance rules of a hook: the first acceptable candidate wins.
HookIdentifiers resolve_hook_identifiers(HookEvent event, const JsonValue& input,
                                         platform::Clock& clock = platform::system_clock());

}  // namespace kf::hosts
