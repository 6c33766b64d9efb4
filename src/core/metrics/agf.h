// Grounding (AGF): a diagnostic beside the scored metrics. It checks whether
// the concrete literals an agent uses (paths, dotted names, numbers, quoted
// strings) were seen before it used them: those in the parameters of its
// non-editing tool calls against everything the run had shown so far
// (action evidence), and those in its final reasoning step against what the
// task, the inputs and the tools said (claim evidence; the agent's own
// contents never count there). An ungrounded literal hints at an invented
// value.
//
// The evidence only grows, so each check is answered after one pass: every
// checked literal is looked up once in the complete evidence text by a
// multi-pattern scan, and it was present at its check exactly when its first
// occurrence ends within the evidence as it stood then. This keeps the
// diagnostic linear in the size of the trace.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "core/results/agf_result.h"

namespace kf {

inline constexpr double kAgfTarget = 0.7;
// Listed literals are cut to this many characters (they are checked whole).
inline constexpr std::size_t kAgfLiteralDisplayChars = 80;

// Substrings of a lower-cased tool name that mark a tool writing new
// material; its parameters are not checked.
inline constexpr std::array<std::string_view, 6> EDIT_TOOL_WORDS = {
    "edit", "write", "create", "insert", "str_replace", "append"};

// The literals of a tool_params value: each number's JSON text of at least
// two characters, the text literals of each string (apostrophes quote),
// walking arrays in order and objects by their values in key order. Null
// and booleans give nothing.
std::vector<std::string> collect_param_literals(const JsonValue& value);

// The literals of a text: first its quoted passages (double quotes, and
// apostrophes when `single_quotes`) whose trim has at least 4 bytes and that
// are not noise, taken untrimmed; then the words outside the quotations,
// trimmed of literal punctuation, that have at least 2 bytes, do not start
// with - [ { $ ~, hold no * or ?, and are all ASCII digits, or hold a '/',
// or hold a '.' and have at least 4 bytes.
std::vector<std::string> extract_text_literals(std::string_view text, bool single_quotes);

// Whether a quoted passage is too symbol-laden or pattern-like to check:
// blank; starting with [ { $ ( ^; holding a backslash, * or ?; holding $1,
// $2, [: or {print; or more than 40 % symbol characters.
bool is_noise_literal(std::string_view text);

// The word without the characters , ; ( ) . : ! ? * ` ' " at either end.
std::string_view trim_literal_punctuation(std::string_view word);

// The number of characters that are neither alphanumeric (Unicode
// Alphabetic or Numeric) nor the space U+0020.
std::size_t count_symbol_chars(std::string_view text);

// The grounding result of the trace. Without checked literals the score is
// 1 and both ratios are absent. Never fails.
AgfResult compute_grounding(const Trace& trace);

}  // namespace kf
