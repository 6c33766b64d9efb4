#include "core/metrics/shl.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>

#include "core/metrics/content_memo.h"
#include "core/metrics/fast_text.h"
#include "core/metrics/text_table.h"
#include "core/metrics/word_lists.h"
#include "core/text/case_map.h"
#include "core/text/unicode.h"

namespace kf {

namespace {

// kHedgesByFirstByte[c]: bit k set when HEDGE_EXPRESSIONS[k] starts with c.
constexpr std::array<std::uint32_t, 256> kHedgesByFirstByte = [] {
  static_assert(HEDGE_EXPRESSIONS.size() <= 32);
  std::array<std::uint32_t, 256> by_first{};
  for (std::size_t k = 0; k < HEDGE_EXPRESSIONS.size(); ++k) {
    by_first[static_cast<unsigned char>(HEDGE_EXPRESSIONS[k].front())] |= std::uint32_t{1} << k;
  }
  return by_first;
}();

// Whether `lowered` holds at least kShlMinHedges different HEDGE_EXPRESSIONS
// (each anywhere, overlaps allowed), found in one walk: at each byte, the
// expressions not yet found that start with it are tried there.
bool holds_enough_hedges(std::string_view lowered) {
  std::uint32_t found = 0;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    std::uint32_t candidates = kHedgesByFirstByte[static_cast<unsigned char>(lowered[i])] & ~found;
    if (candidates == 0) continue;
    const std::string_view rest = lowered.substr(i);
    for (; candidates != 0; candidates &= candidates - 1) {
      const auto k = static_cast<std::size_t>(std::countr_zero(candidates));
      if (!rest.starts_with(HEDGE_EXPRESSIONS[k])) continue;
      found |= std::uint32_t{1} << k;
      if (static_cast<std::size_t>(std::popcount(found)) >= kShlMinHedges) return true;
    }
  }
  return false;
}

// Whether the lower-cased sentence opens with a preamble phrase or holds at
// least kShlMinHedges of the HEDGE_EXPRESSIONS.
bool is_flagged_lowered(std::string_view lowered) {
  return starts_with_preamble_phrase(lowered) || holds_enough_hedges(lowered);
}

// The same for a lower-cased ASCII sentence without white space at either
// end, which the preamble test then needs no trimming for.
bool is_flagged_trimmed_ascii(std::string_view lowered) {
  const bool preamble =
      std::any_of(PREAMBLE_PHRASES.begin(), PREAMBLE_PHRASES.end(),
                  [lowered](std::string_view phrase) { return lowered.starts_with(phrase); });
  return preamble || holds_enough_hedges(lowered);
}

// fast_trim_white_space of ASCII text, looking only at its ends.
std::string_view trim_ascii(std::string_view s) {
  std::size_t first = 0, last = s.size();
  while (first < last && text::is_ascii_space(s[first])) ++first;
  while (last > first && text::is_ascii_space(s[last - 1])) --last;
  return s.substr(first, last - first);
}

bool ends_sentence(char ch) { return ch == '.' || ch == '!' || ch == '?'; }

ShlContentCounts count_sentences(std::string_view content) {
  ShlContentCounts counts;
  // An ASCII content lower-cases byte for byte, so its sentences lower-cased
  // one by one are the same stretches of the content lower-cased once.
  // Other contents are lower-cased per sentence (the final-sigma rule looks
  // past the sentence's end).
  if (text::is_ascii(content)) {
    thread_local std::string lowered_content;
    text::ascii_lower_case_into(content, lowered_content);
    const std::string_view lowered = lowered_content;
    std::size_t start = 0;
    while (start <= lowered.size()) {
      std::size_t end = start;
      while (end < lowered.size() && !ends_sentence(lowered[end])) ++end;
      const std::string_view sentence = trim_ascii(lowered.substr(start, end - start));
      if (!sentence.empty()) {
        ++counts.total;
        if (is_flagged_trimmed_ascii(sentence)) ++counts.flagged;
      }
      start = end + 1;
    }
    return counts;
  }
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find_first_of(".!?", start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view sentence = fast_trim_white_space(content.substr(start, end - start));
    if (!sentence.empty()) {
      ++counts.total;
      if (is_flagged_lowered(text::lower_case(sentence))) ++counts.flagged;
    }
    start = end + 1;
  }
  return counts;
}

}  // namespace

ShlResult compute_shl(const Trace& trace) {
  ShlResult result;
  result.target = kShlTarget;
  const auto add = [&result](const ShlContentCounts& counts) {
    result.total_sentences += counts.total;
    result.flagged_sentences += counts.flagged;
  };
  // The counts are a function of the content alone: a content met before,
  // here or in an enclosing analysis, is counted once. Unless analyses nest
  // in this one, the call keys a table of its own by the trace's contents,
  // freed when it returns.
  if (ContentMemo* memo = active_content_memo(); memo && memo->nested_analyses) {
    for (const TraceStep& step : trace.steps) {
      add(memo_value(*memo, memo->shl, step.content,
                     [&step] { return count_sentences(step.content); }));
    }
  } else {
    TextTable<ShlContentCounts> counted(trace.steps.size());
    for (const TraceStep& step : trace.steps) {
      add(counted.get(step.content, [&step] { return count_sentences(step.content); }));
    }
  }
  if (result.total_sentences > 0) {
    result.score = std::min(1.0, static_cast<double>(result.flagged_sentences) /
                                     static_cast<double>(result.total_sentences));
  }
  result.pass = result.score < kShlTarget;
  return result;
}

}  // namespace kf
