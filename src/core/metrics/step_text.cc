/*
 * Turns trace steps into the strings that metrics key and compare, and answers questions about
 * step positions. Tool call keys, single or packed, are written by one append function, so they
 * agree byte for byte. Prose extraction walks the content line by line, switching state at fence
 * lines and passing fenced lines to a scanner that keeps only literals. State-change tests feed
 * prefix sums, which turn a range count into one subtraction, and the id index picks its lookup
 * strategy once, at construction, from the order of the ids.
 */
#include "core/metrics/step_text.h"

#include <algorithm>

#include "core/metrics/fast_text.h"
#include "core/text/case_map.h"
#include "core/text/unicode.h"

namespace kf {

namespace {

bool contains_any_needle(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [text](std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
  });
}

// Whether `text` has at least `n` words, stopping as soon as it knows.
bool has_at_least_words(std::string_view text, std::size_t n) {
  return n == 0 || fast_count_words(text, n) >= n;
}

bool is_ascii_digits(std::string_view word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A word outside quotations that a code line keeps: not an option, and shaped
// like a path or glob, a dotted name, or a number.
bool is_code_literal_word(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  if (word.find_first_of("/*?") != std::string_view::npos) return true;
  // The length test keeps out two-character words such as "a.", while "3.5" and "main.cc" pass. A
  // plain "42" has no dot and is caught by the digit test below.
  if (word.size() > 2 && word.find('.') != std::string_view::npos) return true;
  return is_ascii_digits(word);
}

// Appends the literals of one code line, each followed by one space: closed
// quotations in closing order, then a quotation left open, then the literal
// words of the text outside quotations. Quote characters are ASCII, so a
// byte scan never splits a character.
void append_code_literals(std::string& out, std::string_view line) {
  std::vector<std::string_view> closed;
  std::string rest;
  char quote = 0;
  std::size_t passage_start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (quote == 0) {
      if (ch == '"' || ch == '\'') {
        quote = ch;
        passage_start = i + 1;
      } else {
        // Nothing stands in for a removed quotation, so the text on either side joins up: dir/"my
        // file"/out leaves the word dir//out.
        rest.push_back(ch);
      }
    } else if (ch == quote) {
      const std::string_view passage = line.substr(passage_start, i - passage_start);
      if (!fast_trim_white_space(passage).empty()) closed.push_back(passage);
      quote = 0;
    }
  }
  for (std::string_view passage : closed) {
    out.append(passage);
    out.push_back(' ');
  }
  if (quote != 0) {
    const std::string_view passage = line.substr(passage_start);
    if (!fast_trim_white_space(passage).empty()) {
      out.append(passage);
      out.push_back(' ');
    }
  }
  for (std::string_view word : fast_split_words(rest)) {
    if (!is_code_literal_word(word)) continue;
    out.append(word);
    out.push_back(' ');
  }
}

}  // namespace

std::string tool_call_key(const TraceStep& step) {
  std::string key;
  append_tool_call_key(key, step);
  return key;
}

namespace {

std::string_view key_tool_name(const TraceStep& step) {
  return step.tool_name ? std::string_view(*step.tool_name) : std::string_view("none");
}

}  // namespace

void append_tool_call_key(std::string& out, const TraceStep& step) {
  out.append(as_str(step.step_type));
  out.push_back(':');
  out.append(key_tool_name(step));
  out.push_back(':');
  if (step.tool_params) out += step.tool_params->compact();
}

text::PackedTexts tool_call_keys(std::span<const TraceStep> steps) {
  std::size_t bytes = 0;
  for (const TraceStep& step : steps) {
    // Mirrors the layout written by append_tool_call_key, the 2 being its two colons. A change to
    // the key format has to be made here too, or the reserved size no longer fits.
    bytes += as_str(step.step_type).size() + key_tool_name(step).size() + 2 +
             (step.tool_params ? step.tool_params->compact().size() : 0);
  }
  text::PackedTexts keys;
  keys.reserve(steps.size(), bytes);
  for (const TraceStep& step : steps) {
    keys.add_written([&step](std::string& out) { append_tool_call_key(out, step); });
  }
  return keys;
}

bool is_state_changing(const TraceStep& step) {
  if (step.step_type != StepType::ToolCall) return false;
  // A missing tool name becomes an empty string, which contains no verb and equals no runner name,
  // so such a step ends up as not state-changing.
  const std::string name = step.tool_name ? text::lower_case(*step.tool_name) : std::string();
  // Matches anywhere in the name, so "recreate_index" counts through "create". A match here
  // decides without looking at the parameters.
  if (contains_any_needle(name, STATE_CHANGING_TOOL_VERBS)) return true;
  if (!step.tool_params) return false;
  if (std::find(COMMAND_RUNNER_TOOL_NAMES.begin(), COMMAND_RUNNER_TOOL_NAMES.end(), name) ==
      COMMAND_RUNNER_TOOL_NAMES.end()) {
    return false;
  }
  const std::string params = text::lower_case(step.tool_params->compact());
  return contains_any_needle(params, MUTATING_COMMAND_PATTERNS);
}

std::string step_compare_text(const TraceStep& step) {
  if (!step.output) return step.content;
  std::string text;
  text.reserve(step.content.size() + 1 + step.output->size());
  append_step_compare_text(text, step);
  return text;
}

void append_step_compare_text(std::string& out, const TraceStep& step) {
  out.append(step.content);
  if (!step.output) return;
  out.push_back(' ');
  out.append(*step.output);
}

