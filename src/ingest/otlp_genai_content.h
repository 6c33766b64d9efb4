// The readable text of GenAI message structures (messages with a content,
// content parts, tool calls and results, JSON packed into strings), as the
// ordered pieces a step's texts are joined from.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "core/json/json_value.h"

namespace kf {

// Appends the text pieces of `value` to `pieces` (never an empty piece):
// scalars as their text, strings trimmed (or walked when they hold JSON text
// of an array or object), arrays element by element, and of objects only
// "content", "text", "result", "response" (of a "tool_call_response" part
// only), "arguments", "parts", "messages", "message", in that order.
void extract_message_text(const JsonValue& value, std::vector<std::string>& pieces);

}  // namespace kf
