/*
 * Measures how much usable data a parsed trace carries. Each step is checked independently for a
 * zero token count and for placeholder content, so one step can count in both shares. The shares
 * give the coverages, the verdict and the warnings.
 */
#include "core/analysis/ingest_quality_assessment.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/metrics/fast_text.h"
#include "core/text/format.h"

namespace kf {
namespace {

// More than this share of steps missing data makes the ingest degraded.
constexpr double kDegradedShare = 0.5;
// Content with fewer words than this carries nothing to measure.
constexpr std::size_t kMinContentWords = 3;

}  // namespace

bool is_placeholder_step(const TraceStep& step) {
  const std::string_view content = fast_trim_white_space(step.content);
  if (content.empty()) return true;
  // Tested before the word count, since a tool name of three or more words would pass that test.
  if (step.tool_name && content == *step.tool_name) return true;
  return fast_count_words(content, kMinContentWords) < kMinContentWords;
}

IngestQuality assess_ingest_quality(std::string_view format, const Trace& trace) {
  const std::size_t n = trace.steps.size();
  std::size_t zero = 0;
  std::size_t placeholder = 0;
  for (const TraceStep& step : trace.steps) {
    if (step.tokens == 0) ++zero;
    if (is_placeholder_step(step)) ++placeholder;
  }
  // An empty trace divides by 1, so both shares are 0, both coverages are 1 and nothing is
  // degraded.
  const double denom = static_cast<double>(std::max<std::size_t>(n, 1));
  const double z = static_cast<double>(zero) / denom;
  const double p = static_cast<double>(placeholder) / denom;

  IngestQuality q;
  q.format = std::string(format);
  q.token_coverage = text::round_half_away(1.0 - z, 3);
  q.content_coverage = text::round_half_away(1.0 - p, 3);
  q.step_count = n;
  q.zero_token_pct = text::round_half_away(z, 3);
  q.placeholder_content_pct = text::round_half_away(p, 3);
  // Uses the unrounded shares and a strict comparison: 2 of 4 steps is not degraded, but 501 of
  // 1001 is, although its reported share rounds to 0.5.
  q.degraded = p > kDegradedShare || z > kDegradedShare;
  q.degraded_ingest = q.degraded;
  if (z > kDegradedShare) {
    q.warnings.push_back(text::format_fixed(100.0 * z, 0) +
                         "% of parsed steps have zero token counts");
  }
  if (p > kDegradedShare) {
    q.warnings.push_back(text::format_fixed(100.0 * p, 0) +
                         "% of parsed steps have placeholder or very short content");
  }
  return q;
}

IngestQuality assess_trace_ingest_quality(const Trace& trace) {
  return assess_ingest_quality(trace.framework, trace);
}

}  // namespace kf
