#include "core/metrics/ldi.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/metrics/fast_text.h"
#include "core/metrics/format_ids.h"
#include "core/metrics/step_text.h"
#include "core/text/format.h"
#include "core/text/packed_texts.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

constexpr std::array<std::string_view, 10> kShellOperators = {"2>&1", "||", "&&", ">>", "2>",
                                                              ">",    "|",  "&",  ";",  "<"};

bool is_number_word(std::string_view word) {
  bool digit = false;
  for (char c : word) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '+' && c != ',' && c != '-' && c != '.') {
      return false;
    }
  }
  return digit;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What a normalised command word is; a word that is neither a placeholder
// nor a shell operator makes a command meaningful.
enum class TokenKind : std::uint8_t { Blank, Operator, Placeholder, Word };

// Appends normalize_command_token(word) to `out` without a string of its
// own. An ordinary word, lower-cased, is never a placeholder (those are
// upper case) nor a shell operator (lower-casing leaves those as they are).
TokenKind append_command_token(std::string& out, std::string_view word) {
  const std::string_view w = fast_trim_white_space(word);
  if (w.empty()) return TokenKind::Blank;
  if (is_shell_operator(w)) {
    out += w;
    return TokenKind::Operator;
  }
  std::string_view placeholder;
  if (w.find_first_of("\"'`") != std::string_view::npos) {
    placeholder = "STR";
  } else if (w.find_first_of("*?") != std::string_view::npos) {
    placeholder = "GLOB";
  } else if (w.find('/') != std::string_view::npos || w.starts_with('~') || w.starts_with("./")) {
    placeholder = "PATH";
  } else if (is_number_word(w)) {
    placeholder = "NUM";
  }
  if (!placeholder.empty()) {
    out += placeholder;
    return TokenKind::Placeholder;
  }
  for (char c : w) out.push_back(ascii_lower(c));
  return TokenKind::Word;
}

// Whether the ASCII lower-cased `name` is one of COMMAND_TOOL_NAMES,
// folded into a small buffer instead of a new string.
bool is_command_tool_name(std::string_view name) {
  constexpr std::size_t kLongest = 8;
  static_assert(std::all_of(COMMAND_TOOL_NAMES.begin(), COMMAND_TOOL_NAMES.end(),
                            [](std::string_view n) { return n.size() <= kLongest; }));
  if (name.size() > kLongest) return false;
  std::array<char, kLongest> folded;
  for (std::size_t k = 0; k < name.size(); ++k) folded[k] = ascii_lower(name[k]);
  const std::string_view lowered(folded.data(), name.size());
  return std::find(COMMAND_TOOL_NAMES.begin(), COMMAND_TOOL_NAMES.end(), lowered) !=
         COMMAND_TOOL_NAMES.end();
}

// The loop list with a set of every id already in a loop, so that the
// overlap test of the parametric and cycle searches costs O(loop length).
class LoopList {
 public:
  void add(std::vector<std::uint32_t> ids, LoopType type) {
    for (std::uint32_t id : ids) used_.insert(id);
    const std::uint64_t length = ids.size();
    loops_.push_back(DetectedLoop{.step_ids = std::move(ids), .length = length, .loop_type = type});
  }
  bool overlaps(std::span<const std::uint32_t> ids) const {
    return std::any_of(ids.begin(), ids.end(),
                       [&](std::uint32_t id) { return used_.contains(id); });
  }
  std::vector<DetectedLoop> take() { return std::move(loops_); }

 private:
  std::vector<DetectedLoop> loops_;
  std::unordered_set<std::uint32_t> used_;
};

