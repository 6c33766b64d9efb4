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

// Only a similarity from kIsrEarlyStop on decides a step: it ends the
// search, and the novelty below kIsrNoveltyBound it gives is recorded; below
// it the step is novel whatever the best was. So a pair certainly below it
// need not be compared.
static_assert(1.0 - kIsrEarlyStop <= kIsrNoveltyBound);

template <class Window>
void scan_steps(const Trace& trace, Window& window, IsrTally& tally) {
  const std::size_t n = trace.steps.size();
  window.take(0, step_compare_text(trace.steps[0]));
  for (std::size_t d = 1; d < n; ++d) {
    window.take(d, step_compare_text(trace.steps[d]));
    tally.judge(trace, d, window);
  }
}

}  // namespace

template <class Window>
void IsrTally::judge(const Trace& trace, std::size_t d, Window& window) {
  double best = 0.0;
  for (std::size_t p = d > kIsrWindow ? d - kIsrWindow : 0; p < d; ++p) {
    if (window.below(d, p, kIsrEarlyStop)) continue;
    const double s = window.compare(d, p);
    if (s > best) best = s;  // false for NaN
    if (best >= kIsrEarlyStop) break;
  }
  const double novelty = 1.0 - best;
  if (novelty >= kIsrNoveltyBound) {
    ++novel_;
  } else {
    low_novelty_steps_.push_back({trace.steps[d].id, text::round_half_away(novelty, 2)});
  }
}

IsrResult IsrTally::result(std::size_t steps) && {
  IsrResult r;
  r.target = kIsrTarget;
  if (steps == 0) {
    r.score = 100.0;
    r.pass = true;
    return r;
  }
  const double raw = static_cast<double>(novel_) / static_cast<double>(steps) * 100.0;
  r.score = text::round_half_away(raw, 1);
  r.steps_with_novel_info = novel_;
  r.total_steps = steps;
  r.pass = raw >= kIsrTarget;
  r.low_novelty_steps = std::move(low_novelty_steps_);
  return r;
}

namespace {

// The window as positions of texts that a TextHandles holds.
class SharedWindow {
 public:
  explicit SharedWindow(TextHandles& handles) : handles_(handles) {}
  double compare(std::size_t d, std::size_t p) const { return handles_.similarity(d, p); }
  bool below(std::size_t d, std::size_t p, double bound) const {
    return handles_.similarity_below(d, p, bound);
  }

 private:
  TextHandles& handles_;
};

}  // namespace

IsrScan::IsrScan(const Trace& trace, TextHandles& handles) : trace_(trace), handles_(handles) {}

void IsrScan::judge_through(std::size_t last) {
  SharedWindow window(handles_);
  for (; next_ <= last && next_ < trace_.steps.size(); ++next_) {
    handles_.bound();
    tally_.judge(trace_, next_, window);
  }
}

IsrResult IsrScan::finish() {
  if (!trace_.steps.empty()) judge_through(trace_.steps.size() - 1);
  return std::move(tally_).result(trace_.steps.size());
}

IsrResult compute_isr(const Trace& trace, const SimilarityFn& similarity) {
  IsrTally tally;
  if (trace.steps.empty()) return std::move(tally).result(0);
  if (IndexedSimilarity* backend = indexed_similarity(similarity)) {
    HandleWindow window(*backend);
    scan_steps(trace, window, tally);
  } else {
    TextWindow window(similarity);
    scan_steps(trace, window, tally);
  }
  return std::move(tally).result(trace.steps.size());
}

}  // namespace kf
