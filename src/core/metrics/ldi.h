// Loop detection (LDI): how much of a run the agent spent going in circles.
// Three phases, always in this order: repeated identical tool calls with no
// state change between them (state_hash), runs of the same shell or query
// command with other arguments (parametric_repeat), and windows of
// consecutive steps repeated at once (cycle_detect). The score is the
// longest loop's length over the number of steps; lower is better.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/ldi_result.h"

namespace kf {

inline constexpr double kLdiWarningThreshold = metric::Ldi::info.target;

// Parameter keys whose string value is a step's command, in the order tried.
inline constexpr std::array<std::string_view, 8> COMMAND_PARAM_KEYS = {
    "command", "query", "cmd", "code", "script", "sql", "shell", "statement"};

// ASCII lower-cased tool names whose content is the command when no
// parameter key holds one. Longer than the runner names of
// is_state_changing on purpose.
inline constexpr std::array<std::string_view, 16> COMMAND_TOOL_NAMES = {
    "sh",   "bash",   "zsh",     "shell", "terminal", "console", "sql",  "mysql",
    "psql", "python", "python3", "exec",  "execute",  "run",     "code", "cmd"};

// The normalised form of one command word: "" for a blank word, shell
// operators unchanged, then "STR" (quotes), "GLOB" (* or ?), "PATH" (/, ~ or
// ./ at the start), "NUM" (digits with + , - .), else ASCII lower-cased.
std::string normalize_command_token(std::string_view word);

// True exactly for 2>&1 || && >> 2> > | & ; <.
bool is_shell_operator(std::string_view text);

// Each step id mapped to the position of the last step bearing it.
std::unordered_map<std::uint32_t, std::size_t> index_steps_by_id(std::span<const TraceStep> steps);

// The normalised command of a step (its words normalised and joined by single
// spaces), or none when the step has no command text or the command is only
// placeholders and shell operators.
std::optional<std::string> command_signature(const TraceStep& step);

// The LDI result of the trace. Never fails.
LdiResult compute_ldi(const Trace& trace);

// Marks the steps of every loop: the first with LOOP_START and "cycle: a→b→c",
// the others with LOOP and "redundant re-evaluation" (no tool_name) or
// "re-fetching data already retrieved at step <first id>".
void annotate_ldi_flags(std::span<TraceStep> steps, const LdiResult& result);

}  // namespace kf
