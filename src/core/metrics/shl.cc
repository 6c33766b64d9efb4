#include "core/metrics/shl.h"

#include <algorithm>
#include <string>

#include "core/metrics/case_map.h"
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

}  // namespace

ShlResult compute_shl(const Trace& trace) {
  ShlResult result;
  result.target = kShlTarget;
  for (const TraceStep& step : trace.steps) {
    const std::string_view content = step.content;
    std::size_t start = 0;
    while (start <= content.size()) {
      std::size_t end = content.find_first_of(".!?", start);
      if (end == std::string_view::npos) end = content.size();
      const std::string_view sentence =
          text::trim_white_space(content.substr(start, end - start));
      if (!sentence.empty()) {
        ++result.total_sentences;
        if (is_flagged_sentence(sentence)) ++result.flagged_sentences;
      }
      start = end + 1;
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
