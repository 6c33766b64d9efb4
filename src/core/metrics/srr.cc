#include "core/metrics/srr.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/metrics/fast_text.h"
#include "core/metrics/isr.h"
#include "core/metrics/minhash.h"
#include "core/metrics/stage_pool.h"
#include "core/metrics/step_text.h"
#include "core/text/format.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

bool has_new_input(const TraceStep& step) {
  return step.input_context && !fast_trim_white_space(*step.input_context).empty();
}

bool failed(const TraceStep& step) { return step.tool_success == false; }

// The exemptions that depend on the two steps' kinds: `b` retries `a`'s failed
// call of the same tool, or two non-failed tool calls have a state-changing
// step strictly between them. The new-input exemption and the "strictly
// between" test come from the caller, who answers them in O(1) or by a scan.
bool exempt_by_kind(const TraceStep& a, const TraceStep& b, bool state_change_between) {
  if (failed(a) && b.step_type == StepType::ToolCall && a.tool_name == b.tool_name && !failed(b)) {
    return true;
  }
  return a.step_type == StepType::ToolCall && b.step_type == StepType::ToolCall && !failed(a) &&
         !failed(b) && state_change_between;
}

Confidence confidence_of(double s) {
  if (s >= kSrrHighConfidence) return Confidence::High;
  if (s >= kSrrMediumConfidence) return Confidence::Medium;
  return Confidence::Low;
}

}  // namespace

namespace {

// The first position of each distinct text among texts met so far: an
// open-addressing table of positions (with the upper halves of their texts'
// hashes), which needs no allocation per text.
class SrrFirstOccurrences {
 public:
  explicit SrrFirstOccurrences(std::size_t texts) {
    std::size_t capacity = 16;
    while (capacity < 2 * texts) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  // The first position q <= p with texts[q] == texts[p]; records p when it
  // is the first. Positions are added in ascending order.
  std::size_t find_or_add(std::span<const std::string_view> texts, std::size_t p) {
    const std::uint64_t hash = std::hash<std::string_view>{}(texts[p]);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.position_plus_one == 0) {
        slot = Slot{tag, static_cast<std::uint32_t>(p + 1)};
        return p;
      }
      if (slot.tag == tag && texts[slot.position_plus_one - 1] == texts[p])
        return slot.position_plus_one - 1;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position_plus_one = 0;  // zero marks an empty slot
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The candidates of srr_candidate_pairs from the steps' compare texts,
// handed to `visit` by later position as they are found. Each distinct text
// is numbered once (exact repeats are common: re-reads, retries, loops), and
// shingled while it is in the window of the search.
void visit_candidates(std::span<const std::string_view> texts, const MinHashCandidateVisit& visit) {
  std::vector<std::uint32_t> distinct_of(texts.size());  // by position, in first-occurrence order
  SrrFirstOccurrences first_of(texts.size());
  std::uint32_t distinct = 0;
  for (std::size_t p = 0; p < texts.size(); ++p) {
    const std::size_t first = first_of.find_or_add(texts, p);
    distinct_of[p] = first == p ? distinct++ : distinct_of[first];
  }
  minhash_window_visit(texts, distinct_of, distinct, kSrrMinHashThreshold, kSrrMinHashWindow,
                       visit);
}

// Candidate lists handed from the search's thread to the judging thread in
// batches of flat numbers: each non-empty list as its later position, its
// length and its earlier positions. At most kMostBatches wait at once, so the
// search runs at most that far ahead of the judging.
class CandidateQueue {
 public:
  using Batch = std::vector<std::uint32_t>;

  // Thrown on the search's thread once the judging has stopped early.
  struct Abandoned {};

  // The search's side: one later position's candidates.
  void push(std::size_t later, std::span<const std::uint32_t> earlier) {
    filling_.push_back(static_cast<std::uint32_t>(later));
    filling_.push_back(static_cast<std::uint32_t>(earlier.size()));
    filling_.insert(filling_.end(), earlier.begin(), earlier.end());
    if (filling_.size() >= kBatchNumbers) hand_on();
  }

  // The search's side: the lists are complete, or the search failed.
  void close(std::exception_ptr error) {
    try {
      hand_on();
    } catch (const Abandoned&) {
    }
    const std::lock_guard lock(mutex_);
    closed_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }

  // The judging side, when it stops (at the end, or on a failure of its
  // own): the search is not waited for, and stops at its next batch.
  void abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

  // The judging side: the next batch into `out`; false once every batch is
  // taken. Rethrows the search's failure there.
  bool pop(Batch& out) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || closed_; });
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    out = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return true;
  }

