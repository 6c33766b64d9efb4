#include "core/analysis/analyzer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/analysis/agent_breakdown_builder.h"
#include "core/analysis/fixes.h"
#include "core/analysis/optimal_path.h"
#include "core/analysis/summary.h"
#include "core/analysis/trace_features.h"
#include "core/metrics/agf.h"
#include "core/metrics/cce.h"
#include "core/metrics/ccr.h"
#include "core/metrics/content_memo.h"
#include "core/metrics/csd.h"
#include "core/metrics/dbo.h"
#include "core/metrics/gar.h"
#include "core/metrics/isr.h"
#include "core/metrics/ldi.h"
#include "core/metrics/obs.h"
#include "core/metrics/rda.h"
#include "core/metrics/reformulation.h"
#include "core/metrics/shl.h"
#include "core/metrics/srr.h"
#include "core/metrics/stage_pool.h"
#include "core/metrics/step_text.h"
#include "core/metrics/tca.h"
#include "core/metrics/tpe.h"
#include "core/metrics/tur.h"
#include "core/metrics/vdi.h"
#include "platform/memory.h"

namespace kf {
namespace {

// Whole milliseconds between two monotonic instants (0 if `end` is earlier).
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<std::uint64_t>(ns) / 1'000'000;
}

// A long trace's stage group or run of diff lines frees megabytes in pieces
// spread over the heap; handing those pages back to the system keeps them
// from counting as resident while what follows allocates afresh. A short
// trace frees too little to be worth the walk over the heap.
void release_group_memory(const Trace& trace) {
  constexpr std::size_t kReleaseFromSteps = 2048;
  if (trace.steps.size() >= kReleaseFromSteps) platform::release_free_memory();
}

// What the stages up to the TAS leave for the rest of an analysis.
struct ScoredStages {
  TasScore score;
  std::optional<TpeResult> path_entropy;  // only when asked for
  std::uint32_t total = 0;
  std::uint64_t duration_ms = 0;
};

// The stages that read the trace as given, side by side in one group, each
// into its own result, then SRR's, LDI's and TCA's flags in that order.
// Only TUR and the reformulation pass read flags, and CCE runs after the
// group (see run_context_stages). The similarity's backend serves one
// thread, so SRR calls it as the group's first task, on this thread (see
// run_stages); the other stages that compare texts follow there (ISR, which
// compares the same texts, within SRR's pass), or, when the backend can be
// had twice and threads are available, run one after another on a fresh
// backend of their own (the same values) beside it.
// The others go to whichever thread is free, longest first. Path entropy
// feeds the fixes only, so it is measured only when asked for.
void run_flagless_stages(Trace& trace, const SimilarityFn& similarity,
                         const AnalysisOptions& options, bool with_path_entropy, MetricResults& m,
                         std::optional<TpeResult>& path_entropy) {
  const std::optional<std::string> goal = task_goal_text(trace);
  const std::optional<std::string_view> goal_view =
      goal ? std::optional<std::string_view>(*goal) : std::nullopt;
  const auto compare_stages = [&](const SimilarityFn& compare) {
    m.gar = compute_gar(trace, compare, goal_view);
    m.csd = compute_csd(trace, compare);
    if (with_path_entropy) path_entropy = compute_path_entropy(trace, compare, goal_view);
  };
  const IndexedSimilarity* const backend = indexed_similarity(similarity);
  const bool beside = backend != nullptr && stage_thread_count() > 1;
  std::shared_ptr<IndexedSimilarity> second = beside ? backend->fresh_backend() : nullptr;
  const bool forked = second != nullptr;
  std::vector<StageTask> stages;
  stages.reserve(11);
  // On one thread SRR and ISR share one pass. Forked, ISR goes beside SRR:
  // the one pass would keep SRR's step texts (all of them, back to back) alive
  // until ISR is done, alongside the other stages' working sets.
  stages.emplace_back([&] {
    if (forked) {
      m.srr = compute_srr(trace, similarity);
      return;
    }
    SrrIsrResults both = compute_srr_and_isr(trace, similarity);
    m.srr = std::move(both.srr);
    m.isr = std::move(both.isr);
    compare_stages(similarity);
  });
  if (forked) {
    stages.emplace_back([&] {
      const SimilarityFn own(OwnedIndexedSimilarity(std::move(second)));
      m.isr = compute_isr(trace, own);
      compare_stages(own);
    });
  }
  stages.emplace_back([&] { m.ccr = compute_ccr(trace); });
  stages.emplace_back([&] { m.vdi = compute_vdi(trace); });
  stages.emplace_back([&] { m.ldi = compute_ldi(trace); });
  stages.emplace_back([&] { m.shl = compute_shl(trace); });
  stages.emplace_back([&] { m.tca = compute_tca(trace); });
  stages.emplace_back([&] { m.dbo = compute_dbo(trace, options.historical_sequences); });
  stages.emplace_back([&] { m.rda = compute_rda(trace, options.historical_median_steps); });
  stages.emplace_back([&] { m.obs = compute_obs(trace); });
  {
    // SRR and the comparing stages bound the group's time, and one more
    // thread takes the rest in about that time: more threads would finish no
    // sooner and only hold more stages' working sets at once.
    constexpr std::size_t kGroupThreads = 3;
    const StageThreadScope held(std::min(stage_thread_count(), kGroupThreads));
    run_stages(stages);
  }
  annotate_srr_flags(trace.steps, m.srr);
  annotate_ldi_flags(trace.steps, m.ldi);
  annotate_tca_flags(trace.steps, m.tca);
}

// CCE's seen-gram table is the largest working set of all, so it runs after
// the other stages, beside TUR alone, which sees the REDUNDANT, LOOP,
// MISFIRE ... flags, not yet CONTEXT_BLOAT; then CCE's flags and the
// reformulations are appended, in that order.
void run_context_stages(Trace& trace, MetricResults& m) {
  const std::array<StageTask, 2> carried = {
      [&] { m.cce = compute_cce(trace); },
      [&] { m.tur = compute_tur(trace); },
  };
  run_stages(carried);
  annotate_cce_flags(trace.steps, m.cce);
  apply_reformulation_flags(trace.steps, detect_reformulations(trace.steps));
}

// The two report parts that read only the steps' texts and tokens, never
// their flags or the similarity.
struct TextMeasures {
  std::map<std::string, double> features;
  AgfResult grounding;
};

TextMeasures measure_texts(const Trace& trace) {
  return {compute_trace_features(trace), compute_grounding(trace)};
}

// Validation and every metric stage up to the TAS, in the fixed order.
// Path entropy feeds the fixes only, so a caller that needs just the score
// leaves it out; no other stage depends on it. With `measuring`, the text
// measures are started on a thread of their own once the first group is
// done (see analyze_trace_releasing).
Result<ScoredStages> run_scoring_stages(Trace& trace, const SimilarityFn& similarity,
                                        const AnalysisOptions& options, platform::Clock& clock,
                                        bool with_path_entropy,
                                        std::future<TextMeasures>* measuring = nullptr) {
  // The duration covers validation and the metrics up to the TAS.
  const auto started = clock.monotonic_now();
  if (Status valid = options.weights.validate(); !valid) return std::unexpected(valid.error());
  // Per-text measures shared with the per-agent analyses nested in this one.
  const ContentMemoScope memo_scope;

  ScoredStages out;
  const std::uint32_t total = total_tokens(trace);
  out.total = total;
  MetricResults m;
  run_flagless_stages(trace, similarity, options, with_path_entropy, m, out.path_entropy);
  release_group_memory(trace);
  if (measuring != nullptr && stage_thread_count() > 1) {
    try {
      *measuring = std::async(std::launch::async, measure_texts, std::cref(trace));
    } catch (const std::system_error&) {
    }
  }
  run_context_stages(trace, m);
  release_group_memory(trace);

  out.score = compute_tas(std::move(m), trace.task_value_score, total, options.weights,
                          options.threshold, options.baseline_tokens);
  out.duration_ms = elapsed_ms(started, clock.monotonic_now());
  return out;
}

// The diff, one line per step, with the steps' texts freed as their lines
// are made (their contents, outputs, tool parameters, input contexts, tool
// errors and flag details), for a caller that needs them no more: the rest
// of the report reads only the steps' ids, types, tokens and flags. The lines
// are made a run of steps at a time, then the run's texts are freed and
// their pages handed back: lines made one by one after each step's texts
// went would take their small blocks from those holes, one or two to a page,
// and keep all of the freed texts resident.
std::vector<DiffLine> build_diff_releasing_texts(Trace& trace) {
  constexpr std::size_t kRunSteps = 4096;
  const std::span<TraceStep> steps(trace.steps);
  std::vector<DiffLine> lines;
  lines.reserve(steps.size());
  for (std::size_t begin = 0; begin < steps.size(); begin += kRunSteps) {
    const std::span<TraceStep> run =
        steps.subspan(begin, std::min(kRunSteps, steps.size() - begin));
    for (const TraceStep& step : run) lines.push_back(diff_line_for_step(step));
    for (TraceStep& step : run) {
      std::string().swap(step.content);
      step.output.reset();
      step.tool_params.reset();
      step.input_context = std::nullopt;
      step.tool_error = std::nullopt;
      std::vector<std::string>().swap(step.flag_details);
    }
    release_group_memory(trace);
  }
  return lines;
}

}  // namespace

