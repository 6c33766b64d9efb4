/*
 * Scores how close a run's step count comes to an expected count. The first step's text and the
 * distinct tool names select a complexity class, which indexes a table of expected steps unless
 * the caller supplies a historical median. The class is reported either way.
 */
#include "core/metrics/rda.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "core/text/case_map.h"
#include "core/text/format.h"

namespace kf {
namespace {

template <std::size_t N>
bool contains_any_keyword(std::string_view text, const std::array<std::string_view, N>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return text.find(k) != std::string_view::npos; });
}

}  // namespace

Complexity classify_complexity(const Trace& trace) {
  const std::string_view text =
      trace.steps.empty() ? std::string_view() : std::string_view(trace.steps.front().content);
  // Counts bytes of the original text, not characters, so a two-byte UTF-8 letter counts twice
  // towards the limits below.
  const std::size_t len = text.size();
  const std::string lower = text::lower_case(text);

  // A set, so a tool used in several steps counts once.
  std::set<std::string_view> names;
  for (const TraceStep& step : trace.steps)
    if (step.tool_name) names.insert(*step.tool_name);
  const std::size_t tools = names.size();

  const bool k1 = contains_any_keyword(lower, COMPLEX_TASK_KEYWORDS);
  const bool k2 = contains_any_keyword(lower, SIMPLE_TASK_KEYWORDS);

  if (k2 && tools == 0 && len < 80) return Complexity::Trivial;
  if (tools >= 4) return Complexity::Expert;
  // The order of these tests matters: with both keyword kinds, two tools and 200 bytes, the first
  // three fail and the result is Moderate.
  if (k1) {
    if (tools == 3) return Complexity::Expert;
    if (!k2) return Complexity::Complex;
    if (len > 300) return Complexity::Complex;
    if (tools <= 1) return Complexity::Trivial;
    return Complexity::Moderate;
  }
  if (tools == 3 || len >= 301) return Complexity::Complex;
  if (tools == 2) return Complexity::Moderate;
  if (!k2 && len >= 101) return Complexity::Moderate;
  return Complexity::Trivial;
}

RdaResult compute_rda(const Trace& trace, std::optional<double> historical_median_steps) {
  const Complexity cls = classify_complexity(trace);
  const double expected = historical_median_steps
                              ? *historical_median_steps
                              : RDA_EXPECTED_STEPS[static_cast<std::size_t>(cls)];
  const std::size_t actual = trace.steps.size();
  double h = 0.0;
  if (actual != 0) {
    const double a = static_cast<double>(actual);
    // Dividing by the larger count keeps the divisor at 1 or more: expecting 4, 5 steps give 1 -
    // 1/5 = 0.8 and 3 give 1 - 1/4 = 0.75.
    h = std::max(0.0, 1.0 - std::fabs(a - expected) / std::max(expected, a));
  }
  RdaResult r;
  r.score = text::round_half_away(h, 3);
  r.classified_complexity = cls;
  r.expected_steps = text::round_half_away(expected, 1);
  r.actual_steps = actual;
  r.uses_historical_baseline = historical_median_steps.has_value();
  r.pass = h >= kRdaTarget;
  r.target = kRdaTarget;
  return r;
}

}  // namespace kf
