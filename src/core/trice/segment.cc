/*
 * Turns each step of a trace into a segment carrying a state, a lock, a receipt and evidence
 * tokens. build_trice_segments first indexes the last success of every tool, then for each step
 * builds the text once and derives both receipt and evidence from it. The state rules live in one
 * template that takes the search for a later success as a parameter, so the single-step function
 * and the bulk builder classify alike and differ only in how they search.
 */
#include "core/trice/segment.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "core/metrics/step_text.h"
#include "core/provenance/digest.h"
#include "core/text/case_map.h"
#include "core/text/join.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

// Entries must be lower-case, because they are searched for in lower-cased text.
constexpr std::array<std::string_view, 7> kTriceFillerPhrases = {
    "let me",   "basically",    "essentially", "to be honest",
    "actually", "think deeply", "double check"};

constexpr std::array<std::string_view, 3> kReparsePhrases = {
    "parse the user request again", "re-evaluating whether", "re-evaluate whether"};

bool is_evidence_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

bool is_evidence_token(std::string_view word) {
  // The tests run from a single telling character to the whole word: "v2", "a/b" and "a::b" pass
  // early, "HTTP_ERROR" passes by the last rule, and "foo:bar" fails. An empty word would pass the
  // last rule, so the caller filters by length first.
  if (std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (word.find_first_of("./") != std::string_view::npos) return true;
  if (word.find("::") != std::string_view::npos) return true;
  return std::ranges::all_of(word, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Non-overlapping occurrences of `needle` in `hay`.
std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t count = 0;
  // The search resumes behind each match, so needle must not be empty; an empty one would match at
  // the same place forever.
  for (std::size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Whether the lower-cased text `lower` contains at least two different
// phrases of the filler list ("let me", "basically", ...).
bool lower_text_is_filler_heavy(std::string_view lower) {
  std::size_t count = 0;
  for (std::string_view phrase : kTriceFillerPhrases) {
    if (contains(lower, phrase)) ++count;
  }
  return count >= 2;
}

bool has_redundancy_flag(const TraceStep& step) {
  return has_flag(step, StepFlag::Redundant) || has_flag(step, StepFlag::Loop) ||
         has_flag(step, StepFlag::Reformulation);
}

// The state rules; `later_success(step, position)` tells whether a step
// after `position` called the step's tool (exact name) successfully.
template <class LaterSuccess>
std::string_view classify_state_with(const Trace& trace, const TraceStep& step,
                                     std::size_t position, LaterSuccess&& later_success) {
  // Failure is judged before position, so even the first step can be expired when its tool
  // succeeds later.
  if (step.tool_success == false) {
    // The name is tested first because a later_success callback may dereference it.
    if (step.tool_name && later_success(step, position)) return kStateExpired;
    return kStateEssential;
  }
  // Position and state changes outrank the redundancy rules below, so a flagged first or last step
  // stays essential.
  if (position == 0 || position + 1 == trace.steps.size()) return kStateEssential;
  if (step.tool_success == true && is_state_changing(step)) return kStateEssential;
  if (has_redundancy_flag(step)) return kStateRedundant;
  // Lower-casing copies the content, so it waits until the rules that need no text have been
  // tried.
  const std::string lower = text::lower_case(step.content);
  if (std::ranges::any_of(kReparsePhrases,
                          [&](std::string_view p) { return contains(lower, p); })) {
    return kStateRedundant;
  }
  // Matches are substrings, so "refunded" also counts toward the four.
  if (contains(lower, "again") && count_occurrences(lower, "refund") >= 4) return kStateRedundant;
  // Comes after the redundancy rules: a successful call flagged as a loop is redundant, not
  // rehydratable.
  if (step.tool_success == true && step.tool_name) return kStateRehydratable;
  if (lower_text_is_filler_heavy(lower)) return kStateDistractor;
  return kStateUnknown;
}

bool scan_later_success(const Trace& trace, const TraceStep& step, std::size_t position) {
  // Starts behind position, so a step never counts as its own later success.
  for (std::size_t i = position + 1; i < trace.steps.size(); ++i) {
    const TraceStep& later = trace.steps[i];
    if (later.tool_success == true && later.tool_name == step.tool_name) return true;
  }
  return false;
}

}  // namespace

std::string_view trim_punctuation(std::string_view text) {
  constexpr std::string_view kPunct = "(),.:;";
  const std::size_t first = text.find_first_not_of(kPunct);
  // Text made only of punctuation gives an empty view. Past this point a kept character exists, so
  // the search from the end cannot fail.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kPunct);
  return text.substr(first, last - first + 1);
}

std::string trice_segment_text(const TraceStep& step) {
  // The receipt is a hash of this text, so changing the order of the pieces, their prefixes or the
  // separator changes receipts and breaks their match with policies already stored.
  std::vector<std::string> pieces;
  auto add_trimmed = [&](std::string_view s) {
    const std::string_view trimmed = text::trim_white_space(s);
    if (!trimmed.empty()) pieces.emplace_back(trimmed);
  };
  add_trimmed(step.content);
  if (step.output) add_trimmed(*step.output);
  if (step.input_context) add_trimmed(*step.input_context);
  if (step.tool_name) pieces.push_back("tool:" + *step.tool_name);
  if (step.tool_error) pieces.push_back("error:" + *step.tool_error);
  if (step.tool_params) pieces.emplace_back(step.tool_params->compact());
  return text::join(pieces, "\n");
}

// For "see src/a.cc, ERR_42 ok" the result is "src/a.cc" and "ERR_42": "see" has none of the marks
// of evidence and "ok" is too short.
std::vector<std::string> extract_evidence_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // Every word is examined, the one after the last separator included.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The position just past the end acts as a separator, which closes the last word.
    if (i < text.size() && is_evidence_word_byte(text[i])) continue;
    const std::string_view word = trim_punctuation(text.substr(start, i - start));
    start = i + 1;
    // Length is measured in bytes after trimming, so "a1." is dropped as the two-byte "a1".
    if (word.size() < 3 || !is_evidence_token(word)) continue;
    // A linear search is enough, as the list never grows past kMaxEvidenceTokens.
    if (std::ranges::find(tokens, word) != tokens.end()) continue;
    tokens.emplace_back(word);
    if (tokens.size() == kMaxEvidenceTokens) break;
  }
  return tokens;
}

std::string_view classify_segment_state(const Trace& trace, const TraceStep& step,
                                        std::size_t position) {
  return classify_state_with(trace, step, position, [&](const TraceStep& s, std::size_t p) {
    return scan_later_success(trace, s, p);
  });
}

std::vector<TriceSegment> build_trice_segments(const Trace& trace) {
  // The last position at which each tool succeeded, so that the expired
  // rule costs one look-up per failed call instead of a scan of the rest.
  std::unordered_map<std::string_view, std::size_t> last_success;
  for (std::size_t i = 0; i < trace.steps.size(); ++i) {
    const TraceStep& step = trace.steps[i];
    // Positions ascend, so each success overwrites the earlier one and the last remains. The keys
    // are views into the trace.
    if (step.tool_success == true && step.tool_name) last_success[*step.tool_name] = i;
  }
  auto later_success = [&](const TraceStep& s, std::size_t p) {
    auto it = last_success.find(*s.tool_name);
    // If a tool last succeeded at 5, its failure at 2 is expired and its failure at 7 is
    // essential. Comparing with the last success alone gives the same answer as scanning all later
    // steps.
    return it != last_success.end() && it->second > p;
  };

  std::vector<TriceSegment> segments;
  segments.reserve(trace.steps.size());
  for (std::size_t p = 0; p < trace.steps.size(); ++p) {
    const TraceStep& step = trace.steps[p];
    const std::string text = trice_segment_text(step);
    TriceSegment seg;
    const std::string id = std::to_string(step.id);
    seg.segment_id = "s" + id;
    seg.step_id = step.id;
    seg.state = classify_state_with(trace, step, p, later_success);
    seg.locked = seg.state == kStateEssential;
    seg.original_tokens = std::max<std::uint32_t>(step.tokens, 1);
    seg.receipt = sha256_hex(text);
    seg.rehydrate_pointer = "trace:" + trace.trace_id + ":step:" + id;
    seg.evidence_tokens = extract_evidence_tokens(text);
    segments.push_back(std::move(seg));
  }
  return segments;
}

}  // namespace kf
