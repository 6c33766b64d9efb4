#include "core/metrics/shl.h"

#include <algorithm>
#include <string>

#include "core/metrics/fast_text.h"
#include "core/metrics/case_map.h"
#include "core/metrics/content_memo.h"
#include "core/metrics/word_lists.h"
#include "core/text/unicode.h"

namespace kf {

namespace {

bool is_flagged_sentence(std::string_view sentence) {
  const std::string lowered = text::lower_case(sentence);
  if (starts_with_preamble_phrase(lowered)) return true;
  const auto hedges =
      std::count_if(HEDGE_EXPRESSIONS.begin(), HEDGE_EXPRESSIONS.end(), [&](std::string_view e) {
        return lowered.find(e) != std::string::npos;
      });
  return static_cast<std::size_t>(hedges) >= kShlMinHedges;
}

ShlContentCounts count_sentences(std::string_view content) {
  ShlContentCounts counts;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find_first_of(".!?", start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view sentence = fast_trim_white_space(content.substr(start, end - start));
    if (!sentence.empty()) {
      ++counts.total;
      if (is_flagged_sentence(sentence)) ++counts.flagged;
    }
    start = end + 1;
  }
  return counts;
}

}  // namespace

ShlResult compute_shl(const Trace& trace) {
  ShlResult result;
  result.target = kShlTarget;
  // The counts are a function of the content alone: a content met before,
  // here or in an enclosing analysis, is counted once.
  MemoTable<ShlContentCounts> local;
  ContentMemo* memo = active_content_memo();
  MemoTable<ShlContentCounts>& counted = memo != nullptr ? memo->shl : local;
  for (const TraceStep& step : trace.steps) {
    auto it = counted.find(std::string_view(step.content));
    if (it == counted.end()) it = counted.emplace(step.content, count_sentences(step.content)).first;
    result.total_sentences += it->second.total;
    result.flagged_sentences += it->second.flagged;
  }
  if (result.total_sentences > 0) {
    result.score = std::min(1.0, static_cast<double>(result.flagged_sentences) /
                                     static_cast<double>(result.total_sentences));
  }
  result.pass = result.score < kShlTarget;
  return result;
}

}  // namespace kf
