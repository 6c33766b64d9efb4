// Information sufficiency (ISR): the percentage of steps that bring new
// information. A step is novel unless one of the 64 steps before it is at
// least 0.9 similar to it; the first step is always novel.
// Thread-safety: calls the similarity on the calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/metrics/similarity.h"
#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/isr_result.h"

namespace kf {

inline constexpr std::size_t kIsrWindow = 64;
// The scan of a step's window stops once the best similarity reaches this.
inline constexpr double kIsrEarlyStop = 0.9;
// A step is novel when 1 − best similarity is at least this.
inline constexpr double kIsrNoveltyBound = 0.1;
inline constexpr double kIsrTarget = metric::Isr::info.target;

// The novelty result. For each later step, calls
// similarity(step_compare_text(step), step_compare_text(earlier step)) for
// the earlier steps of its window, oldest first, at most 64 times, stopping
// once the best (NaN results skipped) reaches 0.9. Score: novel steps as a
// percentage of all steps, one decimal; an empty trace scores 100 and passes.
// When `similarity` lends an IndexedSimilarity backend, each text is handed
// to it once (the window's texts again after the backend is made to forget,
// see kHeldTextBound) and the same comparisons are made by handle.
// Never fails.
IsrResult compute_isr(const Trace& trace, const SimilarityFn& similarity);

// The count of novel steps and the list of the others, step by step.
class IsrTally {
 public:
  // Judges step d (>= 1) against its window of earlier steps, compared by
  // `window.compare(d, p)` unless `window.below(d, p, kIsrEarlyStop)`.
  template <class Window>
  void judge(const Trace& trace, std::size_t d, Window& window);
  // The result over `steps` steps, all judged.
  IsrResult result(std::size_t steps) &&;

 private:
  std::uint64_t novel_ = 1;  // the first step
  std::vector<LowNoveltyStep> low_novelty_steps_;
};

// compute_isr on the handles of a scan that compares the same texts, the
// steps' compare texts by position, on the same backend (see
// compute_srr_and_isr): each step is judged once the scan has judged the
// steps before it, and the handles are bounded before each step.
class IsrScan {
 public:
  // `trace` and `handles` must outlive the scan.
  IsrScan(const Trace& trace, TextHandles& handles);
  // Judges, in order, the steps up to position `last` not yet judged.
  void judge_through(std::size_t last);
  // Judges the rest: the result of compute_isr.
  IsrResult finish();

 private:
  const Trace& trace_;
  TextHandles& handles_;
  IsrTally tally_;
  std::size_t next_ = 1;  // the first step is novel unjudged
};

}  // namespace kf
