#include "core/metrics/vdi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "core/metrics/fast_text.h"
#include "core/metrics/case_map.h"
#include "core/text/unicode.h"

namespace kf {

namespace {

// Offender counts keyed by phrase or normalised filler word; an ordered map
// so nothing depends on hash order.
using OffenderTable = std::map<std::string, std::uint64_t, std::less<>>;

// Shannon entropy in bits of the byte values of `s` (not empty).
double byte_entropy(std::string_view s) {
  std::array<std::size_t, 256> counts{};
  for (unsigned char ch : s) ++counts[ch];
  const double length = static_cast<double>(s.size());
  double h = 0.0;
  for (std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / length;
    h -= p * std::log2(p);
  }
  return h;
}

VdiStepResult measure_step(const TraceStep& step, OffenderTable& offenders) {
  VdiStepResult out;
  out.step_id = step.id;
  const std::string lowered = text::lower_case(step.content);
  std::uint64_t phrases = 0;
  for (std::string_view phrase : PREAMBLE_PHRASES) {
    const std::size_t n = count_occurrences(lowered, phrase);
    if (n == 0) continue;
    offenders[std::string(phrase)] += n;
    phrases += n;
  }
  std::uint64_t fillers = 0, articles = 0;
  const auto words = fast_split_words(step.content);
  for (std::string_view word : words) {
    const std::string norm = normalised_word(word);
    if (is_filler_word(norm)) {
      ++fillers;
      ++offenders[norm];
    } else if (is_article(norm)) {
      ++articles;
    }
  }
  out.total_words = words.size();
  out.filler_count = std::min<std::uint64_t>(out.total_words, 3 * phrases + fillers + articles);
  out.score = out.total_words == 0 ? 1.0
                                   : static_cast<double>(out.total_words - out.filler_count) /
                                         static_cast<double>(out.total_words);
  out.entropy_flagged = out.total_words > 0 && byte_entropy(step.content) < kVdiLowEntropyBits;
  out.low_density = out.score < kVdiLowDensity;
  return out;
}

}  // namespace

VdiResult compute_vdi(const Trace& trace) {
  VdiResult result;
  result.target = kVdiTarget;
  OffenderTable offenders;
  std::uint64_t words = 0, filler = 0;
  result.step_results.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps) {
    VdiStepResult r = measure_step(step, offenders);
    words += r.total_words;
    filler += r.filler_count;
    if (r.low_density) result.low_density_steps.push_back(r.step_id);
    if (r.entropy_flagged) result.entropy_low_steps.push_back(r.step_id);
    result.step_results.push_back(std::move(r));
  }
  result.score = words == 0 ? 1.0
                            : std::min(1.0, static_cast<double>(words - filler) /
                                                static_cast<double>(words));

  std::vector<TextCount> ranked;
  ranked.reserve(offenders.size());
  for (const auto& [phrase, count] : offenders) {
    const auto capped = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    ranked.emplace_back(phrase, capped);
  }
  // The table iterates in text order, so a stable sort by count leaves equal
  // counts in ascending byte order of their texts.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const TextCount& a, const TextCount& b) { return a.second > b.second; });
  if (ranked.size() > kVdiTopOffenders) ranked.resize(kVdiTopOffenders);
  result.top_offenders = std::move(ranked);
  result.pass = result.score >= kVdiTarget;
  return result;
}

}  // namespace kf
