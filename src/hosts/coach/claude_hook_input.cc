#include "hosts/coach/claude_hook_input.h"

#include <tuple>

#include "core/json/json_record.h"

namespace kf::json {

KF_JSON_RECORD(hosts::ClaudeSessionEndInput, KF_OPTIONAL(transcript_path), KF_OPTIONAL(cwd),
               KF_OPTIONAL(session_id), KF_OPTIONAL_AS("sessionId", session_id_camel));

KF_JSON_RECORD(hosts::ClaudeSessionStartInput, KF_OPTIONAL(cwd), KF_OPTIONAL(source));

}  // namespace kf::json

namespace kf::hosts {
namespace {

// The record reader's rules without its array form: a hook input is an
// object, never a list of values by position.
template <class R>
struct ClaudeHookInputRules : json::RecordReadRules<R> {
  static constexpr bool array_form = false;
};

template <class R>
Result<R> read_claude_hook_input(std::string_view text) {
  json::Reader reader(text);
  const auto first = reader.skip_ws();
  if (first && *first != '{') {
    // Text that is not JSON at all fails with the reader's own message.
    json::Reader probe(text);
    if (auto st = probe.skip_value(); !st) return fail(std::move(st.error()));
    return fail(reader.invalid_type_here("a JSON object"));
  }
  R input;
  if (auto st = json::read_record<R, ClaudeHookInputRules<R>>(reader, input); !st) {
    return fail(std::move(st.error()));
  }
  if (auto st = reader.end_of_text(); !st) return fail(std::move(st.error()));
  return input;
}

}  // namespace

Result<ClaudeSessionEndInput> parse_claude_session_end_input(std::string_view text) {
  return read_claude_hook_input<ClaudeSessionEndInput>(text);
}

Result<ClaudeSessionStartInput> parse_claude_session_start_input(std::string_view text) {
  return read_claude_hook_input<ClaudeSessionStartInput>(text);
}

}  // namespace kf::hosts