std::optional<std::string> task_goal_text(const Trace& trace) {
  for (std::string_view key : GOAL_METADATA_KEYS) {
    const auto it = trace.metadata.find(std::string(key));
    // A key whose value is not a string, or is blank, does not end the search: a "task" of two
    // spaces and a "goal" of "fix it" give "fix it".
    if (it == trace.metadata.end() || !it->second.is_string()) continue;
    const std::string_view goal = fast_trim_white_space(it->second.get_ref<const std::string&>());
    if (!goal.empty()) return std::string(goal);
  }
  return std::nullopt;
}

std::string step_prose_text(const TraceStep& step) {
  const std::string_view content = step.content;
  if (content.find("```") == std::string_view::npos) return step.content;

  // Example: the lines "Run:", "```sh", "cat a/b", "```" and "Done" give "Run:", a line feed, "a/b
  // Done" and a line feed, since literals end in a space and not a line feed.
  std::string out;
  bool in_fence = false;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t feed = content.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? content.size() : feed;
    std::string_view line = content.substr(start, end - start);
    // A carriage return before the line feed goes with it.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // Moves on before the line is classified, so every branch below makes progress. Content that
    // ends in a line feed yields no extra empty line.
    start = feed == std::string_view::npos ? content.size() : feed + 1;

    // Trimming lets an indented fence count, and text after the backticks goes with the fence
    // line. Opening and closing fences are not told apart, so after an unclosed fence the rest is
    // treated as code.
    if (fast_trim_white_space(line).starts_with("```")) {
      in_fence = !in_fence;
    } else if (!in_fence) {
      out.append(line);
      out.push_back('\n');
    } else {
      append_code_literals(out, line);
    }
  }
  if (fast_trim_white_space(out).empty()) return step.content;
  return out;
}

std::vector<const TraceStep*> action_steps(std::span<const TraceStep> steps) {
  std::vector<const TraceStep*> actions;
  for (const TraceStep& step : steps) {
    const bool action = step.step_type == StepType::Reasoning ||
                        (step.step_type == StepType::ToolCall &&
                         has_at_least_words(step.content, kActionStepMinWords));
    if (action) actions.push_back(&step);
  }
  return actions;
}

// The sums always hold a leading 0, so the size minus one cannot wrap, even for a
// default-constructed object. With steps 1 and 3 of four passing, the sums are 0, 0, 1, 1, 2:
// count(1, 4) is 2 - 0 = 2, and count(2, 9) is capped to 4 and gives 2 - 1 = 1.
std::size_t StepPrefixCounts::count(std::size_t from, std::size_t to) const {
  const std::size_t n = prefix_.size() - 1;
  to = std::min(to, n);
  if (from >= to) return 0;
  return prefix_[to] - prefix_[from];
}

StepPrefixCounts state_change_counts(std::span<const TraceStep> steps) {
  return StepPrefixCounts(steps, [](const TraceStep& step) { return is_state_changing(step); });
}

// Classifies the ids in one pass: 5, 6, 7 stay consecutive, 5, 7, 9 become ascending, and a repeat
// or a drop settles on the sorted pairs at once. The increment cannot overflow, because by then
// the next id is known to be larger.
FirstStepIndex::FirstStepIndex(std::span<const TraceStep> steps) : steps_(steps) {
  for (std::size_t p = 1; p < steps.size(); ++p) {
    const std::uint32_t before = steps[p - 1].id;
    if (steps[p].id <= before) {
      order_ = Order::Other;
      break;
    }
    if (steps[p].id != before + 1) order_ = Order::Ascending;
  }
  if (order_ != Order::Other) return;
  // Ids 4, 2, 4 become the pairs (2, 1), (4, 0), (4, 2) once sorted, and the last is removed as a
  // later step with the same id.
  first_.reserve(steps.size());
  for (std::size_t p = 0; p < steps.size(); ++p) {
    first_.emplace_back(steps[p].id, static_cast<std::uint32_t>(p));
  }
  // Sorted by id, then position, so the first pair of an id is its first step.
  std::sort(first_.begin(), first_.end());
  first_.erase(std::unique(first_.begin(), first_.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               first_.end());
}

std::optional<std::size_t> FirstStepIndex::find(std::uint32_t id) const {
  if (steps_.empty()) return std::nullopt;
  if (order_ == Order::Consecutive) {
    const std::uint32_t first = steps_.front().id;
    // The lower bound is tested first so that the unsigned subtraction cannot wrap. With five
    // steps from id 10, id 12 gives position 2, while id 15 gives 5 and is out of range.
    if (id < first || id - first >= steps_.size()) return std::nullopt;
    return std::size_t{id - first};
  }
  if (order_ == Order::Ascending) {
    const auto it = std::lower_bound(steps_.begin(), steps_.end(), id,
                                     [](const TraceStep& s, std::uint32_t v) { return s.id < v; });
    if (it == steps_.end() || it->id != id) return std::nullopt;
    return static_cast<std::size_t>(it - steps_.begin());
  }
  // Position 0 is the smallest possible second member, so the search lands on the pair of this id
  // if there is one, and otherwise on the next larger id or the end.
  const auto it = std::lower_bound(first_.begin(), first_.end(), std::pair{id, std::uint32_t{0}});
  if (it == first_.end() || it->first != id) return std::nullopt;
  return std::size_t{it->second};
}

// Both lists grow together, so a detail is found at the same index as its flag. Nothing checks for
// an earlier copy: marking a step twice with one flag leaves two entries.
void append_flag(TraceStep& step, StepFlag flag, std::string detail) {
  step.flags.push_back(flag);
  step.flag_details.push_back(std::move(detail));
}

bool has_flag(const TraceStep& step, StepFlag flag) {
  return std::find(step.flags.begin(), step.flags.end(), flag) != step.flags.end();
}

}  // namespace kf
