// Step redundancy (SRR): the percentage of steps that repeat an earlier step
// in substance, judged by the similarity service, after exempting repeats
// that are legitimate (new input arrived, a failed call was retried, the
// world changed in between). MinHash narrows the compared pairs first, so the
// similarity (possibly an embedding call) runs only for likely duplicates.
// The search passes over the steps once, holding the signatures, band keys
// and bucket links of the last 256 steps only, and each step is judged as
// the search hands over its candidates, so a long trace never holds a
// signature, key or candidate pair per step. On a long trace, when the
// analysis may use more than one thread, the search runs on a thread of its
// own and hands its candidates over in order to the calling thread, which
// judges them.
// Thread-safety: pure functions over caller-owned values; the similarity is
// called on the calling thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/metrics/similarity.h"
#include "core/model/metric_table.h"
#include "core/model/trace.h"
#include "core/results/isr_result.h"
#include "core/results/srr_result.h"

namespace kf {

inline constexpr double kSrrSimilarityThreshold = 0.65;
inline constexpr double kSrrHighConfidence = 0.85;
inline constexpr double kSrrMediumConfidence = 0.55;
inline constexpr double kSrrTarget = metric::Srr::info.target;

// For each step position, the earlier positions that MinHash proposes as
// near-duplicates of it (window 256, estimated Jaccard at least 0.3),
// ascending.
std::vector<std::vector<std::size_t>> srr_candidate_pairs(std::span<const TraceStep> steps);

// Whether the repeat of step `a` by the later step `b` is legitimate: a
// non-blank input_context arrived after a up to b, b retries a's failed call
// of the same tool, or a state-changing step lies between two non-failed
// tool calls. Rescans the steps between; compute_srr uses prefix counts.
bool srr_pair_is_exempt(std::span<const TraceStep> steps, std::size_t a, std::size_t b);

// The SRR result of the trace. `threshold` overrides the similarity
// threshold of 0.65. Calls `similarity(later text, earlier text)` once per
// MinHash candidate pair, later steps in order and candidates ascending.
// Never fails.
SrrResult compute_srr(const Trace& trace, const SimilarityFn& similarity,
                      std::optional<double> threshold = std::nullopt);

struct SrrIsrResults {
  SrrResult srr;
  IsrResult isr;
};

// compute_srr(trace, similarity) and compute_isr(trace, similarity), the
// same results. When `similarity` lends a backend that compares by handle,
// both compare on it in one pass over the steps, ISR judging each step before
// SRR judges it, so each step's text is handed over once for both (once
// again after each time the backend is made to forget), and the backend is
// made to forget them at the end. Otherwise SRR's calls come first, then
// ISR's. Never fails.
SrrIsrResults compute_srr_and_isr(const Trace& trace, const SimilarityFn& similarity);

// Marks the first step bearing each pair's step_b with REDUNDANT and the
// detail "<confidence>: <similarity %>% sim w/ step <step_a>".
void annotate_srr_flags(std::span<TraceStep> steps, const SrrResult& result);

}  // namespace kf
