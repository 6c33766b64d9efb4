#include "core/metrics/isr.h"

#include <array>
#include <string>

#include "core/metrics/step_text.h"
#include "core/text/format.h"

namespace kf {

IsrResult compute_isr(const Trace& trace, const SimilarityFn& similarity) {
  const std::size_t n = trace.steps.size();
  IsrResult r;
  r.target = kIsrTarget;
  if (n == 0) {
    r.score = 100.0;
    r.pass = true;
    return r;
  }
  // The texts of the window and of the judged step, each built once: a ring
  // of 65 slots, so memory stays flat on long traces while no text is built
  // again for each of the up to 64 comparisons it takes part in.
  std::array<std::string, kIsrWindow + 1> ring;
  ring[0] = step_compare_text(trace.steps[0]);
  std::uint64_t novel = 1;  // the first step
  for (std::size_t d = 1; d < n; ++d) {
    std::string& text = ring[d % ring.size()];
    text = step_compare_text(trace.steps[d]);
    double best = 0.0;
    for (std::size_t p = d > kIsrWindow ? d - kIsrWindow : 0; p < d; ++p) {
      const double s = similarity(text, ring[p % ring.size()]);
      if (s > best) best = s;  // false for NaN
      if (best >= kIsrEarlyStop) break;
    }
    const double novelty = 1.0 - best;
    if (novelty >= kIsrNoveltyBound) {
      ++novel;
    } else {
      r.low_novelty_steps.push_back({trace.steps[d].id, text::round_half_away(novelty, 2)});
    }
  }
  const double raw = static_cast<double>(novel) / static_cast<double>(n) * 100.0;
  r.score = text::round_half_away(raw, 1);
  r.steps_with_novel_info = novel;
  r.total_steps = n;
  r.pass = raw >= kIsrTarget;
  return r;
}

}  // namespace kf
