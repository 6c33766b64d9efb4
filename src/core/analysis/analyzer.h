// The trace analyser: the single entry into the measurement. It runs the
// fourteen metrics in one fixed order, lets SRR, LDI, TCA, CCE and the
// reformulation detector append flags to the caller's steps (a later stage
// sees the flags of the earlier ones, so the order is part of the contract),
// aggregates the TAS, and derives the optimal-path diff, savings, fixes,
// summaries, per-agent rows, features and grounding into a TraceReport.
// Anomalies and the run manifest are the callers' to attach.
// Thread-safety: deterministic. The caller must not share the trace with
// another thread during a call. The metric stages that only read the trace
// run side by side on a small pool of the call's own (at most the processor
// count; see stage_pool.h), each into its own result, combined in the fixed
// order, so the report is the one the stages would give one after another.
// The similarity function is called only on the calling thread, in stage
// order (but that on one thread SRR and ISR compare in one pass on a
// backend that compares by handle, see compute_srr_and_isr); when its
// backend offers a fresh copy of itself (IndexedSimilarity::fresh_backend)
// and threads are available, the comparing stages after SRR run on such a
// copy on another thread, with the same values. The trace features and grounding, which read only step texts, are
// measured on a second thread of the call's own beside the metrics and the
// rest of the report (on the calling thread, at the end, when the call is
// held to one thread). After each group of stages a long trace's freed
// pages are handed back to the system (platform/memory.h), so the peak stays
// near one group's working set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/analysis/tas.h"
#include "core/metrics/historical_sequence.h"
#include "core/metrics/similarity.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "core/model/weights.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf {

// The price of an analysis unless the caller sets its own, USD per million
// tokens: written once, as the command line's help shows it, and read from
// that text (digits, a point, digits).
inline constexpr std::string_view kDefaultCostPerMillionText = "3.0";
inline constexpr double kDefaultCostPerMillionTokens = [] {
  double digits = 0;
  double scale = 1;
  bool fraction = false;
  for (const char c : kDefaultCostPerMillionText) {
    if (c == '.') {
      fraction = true;
      continue;
    }
    digits = digits * 10 + (c - '0');
    if (fraction) scale *= 10;
  }
  return digits / scale;
}();

// The options of one analysis, owned by the caller and only read here. The
// defaults are where every caller starts.
struct AnalysisOptions {
  // Median step count of the agent's earlier runs; replaces RDA's expected
  // steps when present.
  std::optional<double> historical_median_steps;
  // Earlier runs of the same agent, read by DBO.
  std::vector<HistoricalSequence> historical_sequences;
  // The agent's token baseline for avs; the run's own total when absent.
  std::optional<std::uint32_t> baseline_tokens;
  Weights weights = builtin_weights();
  // TAS pass bound.
  double threshold = kDefaultTasThreshold;
  double cost_per_million_tokens = kDefaultCostPerMillionTokens;
  // The caller reads no step text of the trace once the analysis is done,
  // and nothing reads them beside it: the steps' texts are freed as their
  // diff lines are made, a run of steps at a time, and their pages handed
  // back (the rest of the report reads only the steps' ids, types, tokens
  // and flags), so that a long trace's texts are not held beside the whole
  // report.
  bool release_step_texts = false;

  friend bool operator==(const AnalysisOptions&, const AnalysisOptions&) = default;
};

// Analyses `trace` into a report. The only change to the trace is flags and
// flag details appended to its steps; analysing the same value twice appends
// them again, so callers that need the input intact analyse a copy.
// `clock` supplies the monotonic time of analysis_duration_ms (the time up to
// the TAS). The report's anomalies are empty and iar and manifest absent.
// Fails only when the weights fail validation; the trace is then untouched.
Result<TraceReport> analyze_trace(Trace& trace, const SimilarityFn& similarity,
                                  const AnalysisOptions& options, platform::Clock& clock);

// The same, timed with the machine's clock.
Result<TraceReport> analyze_trace(Trace& trace, const SimilarityFn& similarity,
                                  const AnalysisOptions& options);

// The TAS that analyze_trace would give the trace: the same stages in the
// same order, leaving the same flags on its steps, without the rest of the
// report. The per-agent breakdown needs only this of each agent's analysis.
// Fails only when the weights fail validation; the trace is then untouched.
Result<TasScore> score_trace(Trace& trace, const SimilarityFn& similarity,
                             const AnalysisOptions& options);

// analyze_trace with `backend`, which this call owns and releases as soon as
// it is done with it (before the diff and fixes of a single-agent trace, else
// when it returns), on success and on failure alike. The result passes
// through.
Result<TraceReport> analyze_trace_with_backend(Trace& trace, SimilarityFn backend,
                                               const AnalysisOptions& options,
                                               platform::Clock& clock);
Result<TraceReport> analyze_trace_with_backend(Trace& trace, SimilarityFn backend,
                                               const AnalysisOptions& options);

}  // namespace kf