 private:
  static constexpr std::size_t kBatchNumbers = 4096;
  static constexpr std::size_t kMostBatches = 16;

  void hand_on() {
    if (filling_.empty()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_.size() < kMostBatches || abandoned_; });
    if (abandoned_) throw Abandoned{};
    ready_.push_back(std::move(filling_));
    filling_ = Batch();
    changed_.notify_all();
  }

  Batch filling_;  // the search's own
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> ready_;
  bool closed_ = false;
  bool abandoned_ = false;
  std::exception_ptr error_;
};

// Traces from this many steps on search on a thread of their own while the
// calling thread judges: below it a thread costs more than it saves.
constexpr std::size_t kSearchBesideSteps = 2048;

// visit_candidates with the search on a thread of its own beside the
// caller, who gets the lists in the same order on its own thread; on the
// calling thread alone when the analysis may use one thread, for a short
// trace, or when no thread can be started.
void visit_candidates_beside(std::span<const std::string_view> texts,
                             const MinHashCandidateVisit& visit) {
  if (texts.size() < kSearchBesideSteps || stage_thread_count() <= 1) {
    visit_candidates(texts, visit);
    return;
  }
  CandidateQueue queue;
  std::jthread search;
  try {
    search = std::jthread([&queue, texts] {
      std::exception_ptr error;
      try {
        visit_candidates(texts, [&queue](std::size_t j, std::span<const std::uint32_t> earlier) {
          if (!earlier.empty()) queue.push(j, earlier);
        });
      } catch (const CandidateQueue::Abandoned&) {
      } catch (...) {
        error = std::current_exception();
      }
      queue.close(std::move(error));
    });
  } catch (const std::system_error&) {
    visit_candidates(texts, visit);
    return;
  }
  // Destroyed before the thread is joined: a judging that ends early, by a
  // failure of its own, releases a search waiting to hand on a batch.
  struct Release {
    CandidateQueue& queue;
    ~Release() { queue.abandon(); }
  } release{queue};
  CandidateQueue::Batch batch;
  while (queue.pop(batch)) {
    for (std::size_t at = 0; at < batch.size(); at += 2 + batch[at + 1]) {
      visit(batch[at], std::span<const std::uint32_t>(batch).subspan(at + 2, batch[at + 1]));
    }
  }
}

// The steps' compare texts (step_compare_text): a step without an output
// compares by its content, viewed where it is; the joined texts of the others
// sit back to back in one buffer.
class CompareTexts {
 public:
  explicit CompareTexts(std::span<const TraceStep> steps) {
    std::size_t joined_bytes = 0;
    for (const TraceStep& step : steps) {
      if (step.output) joined_bytes += step.content.size() + 1 + step.output->size();
    }
    // Sized once, so the views into it never move.
    joined_.reserve(joined_bytes);
    views_.reserve(steps.size());
    for (const TraceStep& step : steps) {
      if (!step.output) {
        views_.emplace_back(step.content);
        continue;
      }
      const std::size_t at = joined_.size();
      append_step_compare_text(joined_, step);
      views_.emplace_back(joined_.data() + at, joined_.size() - at);
    }
  }
  CompareTexts(const CompareTexts&) = delete;
  CompareTexts& operator=(const CompareTexts&) = delete;

  std::span<const std::string_view> views() const { return views_; }

 private:
  std::string joined_;
  std::vector<std::string_view> views_;
};

}  // namespace

std::vector<std::vector<std::size_t>> srr_candidate_pairs(std::span<const TraceStep> steps) {
  const CompareTexts texts(steps);
  std::vector<std::vector<std::size_t>> lists(steps.size());
  visit_candidates(texts.views(), [&lists](std::size_t j, std::span<const std::uint32_t> earlier) {
    lists[j].assign(earlier.begin(), earlier.end());
  });
  return lists;
}

bool srr_pair_is_exempt(std::span<const TraceStep> steps, std::size_t a, std::size_t b) {
  bool state_change_between = false;
  for (std::size_t p = a + 1; p <= b; ++p) {
    if (has_new_input(steps[p])) return true;
    if (p < b && is_state_changing(steps[p])) state_change_between = true;
  }
  return exempt_by_kind(steps[a], steps[b], state_change_between);
}

