// Step-text helpers: the one definition of how a step is keyed, compared,
// judged state-changing or counted as an action, and of a trace's goal text.
// Every metric that keys, compares or selects steps goes through these; a
// metric value depends on every character of the texts built here, so no
// metric builds its own variant.
//
// Also here: the small position and flag helpers that the flag passes and the
// "some step strictly between" tests share, so that those stay linear over
// long traces instead of rescanning the steps for each pair.
//
// None of the functions changes its input or fails.
// Thread-safety: pure functions over caller-owned values; the index classes
// are immutable after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/trace.h"
#include "core/text/packed_texts.h"

namespace kf {

// Metadata keys that may hold the task goal, in the order they are tried.
inline constexpr std::array<std::string_view, 7> GOAL_METADATA_KEYS = {
    "task", "goal", "objective", "user_request", "query", "question", "instruction"};

// Substrings of a lower-cased tool name that mark a state-changing tool.
inline constexpr std::array<std::string_view, 22> STATE_CHANGING_TOOL_VERBS = {
    "book",   "create", "update", "delete", "remove",      "exchange", "send", "post",
    "write",  "edit",   "insert", "cancel", "modify",      "transfer", "pay",  "refund",
    "commit", "push",   "upload", "submit", "str_replace", "set_"};

// Exact (lower-cased) tool names of command runners, whose parameters decide.
inline constexpr std::array<std::string_view, 8> COMMAND_RUNNER_TOOL_NAMES = {
    "sh", "cmd", "sql", "bash", "shell", "mysql", "python", "terminal"};

// Substrings of a runner's lower-cased compact parameters that mark a command
// that changes state. The blanks are part of the patterns.
inline constexpr std::array<std::string_view, 18> MUTATING_COMMAND_PATTERNS = {
    " rm ",        " mv ",    ">",           "mkdir",      "touch ",       "sed -i",
    "chmod",       "chown",   "zip ",        "crontab",    "git commit",   "git push",
    "insert into", "update ", "delete from", "drop table", "create table", "alter table"};

// A tool_call step's content needs this many words to count as an action.
inline constexpr std::size_t kActionStepMinWords = 12;

// The key of a step for repeat and cycle detection: the step type's text,
// the tool_name as written (or "none"), and the compact JSON of tool_params
// with object keys in byte order (or nothing), joined by ':'.
// A reasoning step without tool fields gives "reasoning:none:".
std::string tool_call_key(const TraceStep& step);
// tool_call_key appended to `out`.
void append_tool_call_key(std::string& out, const TraceStep& step);
// Every step's tool_call_key, in step order, in one buffer sized once.
text::PackedTexts tool_call_keys(std::span<const TraceStep> steps);

// Whether the step is a tool call that changes the outside world: a tool_call
// whose lower-cased tool_name contains one of STATE_CHANGING_TOOL_VERBS, or
// whose tool_name is exactly one of COMMAND_RUNNER_TOOL_NAMES and whose
// lower-cased compact tool_params contain one of MUTATING_COMMAND_PATTERNS.
// Steps of any other type are never state-changing.
bool is_state_changing(const TraceStep& step);

// The text of a step for similarity measures: the content, or, when the step
// has an output (also an empty one), the content, one space and the output.
std::string step_compare_text(const TraceStep& step);
// step_compare_text appended to `out`.
void append_step_compare_text(std::string& out, const TraceStep& step);

// The stated goal of the run: the trimmed text of the first key of
// GOAL_METADATA_KEYS whose metadata value is a JSON string that is not blank.
// None when no key qualifies.
std::optional<std::string> task_goal_text(const Trace& trace);

// The text of a step for goal comparison. Content without a run of three
// backticks comes back unchanged. Otherwise prose lines are kept (each
// followed by a line feed), fence lines are dropped, and each code line
// inside a fence contributes only its literals (quoted passages, then words
// that look like paths, globs, dotted names or numbers), each followed by
// one space. When that leaves nothing but white space the content comes back
// unchanged.
std::string step_prose_text(const TraceStep& step);

// The steps that count as actions for the goal measures, in trace order:
// every reasoning step and every tool_call step whose content has at least
// kActionStepMinWords words. Handoff and unknown steps never count. The
// pointers refer into `steps`.
std::vector<const TraceStep*> action_steps(std::span<const TraceStep> steps);

// Prefix counts of the steps that pass a test, so that "how many steps at
// positions [from, to) pass" costs O(1) after one O(n) pass.
class StepPrefixCounts {
 public:
  StepPrefixCounts() = default;

  // Counts the steps for which `pass(step)` is true.
  template <class Pred>
  StepPrefixCounts(std::span<const TraceStep> steps, Pred&& pass) {
    prefix_.assign(1, 0);
    prefix_.reserve(steps.size() + 1);
    for (const TraceStep& step : steps) prefix_.push_back(prefix_.back() + (pass(step) ? 1 : 0));
  }

  // The number of passing steps at positions [from, to); `to` is capped at
  // the number of steps, and the count is 0 when from >= to.
  std::size_t count(std::size_t from, std::size_t to) const;

  // Whether any step at positions [from, to) passes.
  bool any(std::size_t from, std::size_t to) const { return count(from, to) != 0; }

  // Whether any step strictly between positions a and b passes, in either
  // order of a and b (false when they are equal or neighbours).
  bool any_strictly_between(std::size_t a, std::size_t b) const {
    if (a > b) std::swap(a, b);
    return any(a + 1, b);
  }

 private:
  std::vector<std::size_t> prefix_{0};  // prefix_[p]: passing steps in [0, p)
};

// Prefix counts of is_state_changing over `steps`.
StepPrefixCounts state_change_counts(std::span<const TraceStep> steps);

// The position of the first step bearing each id ("the first step whose id
// equals"), for the flag passes. Steps numbered one after another (the usual
// trace) are found by arithmetic and steps in ascending order by a search of
// the steps themselves, neither holding more than the view; any other order
// keeps (id, position) pairs sorted by id, 8 bytes a step.
// The steps must outlive the index and keep their ids while it is used.
class FirstStepIndex {
 public:
  explicit FirstStepIndex(std::span<const TraceStep> steps);

  // The position of the first step with `id`, or none.
  std::optional<std::size_t> find(std::uint32_t id) const;

 private:
  enum class Order : std::uint8_t { Consecutive, Ascending, Other };
  std::span<const TraceStep> steps_;
  Order order_ = Order::Consecutive;
  // Only for Order::Other: the first position of each id, by id.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> first_;
};

// Appends `flag` to the step's flags and, in step with it, `detail` to its
// flag_details. The only way the flag passes mark a step.
void append_flag(TraceStep& step, StepFlag flag, std::string detail);

// Whether the step's flags contain `flag`.
bool has_flag(const TraceStep& step, StepFlag flag);

}  // namespace kf
