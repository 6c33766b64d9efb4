#include "core/metrics/agf.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/json/json_writer.h"
#include "core/metrics/fast_text.h"
#include "core/text/case_map.h"
#include "core/text/format.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

constexpr std::string_view kLiteralPunctuation = ",;().:!?*`'\"";
constexpr std::array<std::string_view, 4> kNoiseMarkers = {"$1", "$2", "[:", "{print"};
constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();

// Aho-Corasick automaton over bytes that finds, for each pattern, where its
// first occurrence in a text ends. Patterns must be distinct.
class AgfFirstOccurrences {
 public:
  explicit AgfFirstOccurrences(const std::vector<std::string>& patterns) {
    nodes_.emplace_back();
    root_next_.fill(kNone);
    for (std::uint32_t k = 0; k < patterns.size(); ++k) {
      std::uint32_t node = 0;
      for (char ch : patterns[k]) {
        const auto c = static_cast<unsigned char>(ch);
        std::uint32_t child = edge(node, c);
        if (child == kNone) {
          child = static_cast<std::uint32_t>(nodes_.size());
          nodes_.emplace_back();
          if (node == 0) {
            root_next_[c] = child;
          } else {
            nodes_[node].next.emplace_back(c, child);
          }
        }
        node = child;
      }
      nodes_[node].pattern = k;
    }
    pattern_count_ = patterns.size();
    link();
    build_rows();
  }

  // A scan of one text fed in pieces: the automaton's state and, for each
  // pattern, the end offset (exclusive) of its first occurrence in the text
  // fed so far, or kNotFound. An empty pattern ends at 0.
  struct Scan {
    std::uint32_t node = 0;
    std::uint32_t row = 0;
    std::size_t offset = 0;  // bytes fed so far
    std::vector<std::size_t> first_end;
  };

  Scan begin_scan() const {
    Scan scan;
    scan.first_end.assign(pattern_count_, kNotFound);
    if (nodes_[0].pattern != kNone) scan.first_end[nodes_[0].pattern] = 0;
    scan.row = quiet_row(0);
    return scan;
  }