void find_state_hash_loops(std::span<const TraceStep> steps, const text::PackedTexts& keys,
                           const StepPrefixCounts& changes, LoopList& loops) {
  struct Entry {
    std::uint32_t first_id;
    std::size_t last_position;
  };
  std::unordered_map<std::string_view, Entry> table;
  table.reserve(steps.size());
  // Keyed by first id; a std::map keeps the groups in id order, which the
  // final stable sort by first id makes the only order that matters.
  std::map<std::uint32_t, std::vector<std::uint32_t>> groups;
  for (std::size_t p = 0; p < steps.size(); ++p) {
    const TraceStep& step = steps[p];
    if (!step.tool_name) continue;
    const std::string_view key = keys[p];
    auto it = table.find(key);
    if (it == table.end()) {
      table.emplace(key, Entry{step.id, p});
      continue;
    }
    Entry& entry = it->second;
    if (changes.any_strictly_between(entry.last_position, p) && step.tool_success != false) {
      entry.first_id = step.id;
    } else {
      groups[entry.first_id].push_back(step.id);
    }
    entry.last_position = p;
  }
  for (auto& [first, repeats] : groups) {
    std::vector<std::uint32_t> ids;
    ids.reserve(repeats.size() + 1);
    ids.push_back(first);
    ids.insert(ids.end(), repeats.begin(), repeats.end());
    std::sort(ids.begin(), ids.end());
    loops.add(std::move(ids), LoopType::StateHash);
  }
}

void find_parametric_loops(std::span<const TraceStep> steps, const StepPrefixCounts& changes,
                           LoopList& loops) {
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<std::vector<std::uint32_t>> groups;  // in order of their earliest step
  for (const TraceStep& step : steps) {
    auto signature = command_signature(step);
    if (!signature) continue;
    auto [it, fresh] = group_of.try_emplace(std::move(*signature), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(step.id);
  }
  // Only a group of three or more can hold a loop: without one, the index of
  // every step (megabytes for a long trace) is not built.
  if (std::none_of(groups.begin(), groups.end(), [](const auto& ids) { return ids.size() >= 3; })) {
    return;
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& x, const auto& y) { return x.front() < y.front(); });
  const auto position = index_steps_by_id(steps);
  auto close = [&](std::vector<std::uint32_t>& run) {
    if (run.size() >= 3 && !loops.overlaps(run)) loops.add(run, LoopType::ParametricRepeat);
    run.clear();
  };
  for (auto& ids : groups) {
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint32_t> run{ids.front()};
    for (std::size_t k = 1; k < ids.size(); ++k) {
      const std::size_t pa = position.at(ids[k - 1]);
      const std::size_t pb = position.at(ids[k]);
      // A later member at or before the earlier one (repeated or falling
      // ids) has an empty range between them.
      if (pb > pa && changes.any_strictly_between(pa, pb)) close(run);
      run.push_back(ids[k]);
    }
    close(run);
  }
}

void find_cycles(std::span<const TraceStep> steps, const text::PackedTexts& keys, LoopList& loops) {
  const std::size_t n = steps.size();
  for (std::size_t w = 2; w <= 5; ++w) {
    if (n < 2 * w) break;
    std::size_t i = 0;
    while (i + 2 * w <= n) {
      bool equal = true;
      for (std::size_t k = 0; k < w && equal; ++k) equal = keys[i + k] == keys[i + w + k];
      if (!equal) {
        ++i;
        continue;
      }
      std::vector<std::uint32_t> ids;
      ids.reserve(2 * w);
      for (std::size_t k = 0; k < 2 * w; ++k) ids.push_back(steps[i + k].id);
      if (!loops.overlaps(ids)) loops.add(std::move(ids), LoopType::CycleDetect);
      i += w;
    }
  }
}

}  // namespace

bool is_shell_operator(std::string_view text) {
  return std::find(kShellOperators.begin(), kShellOperators.end(), text) != kShellOperators.end();
}

std::string normalize_command_token(std::string_view word) {
  std::string token;
  append_command_token(token, word);
  return token;
}

std::unordered_map<std::uint32_t, std::size_t> index_steps_by_id(std::span<const TraceStep> steps) {
  std::unordered_map<std::uint32_t, std::size_t> index;
  index.reserve(steps.size());
  for (std::size_t p = 0; p < steps.size(); ++p) index[steps[p].id] = p;
  return index;
}

