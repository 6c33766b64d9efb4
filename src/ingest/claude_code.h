// Reader of Claude Code session transcripts (a JSON array of entries, or JSON
// lines) into one Trace: assistant content blocks gathered per message id, one
// reasoning step per message with text and one tool-call step per tool use,
// the message's tokens counted once (each usage field the largest over the
// entries of a streamed message) and spread over its steps, tool results
// matched by id wherever they stand. The task is the first main-conversation
// user text that is neither an isMeta entry nor command markup; a session
// that opens with a slash command takes "/name args", unless the command ran
// locally (its output comes back as markup). Stand-in messages of the model
// "<synthetic>" (a failed API call) are no model call and give nothing.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "platform/error.h"

namespace kf {

// The trace of the transcript `text`; one leading byte-order mark is skipped.
// Fails with "Invalid Claude Code transcript JSON array" (caused by the JSON
// reader's error) when the text, trimmed, starts with "[" but is not one JSON
// array; with "Claude Code transcript contains no assistant/user entries";
// or with "Claude Code transcript produced no auditable steps".
Result<Trace> parse_claude_code_transcript(std::string_view text);

}  // namespace kf

namespace kf::ingest {

// parse_claude_code_transcript without skipping a byte-order mark (the
// dispatch has skipped one already).
Result<Trace> read_claude_code_transcript(std::string_view text);

// `text` when it has at most `max` characters (Unicode scalar values); else
// its first `max` characters, U+2026 and "[+N chars]" with the number cut.
std::string truncate_text_chars(std::string_view text, std::size_t max);
// The same, reusing `text` when it is within the limit.
std::string truncate_text_chars(std::string&& text, std::size_t max);

// The token count `name` of a usage object: a non-negative integer, or a text
// of an optional "+" and digits, within 64 bits and capped at 4294967295;
// 0 for anything else.
std::uint32_t read_token_count(const JsonValue& usage, std::string_view name);

}  // namespace kf::ingest
