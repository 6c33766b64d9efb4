#include "core/metrics/isr.h"

#include <array>
#include <string>
#include <utility>

#include "core/metrics/step_text.h"
#include "core/text/format.h"

namespace kf {

namespace {

// The texts of the window and of the judged step, each built once: a ring
// of 65 slots, so memory stays flat on long traces while no text is built
// again for each of the up to 64 comparisons it takes part in.
constexpr std::size_t kRingSlots = kIsrWindow + 1;

// The window as texts, compared through the plain call.
class TextWindow {
 public:
  explicit TextWindow(const SimilarityFn& similarity) : similarity_(similarity) {}
  void take(std::size_t d, std::string text) { ring_[d % kRingSlots] = std::move(text); }
  double compare(std::size_t d, std::size_t p) const {
    return similarity_(ring_[d % kRingSlots], ring_[p % kRingSlots]);
  }
  bool below(std::size_t, std::size_t, double) const { return false; }

 private:
  const SimilarityFn& similarity_;
  std::array<std::string, kRingSlots> ring_;
};

// The window as handles of a backend that compares by handle: each text is
// handed over once instead of being looked up on each of its comparisons.
// The window keeps its texts too: once the backend holds kHeldTextBound
// texts it is made to forget them, so that a long trace does not leave every
// step's text in it, and the window's texts are handed over again.
class HandleWindow {
 public:
  explicit HandleWindow(IndexedSimilarity& backend) : backend_(backend) {}
  void take(std::size_t d, std::string text) {
    if (forget_when_full(&backend_)) {
      for (std::size_t p = d > kIsrWindow ? d - kIsrWindow : 0; p < d; ++p) {
        handles_[p % kRingSlots] = backend_.index_text(texts_[p % kRingSlots]);
      }
    }
    texts_[d % kRingSlots] = std::move(text);
    handles_[d % kRingSlots] = backend_.index_text(texts_[d % kRingSlots]);
  }
  double compare(std::size_t d, std::size_t p) const {
    return backend_.similarity_of(handles_[d % kRingSlots], handles_[p % kRingSlots]);
  }
  bool below(std::size_t d, std::size_t p, double bound) const {
    return backend_.similarity_below(handles_[d % kRingSlots], handles_[p % kRingSlots], bound);
  }

 private:
  IndexedSimilarity& backend_;
  std::array<std::string, kRingSlots> texts_;
  std::array<IndexedSimilarity::Handle, kRingSlots> handles_{};
};

template <class Window>
IsrResult scan_steps(const Trace& trace, Window& window) {
  const std::size_t n = trace.steps.size();
  IsrResult r;
  r.target = kIsrTarget;
  window.take(0, step_compare_text(trace.steps[0]));
  std::uint64_t novel = 1;  // the first step
  for (std::size_t d = 1; d < n; ++d) {
    window.take(d, step_compare_text(trace.steps[d]));
    // Only a similarity from kIsrEarlyStop on decides the step: it ends the
    // search, and the novelty below kIsrNoveltyBound it gives is recorded;
    // below it the step is novel whatever the best was. So a pair certainly
    // below it need not be compared.
    static_assert(1.0 - kIsrEarlyStop <= kIsrNoveltyBound);
    double best = 0.0;
    for (std::size_t p = d > kIsrWindow ? d - kIsrWindow : 0; p < d; ++p) {
      if (window.below(d, p, kIsrEarlyStop)) continue;
      const double s = window.compare(d, p);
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

}  // namespace

IsrResult compute_isr(const Trace& trace, const SimilarityFn& similarity) {
  if (trace.steps.empty()) {
    IsrResult r;
    r.target = kIsrTarget;
    r.score = 100.0;
    r.pass = true;
    return r;
  }
  if (IndexedSimilarity* backend = indexed_similarity(similarity)) {
    HandleWindow window(*backend);
    return scan_steps(trace, window);
  }
  TextWindow window(similarity);
  return scan_steps(trace, window);
}

}  // namespace kf