std::optional<std::string> command_signature(const TraceStep& step) {
  std::optional<std::string_view> command;
  // Parsed from the kept text when it is an object; `command` may point into it.
  JsonValue params;
  if (step.tool_params && step.tool_params->is_object()) params = step.tool_params->value();
  if (params.is_object()) {
    // One pass over the members: of the keys that hold a non-blank string,
    // the one first in COMMAND_PARAM_KEYS wins.
    std::size_t best = COMMAND_PARAM_KEYS.size();
    for (const auto& [key, value] : params.get_ref<const JsonValue::object_t&>()) {
      const auto it = std::find(COMMAND_PARAM_KEYS.begin(), COMMAND_PARAM_KEYS.end(), key);
      const auto k = static_cast<std::size_t>(it - COMMAND_PARAM_KEYS.begin());
      if (k >= best || !value.is_string()) continue;
      const std::string_view trimmed = fast_trim_white_space(value.get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      best = k;
      command = trimmed;
    }
  }
  if (!command && step.tool_name && is_command_tool_name(*step.tool_name)) {
    const std::string_view content = fast_trim_white_space(step.content);
    if (!content.empty()) command = content;
  }
  if (!command) return std::nullopt;
  std::string joined;
  bool meaningful = false;
  for (std::string_view word : fast_split_words(*command)) {
    const std::size_t mark = joined.size();
    if (!joined.empty()) joined += ' ';
    const TokenKind kind = append_command_token(joined, word);
    if (kind == TokenKind::Blank) joined.resize(mark);
    if (kind == TokenKind::Word) meaningful = true;
  }
  if (!meaningful) return std::nullopt;
  return joined;
}

LdiResult compute_ldi(const Trace& trace) {
  const std::span<const TraceStep> steps(trace.steps);
  const StepPrefixCounts changes = state_change_counts(steps);
  // The state-hash and cycle searches key the same steps: build each key once.
  const text::PackedTexts keys = tool_call_keys(steps);
  LoopList list;
  find_state_hash_loops(steps, keys, changes, list);
  find_parametric_loops(steps, changes, list);
  find_cycles(steps, keys, list);

  LdiResult result;
  result.loops = list.take();
  auto first_id = [](const DetectedLoop& loop) {
    return loop.step_ids.empty() ? std::numeric_limits<std::uint32_t>::max()
                                 : loop.step_ids.front();
  };
  std::stable_sort(
      result.loops.begin(), result.loops.end(),
      [&](const DetectedLoop& x, const DetectedLoop& y) { return first_id(x) < first_id(y); });
  for (const DetectedLoop& loop : result.loops) {
    result.max_cycle_length = std::max(result.max_cycle_length, loop.length);
  }
  result.total_steps = steps.size();
  const double ratio = steps.empty() ? 0.0
                                     : static_cast<double>(result.max_cycle_length) /
                                           static_cast<double>(steps.size());
  result.score = text::round_half_away(ratio, 3);
  result.pass = ratio <= kLdiWarningThreshold;
  result.warning_threshold = kLdiWarningThreshold;
  return result;
}

void annotate_ldi_flags(std::span<TraceStep> steps, const LdiResult& result) {
  const FirstStepIndex index(steps);
  for (const DetectedLoop& loop : result.loops) {
    const auto texts = u32s_to_strings(loop.step_ids);
    const std::string cycle = fmt::format("{}", fmt::join(texts, "→"));
    for (std::size_t k = 0; k < loop.step_ids.size(); ++k) {
      const auto pos = index.find(loop.step_ids[k]);
      if (!pos) continue;
      TraceStep& step = steps[*pos];
      if (k == 0) {
        append_flag(step, StepFlag::LoopStart, "cycle: " + cycle);
      } else if (!step.tool_name) {
        append_flag(step, StepFlag::Loop, "redundant re-evaluation");
      } else {
        append_flag(step, StepFlag::Loop,
                    "re-fetching data already retrieved at step " + texts.front());
      }
    }
  }
}

}  // namespace kf