Result<TasScore> score_trace(Trace& trace, const SimilarityFn& similarity,
                             const AnalysisOptions& options) {
  Result<ScoredStages> stages =
      run_scoring_stages(trace, similarity, options, platform::system_clock(), false);
  if (!stages) return std::unexpected(stages.error());
  return std::move(stages->score);
}

namespace {

// The whole analysis. `owned`, when given, is the caller's own box of
// `similarity`: once the scoring stages are done and no per-agent analysis
// needs the similarity again, it is emptied, so that the backend's caches
// are freed before the diff, fixes and summaries are built.
Result<TraceReport> analyze_trace_releasing(Trace& trace, const SimilarityFn& similarity,
                                            const AnalysisOptions& options, platform::Clock& clock,
                                            SimilarityFn* owned) {
  // The features and grounding read only the steps' types, texts and tokens,
  // which no stage changes (the stages append flags, other members), and
  // need neither the similarity nor the memo: they are measured on a thread
  // of their own beside the rest of the analysis, started once the first
  // stage group is done, so that their working set is not added to that
  // group's, the largest; the values are the same either way. Should no
  // thread be available, or the analysis be held to one thread (a batch runs
  // one analysis per processor), they are measured here after the stages.
  std::future<TextMeasures> pending;

  // The memo outlives the scoring stages, so the per-agent analyses reuse it.
  ContentMemoScope memo_scope;
  const std::vector<std::string> agents = collect_agent_ids(trace.steps);
  if (memo_scope.owns()) active_content_memo()->nested_analyses = agents.size() > 1;
  Result<ScoredStages> stages =
      run_scoring_stages(trace, similarity, options, clock, true, &pending);
  if (!stages) return std::unexpected(stages.error());
  // The memo's entries are views of this trace's texts; the nested analyses
  // only read them.
  if (memo_scope.owns()) active_content_memo()->closed = true;
  const std::uint32_t total = stages->total;
  TasScore score = std::move(stages->score);
  TpeResult path_entropy = std::move(*stages->path_entropy);
  const std::uint64_t duration_ms = stages->duration_ms;
  // The per-agent analyses come first, so that their sub-traces and working
  // sets are gone before the report's larger parts are built; only they
  // reuse the memo and the similarity, which go after them.
  std::vector<AgentBreakdown> per_agent;
  if (agents.size() > 1) {
    per_agent = build_agent_breakdowns(agents, trace, std::max(static_cast<double>(total), 1.0),
                                       similarity, options);
  }
  memo_scope.release();
  if (owned != nullptr) *owned = nullptr;
  release_group_memory(trace);

  // From here on the trace is only read, but for the texts a caller lets
  // go: of them the diff alone reads any (the contents, tool names and
  // parameters, and the flag details), so the text measures are awaited and
  // the diff is built first, then the fixes and summaries.
  TextMeasures measured = pending.valid() ? pending.get() : measure_texts(trace);
  std::vector<DiffLine> diff = options.release_step_texts ? build_diff_releasing_texts(trace)
                                                          : build_optimal_path_diff(trace);
  std::vector<Fix> fixes = generate_fixes(trace, score, path_entropy);
  SavingsEstimate savings = estimate_savings(diff, total, options.cost_per_million_tokens);
  std::string summary = write_report_summary(trace, score, savings, options.weights);
  std::string oneliner = write_report_oneliner(trace, score, savings, options.weights);

  TraceReport report = report_of_trace(trace, total);
  report.analysis_duration_ms = duration_ms;
  report.score = std::move(score);
  report.diff = std::move(diff);
  report.savings = savings;
  report.mvtg = total == 0 ? 0.0 : std::min(1.0, static_cast<double>(savings.tokens_saved) / total);
  report.fixes = std::move(fixes);
  report.summary = std::move(summary);
  report.summary_oneliner = std::move(oneliner);
  report.per_agent = std::move(per_agent);
  report.path_entropy = std::move(path_entropy);
  report.features = std::move(measured.features);
  report.agf = std::move(measured.grounding);
  return report;
}

}  // namespace

Result<TraceReport> analyze_trace(Trace& trace, const SimilarityFn& similarity,
                                  const AnalysisOptions& options, platform::Clock& clock) {
  return analyze_trace_releasing(trace, similarity, options, clock, nullptr);
}

Result<TraceReport> analyze_trace(Trace& trace, const SimilarityFn& similarity,
                                  const AnalysisOptions& options) {
  return analyze_trace(trace, similarity, options, platform::system_clock());
}

Result<TraceReport> analyze_trace_with_backend(Trace& trace, SimilarityFn backend,
                                               const AnalysisOptions& options,
                                               platform::Clock& clock) {
  // `backend` is this call's own parameter, so its caches may go as soon as
  // the analysis is done with them.
  return analyze_trace_releasing(trace, backend, options, clock, &backend);
}

Result<TraceReport> analyze_trace_with_backend(Trace& trace, SimilarityFn backend,
                                               const AnalysisOptions& options) {
  return analyze_trace_with_backend(trace, std::move(backend), options, platform::system_clock());
}

}  // namespace kf