  // Continues `scan` over `text`, as if it followed what was fed before.
  void feed(Scan& scan, std::string_view text) const {
    // While the automaton is at a node with a row that ends no pattern,
    // `row` is that row and each byte costs one table look-up; elsewhere
    // `node` is the state and steps go through step().
    std::uint32_t node = scan.node;
    std::uint32_t row = scan.row;
    std::vector<std::size_t>& first_end = scan.first_end;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (row != kNone) {
        const std::uint32_t entry = rows_[std::size_t{row} * 256 + c];
        if ((entry & kOffRow) == 0) {
          row = entry;
          continue;
        }
        node = entry & ~kOffRow;
      } else {
        node = step(node, c);
      }
      row = quiet_row(node);
      if (row != kNone) continue;
      std::uint32_t v = nodes_[node].pattern != kNone ? node : nodes_[node].output;
      // Once a pattern on the chain was found, every shorter one after it
      // (each a suffix of it) was found no later, so the walk stops there.
      while (v != kNone && first_end[nodes_[v].pattern] == kNotFound) {
        first_end[nodes_[v].pattern] = scan.offset + i + 1;
        v = nodes_[v].output;
      }
    }
    scan.node = node;
    scan.row = row;
    scan.offset += text.size();
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;  // not used by the root
    std::uint32_t fail = 0;
    std::uint32_t output = kNone;  // nearest proper suffix node that ends a pattern
    std::uint32_t pattern = kNone;
    std::uint32_t row = kNone;  // its row of rows_, if it has one
  };

  std::uint32_t edge(std::uint32_t node, unsigned char c) const {
    if (node == 0) return root_next_[c];
    for (const auto& [label, child] : nodes_[node].next) {
      if (label == c) return child;
    }
    return kNone;
  }

  std::uint32_t step(std::uint32_t state, unsigned char c) const {
    while (true) {
      if (nodes_[state].row != kNone) {
        const std::uint32_t entry = rows_[std::size_t{nodes_[state].row} * 256 + c];
        if (!encoded_) return entry;
        return (entry & kOffRow) != 0 ? entry & ~kOffRow : row_node_[entry];
      }
      const std::uint32_t next = edge(state, c);
      if (next != kNone) return next;
      if (state == 0) return 0;
      state = nodes_[state].fail;
    }
  }

  void link() {
    std::deque<std::uint32_t> queue;
    for (std::uint32_t child : root_next_) {
      if (child != kNone) queue.push_back(child);
    }
    while (!queue.empty()) {
      const std::uint32_t node = queue.front();
      queue.pop_front();
      const std::uint32_t fail = nodes_[node].fail;
      nodes_[node].output = nodes_[fail].pattern != kNone ? fail : nodes_[fail].output;
      for (const auto& [c, child] : nodes_[node].next) {
        nodes_[child].fail = step(fail, c);
        queue.push_back(child);
      }
    }
  }

  // A text keeps the automaton mostly near the root, where a step may
  // follow several failure links. The root and the shallowest nodes (in
  // breadth-first order, up to a bounded table) therefore get a full row of
  // next states. A node's failure target is shallower, so it has its row
  // already when the node's row is filled from step(). The rows are then
  // encoded for the scan: a target that has a row and ends no pattern is
  // given as its row, any other as kOffRow | node.
  void build_rows() {
    constexpr std::size_t kMaxRows = 1024;
    if (nodes_.size() >= kOffRow) return;
    std::deque<std::uint32_t> queue{0};
    while (!queue.empty() && row_node_.size() < kMaxRows) {
      const std::uint32_t node = queue.front();
      queue.pop_front();
      const std::size_t at = rows_.size();
      rows_.resize(at + 256);
      for (std::size_t c = 0; c < 256; ++c)
        rows_[at + c] = step(node, static_cast<unsigned char>(c));
      nodes_[node].row = static_cast<std::uint32_t>(row_node_.size());
      row_node_.push_back(node);
      if (node == 0) {
        for (std::uint32_t child : root_next_) {
          if (child != kNone) queue.push_back(child);
        }
      }
      for (const auto& edge_to : nodes_[node].next) queue.push_back(edge_to.second);
    }
    for (std::uint32_t& entry : rows_) {
      const std::uint32_t r = quiet_row(entry);
      entry = r != kNone ? r : (kOffRow | entry);
    }
    encoded_ = true;
  }

  // The row of `node` when it has one and ends no pattern, else kNone.
  std::uint32_t quiet_row(std::uint32_t node) const {
    const Node& n = nodes_[node];
    return n.pattern == kNone && n.output == kNone ? n.row : kNone;
  }

  static constexpr std::uint32_t kOffRow = std::uint32_t{1} << 31;

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> rows_;      // 256 next states per row
  std::vector<std::uint32_t> row_node_;  // the node of each row
  bool encoded_ = false;                 // whether rows_ holds the scan's encoding
  std::array<std::uint32_t, 256> root_next_{};
  std::size_t pattern_count_ = 0;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_edit_tool(const TraceStep& step) {
  if (!step.tool_name) return false;
  const std::string name = text::lower_case(*step.tool_name);
  return std::any_of(EDIT_TOOL_WORDS.begin(), EDIT_TOOL_WORDS.end(),
                     [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

bool is_word_literal(std::string_view w) {
  if (w.size() < 2) return false;
  if (std::string_view("-[{$~").find(w.front()) != std::string_view::npos) return false;
  if (w.find_first_of("*?") != std::string_view::npos) return false;
  if (std::all_of(w.begin(), w.end(), is_ascii_digit)) return true;
  if (w.find('/') != std::string_view::npos) return true;
  return w.find('.') != std::string_view::npos && w.size() >= 4;
}

void collect_into(const JsonValue& value, std::vector<std::string>& out) {
  if (value.is_number()) {
    std::string number = json::to_compact_text(value);
    if (number.size() >= 2) out.push_back(std::move(number));
  } else if (value.is_string()) {
    for (std::string& literal : extract_text_literals(value.get_ref<const std::string&>(), true)) {
      out.push_back(std::move(literal));
    }
  } else if (value.is_array() || value.is_object()) {
    for (const JsonValue& element : value) collect_into(element, out);
  }
}

void sort_unique(std::vector<std::string>& literals) {
  std::sort(literals.begin(), literals.end());
  literals.erase(std::unique(literals.begin(), literals.end()), literals.end());
}

// The claim literals of a content: its text literals (apostrophes do not
// quote) and its maximal runs of two or more ASCII digits.
std::vector<std::string> claim_literals(std::string_view content) {
  std::vector<std::string> literals = extract_text_literals(content, false);
  for (std::size_t i = 0; i < content.size();) {
    if (!is_ascii_digit(content[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < content.size() && is_ascii_digit(content[end])) ++end;
    if (end - i >= 2) literals.emplace_back(content.substr(i, end - i));
    i = end;
  }
  return literals;
}

// The lower-cased piece after a line feed, as it stands in an evidence
// text, in `out`. ASCII is lower-cased straight into it (A-Z only, as
// lower_case does for ASCII) rather than through a copy.
void lowered_piece(std::string_view piece, std::string& out) {
  out.assign(1, '\n');
  if (!text::is_ascii(piece)) {
    out += text::lower_case(piece);
    return;
  }
  text::append_ascii_lower_case(out, piece);
}

// The length a piece adds to an evidence text: the line feed and the
// lower-cased piece (lower-casing keeps the length of ASCII).
std::size_t piece_length(std::string_view piece) {
  return 1 + (text::is_ascii(piece) ? piece.size() : text::lower_case(piece).size());
}

// One literal to check: against which evidence, up to which length of it.
struct Check {
  std::uint32_t step_id = 0;
  bool claim = false;
  std::size_t pattern = 0;          // index into the patterns of its evidence
  std::size_t evidence_length = 0;  // the evidence as it stood at the check
  std::string literal;
};

// Distinct lower-cased patterns of one evidence text.
struct Patterns {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::size_t> index;

  std::size_t add(std::string lowered) {
    const auto [it, fresh] = index.try_emplace(lowered, texts.size());
    if (fresh) texts.push_back(std::move(lowered));
    return it->second;
  }
};

}  // namespace

std::string_view trim_literal_punctuation(std::string_view word) {
  const std::size_t begin = word.find_first_not_of(kLiteralPunctuation);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = word.find_last_not_of(kLiteralPunctuation);
  return word.substr(begin, end - begin + 1);
}

std::size_t count_symbol_chars(std::string_view s) {
  std::size_t count = 0;
  std::size_t pos = 0;
  char32_t c = 0;
  while (pos < s.size()) {
    text::next_scalar(s, pos, c);
    if (c != U' ' && !text::is_alphabetic(c) && !text::is_numeric(c)) ++count;
  }
  return count;
}

bool is_noise_literal(std::string_view passage) {
  const std::string_view t = fast_trim_white_space(passage);
  if (t.empty()) return true;
  if (std::string_view("[{$(^").find(t.front()) != std::string_view::npos) return true;
  if (t.find_first_of("\\*?") != std::string_view::npos) return true;
  for (std::string_view marker : kNoiseMarkers) {
    if (t.find(marker) != std::string_view::npos) return true;
  }
  return 5 * count_symbol_chars(t) > 2 * text::count_scalars(t);
}

std::vector<std::string> extract_text_literals(std::string_view s, bool single_quotes) {
  std::vector<std::string> literals;
  std::string remainder;  // the text outside the quotations, once one opened
  bool quoted = false;
  // Quote characters are ASCII, so a byte search never splits a character;
  // the text between quotes is copied a run at a time.
  const std::string_view quotes = single_quotes ? std::string_view("\"'") : std::string_view("\"");
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t open = s.find_first_of(quotes, pos);
    if (open == std::string_view::npos) {
      if (quoted) remainder.append(s.substr(pos));
      break;
    }
    remainder.append(s.substr(pos, open - pos));
    quoted = true;
    // The passage runs to the same quote character, or to the end.
    std::size_t end = s.find(s[open], open + 1);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view passage = s.substr(open + 1, end - open - 1);
    if (fast_trim_white_space(passage).size() >= 4 && !is_noise_literal(passage)) {
      literals.emplace_back(passage);
    }
    pos = end + 1;
  }
  for (std::string_view word : fast_split_words(quoted ? std::string_view(remainder) : s)) {
    const std::string_view trimmed = trim_literal_punctuation(word);
    if (is_word_literal(trimmed)) literals.emplace_back(trimmed);
  }
  return literals;
}

std::vector<std::string> collect_param_literals(const JsonValue& value) {
  std::vector<std::string> literals;
  collect_into(value, literals);
  return literals;
}

namespace {

// The literals to check and the patterns of the two evidence texts: for
// action parameters, the task, each step's input context, content and
// output; for claims, the task and the steps' contexts and outputs, when
// there is a claim step (`claim_id`). Each piece comes after a line feed,
// lower-cased. A literal is grounded when its first occurrence ends within
// the evidence as it stood at its step: this pass takes the literals and
// the evidence lengths at their steps, scan_first_ends the occurrences.
struct GroundingChecks {
  Patterns action_patterns;
  Patterns claim_patterns;
  std::vector<Check> checks;
};

GroundingChecks collect_grounding_checks(const Trace& trace, const std::string& task,
                                         std::optional<std::uint32_t> claim_id) {
  GroundingChecks out;
  std::size_t action_length = task.size();
  std::size_t claim_length = claim_id ? task.size() : 0;
  for (const TraceStep& step : trace.steps) {
    if (step.input_context) {
      const std::size_t added = piece_length(*step.input_context);
      action_length += added;
      if (claim_id) claim_length += added;
    }
    if (step.step_type == StepType::ToolCall && step.tool_params && !is_edit_tool(step)) {
      std::vector<std::string> literals = collect_param_literals(step.tool_params->value());
      sort_unique(literals);
      for (std::string& literal : literals) {
        out.checks.push_back(Check{step.id, false,
                                   out.action_patterns.add(text::lower_case(literal)),
                                   action_length, std::move(literal)});
      }
    }
    if (claim_id && step.id == *claim_id) {
      std::vector<std::string> literals = claim_literals(step.content);
      sort_unique(literals);
      for (std::string& literal : literals) {
        out.checks.push_back(Check{step.id, true, out.claim_patterns.add(text::lower_case(literal)),
                                   claim_length, std::move(literal)});
      }
    }
    action_length += piece_length(step.content);
    if (step.output) {
      const std::size_t added = piece_length(*step.output);
      action_length += added;
      if (claim_id) claim_length += added;
    }
  }
  return out;
}

// Where each pattern first ends in the action and the claim evidence: the
// pieces are fed to the automata of the patterns one at a time, so that
// neither text is ever held whole.
struct FirstEnds {
  std::vector<std::size_t> action;
  std::vector<std::size_t> claim;
};

FirstEnds scan_first_ends(const Trace& trace, const std::string& task,
                          const GroundingChecks& checks) {
  const AgfFirstOccurrences action_automaton(checks.action_patterns.texts);
  AgfFirstOccurrences::Scan action_scan = action_automaton.begin_scan();
  const bool claims = !checks.claim_patterns.texts.empty();
  const AgfFirstOccurrences claim_automaton(checks.claim_patterns.texts);
  AgfFirstOccurrences::Scan claim_scan = claim_automaton.begin_scan();
  action_automaton.feed(action_scan, task);
  if (claims) claim_automaton.feed(claim_scan, task);
  std::string piece;
  const auto feed_both = [&](std::string_view text) {
    lowered_piece(text, piece);
    action_automaton.feed(action_scan, piece);
    if (claims) claim_automaton.feed(claim_scan, piece);
  };
  for (const TraceStep& step : trace.steps) {
    if (step.input_context) feed_both(*step.input_context);
    lowered_piece(step.content, piece);
    action_automaton.feed(action_scan, piece);
    if (step.output) feed_both(*step.output);
  }
  return FirstEnds{std::move(action_scan.first_end), std::move(claim_scan.first_end)};
}

// The result of the checks given where their patterns first end: the
// ungrounded literals, each kind's share grounded and their mean.
AgfResult grounding_result(const std::vector<Check>& checks, const FirstEnds& ends) {
  AgfResult result;
  std::uint64_t checked[2] = {0, 0};
  std::uint64_t grounded[2] = {0, 0};
  for (const Check& check : checks) {
    const std::size_t end = (check.claim ? ends.claim : ends.action)[check.pattern];
    ++checked[check.claim];
    if (end != kNotFound && end <= check.evidence_length) {
      ++grounded[check.claim];
      continue;
    }
    result.ungrounded.push_back(UngroundedLiteral{
        .step_id = check.step_id,
        .literal = std::string(text::cut_scalars(check.literal, kAgfLiteralDisplayChars)),
        .kind = check.claim ? "claim" : "action_param",
    });
  }

  std::optional<double> ratios[2];
  for (int k = 0; k < 2; ++k) {
    if (checked[k] != 0) {
      ratios[k] = static_cast<double>(grounded[k]) / static_cast<double>(checked[k]);
    }
  }
  double mean = 1.0;
  if (ratios[0] && ratios[1]) {
    mean = (*ratios[0] + *ratios[1]) / 2.0;
  } else if (ratios[0] || ratios[1]) {
    mean = ratios[0] ? *ratios[0] : *ratios[1];
  }
  if (ratios[0]) result.action_grounding = text::round_half_away(*ratios[0], 3);
  if (ratios[1]) result.claim_grounding = text::round_half_away(*ratios[1], 3);
  result.score = text::round_half_away(mean, 3);
  result.checked_literals = checked[0] + checked[1];
  result.target = kAgfTarget;
  result.pass = result.score >= kAgfTarget;
  return result;
}

}  // namespace

AgfResult compute_grounding(const Trace& trace) {
  std::string task;
  if (const auto it = trace.metadata.find("task");
      it != trace.metadata.end() && it->second.is_string()) {
    task = text::lower_case(it->second.get_ref<const std::string&>());
  }
  std::optional<std::uint32_t> claim_id;
  for (const TraceStep& step : trace.steps) {
    if (step.step_type == StepType::Reasoning) claim_id = step.id;
  }
  const GroundingChecks checks = collect_grounding_checks(trace, task, claim_id);
  return grounding_result(checks.checks, scan_first_ends(trace, task, checks));
}

}  // namespace kf