namespace {

// compute_srr over the steps' compare texts. With `handles` (of `texts` on
// the backend `similarity` lends), the comparisons are made by handle; with
// `isr` too, ISR judges each step on the same handles before SRR judges it
// as a later step, so each text is handed over once for both.
SrrResult judge_steps(const Trace& trace, std::span<const std::string_view> texts,
                      const SimilarityFn& similarity, std::optional<double> threshold,
                      TextHandles* handles, IsrScan* isr) {
  const double bound = threshold.value_or(kSrrSimilarityThreshold);
  const std::span<const TraceStep> steps(trace.steps);
  const std::size_t n = steps.size();
  const StepPrefixCounts new_input(steps, has_new_input);
  const StepPrefixCounts state_changes = state_change_counts(steps);

  const auto compare = [&](std::size_t later, std::size_t earlier) {
    if (handles == nullptr) return similarity(texts[later], texts[earlier]);
    return handles->similarity(later, earlier);
  };
  // True only when the pair's similarity is certainly below `floor`.
  const auto certainly_below = [&](std::size_t later, std::size_t earlier, double floor) {
    return handles != nullptr && handles->similarity_below(later, earlier, floor);
  };

  // Each later step is judged as soon as the search has its candidates.
  SrrResult result;
  std::unordered_set<std::uint32_t> redundant_ids;
  visit_candidates_beside(texts, [&](std::size_t j, std::span<const std::uint32_t> earlier) {
    if (isr != nullptr) isr->judge_through(j);
    if (earlier.empty()) return;
    if (handles != nullptr) handles->bound();
    std::optional<std::size_t> kept;
    double kept_s = 0.0;
    for (const std::size_t i : earlier) {
      // The exemptions cost far less than a comparison, so they go first.
      if (new_input.any(i + 1, j + 1)) continue;
      if (exempt_by_kind(steps[i], steps[j], state_changes.any_strictly_between(i, j))) continue;
      // A pair counts only from the bound on, and only above the pair kept.
      if (certainly_below(j, i, kept ? std::max(bound, kept_s) : bound)) continue;
      const double s = compare(j, i);
      if (!(s >= bound)) continue;  // a NaN never qualifies
      if (!kept || s > kept_s) {
        kept = i;
        kept_s = s;
      }
    }
    if (!kept) return;
    redundant_ids.insert(steps[j].id);
    result.redundant_steps.push_back(SrrRedundantPair{
        .step_a = steps[*kept].id,
        .step_b = steps[j].id,
        .similarity = text::round_half_away(kept_s, 2),
        .confidence = confidence_of(kept_s),
    });
  });
  result.redundant_count = redundant_ids.size();
  const double raw =
      n == 0 ? 0.0 : static_cast<double>(result.redundant_count) / static_cast<double>(n) * 100.0;
  result.score = text::round_half_away(raw, 1);
  result.pass = raw < kSrrTarget;
  result.target = kSrrTarget;
  result.total_steps = n;
  return result;
}

}  // namespace

SrrResult compute_srr(const Trace& trace, const SimilarityFn& similarity,
                      std::optional<double> threshold) {
  // Each step's text is built once and serves the index and every comparison.
  const CompareTexts texts(trace.steps);
  // A backend that compares by handle takes each text once, on its first
  // comparison, instead of looking it up again on each of them.
  IndexedSimilarity* const indexed = indexed_similarity(similarity);
  if (indexed == nullptr) {
    return judge_steps(trace, texts.views(), similarity, threshold, nullptr, nullptr);
  }
  TextHandles handles(*indexed, texts.views());
  return judge_steps(trace, texts.views(), similarity, threshold, &handles, nullptr);
}

SrrIsrResults compute_srr_and_isr(const Trace& trace, const SimilarityFn& similarity) {
  IndexedSimilarity* const indexed = indexed_similarity(similarity);
  if (indexed == nullptr || trace.steps.empty()) {
    SrrResult srr = compute_srr(trace, similarity);
    return {std::move(srr), compute_isr(trace, similarity)};
  }
  const CompareTexts texts(trace.steps);
  TextHandles handles(*indexed, texts.views());
  IsrScan isr(trace, handles);
  SrrResult srr = judge_steps(trace, texts.views(), similarity, std::nullopt, &handles, &isr);
  IsrResult isr_result = isr.finish();
  // The pass handed every step's text over; none of them is compared again,
  // so the backend does not hold them beside the later stages' working sets.
  indexed->forget_texts();
  return {std::move(srr), std::move(isr_result)};
}

void annotate_srr_flags(std::span<TraceStep> steps, const SrrResult& result) {
  const FirstStepIndex index(steps);
  for (const SrrRedundantPair& pair : result.redundant_steps) {
    const auto pos = index.find(pair.step_b);
    if (!pos) continue;
    append_flag(steps[*pos], StepFlag::Redundant,
                fmt::format("{}: {}% sim w/ step {}", as_str(pair.confidence),
                            text::format_fixed(pair.similarity * 100.0, 0), pair.step_a));
  }
}

}  // namespace kf
