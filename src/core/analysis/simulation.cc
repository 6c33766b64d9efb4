/*
 * Compares a trace with a what-if version of itself. simulate_trace analyses a copy of the given
 * trace and the projection made by build_projected_trace with the same options and similarity
 * function, so the differences come from the changed steps and not from the settings. Either
 * analysis can end in the fallback report, which has the same type, so the comparison needs no
 * failure path of its own. The JSON part at the end reads signed integers such as the token
 * difference.
 */
#include "core/analysis/simulation.h"

#include <algorithm>
#include <unordered_set>

#include "core/analysis/analyzer.h"
#include "core/analysis/fallback_report.h"
#include "core/analysis/tas.h"
#include "core/model/token_math.h"
#include "core/text/format.h"

namespace kf {
namespace {

// A merged step keeps this share of the larger of the two token counts.
constexpr double kMergedTokenShare = 0.7;

// Takes the trace as non-const because analyze_trace does; callers therefore pass a trace they own
// and can let change.
TraceReport analyse_or_fallback(Trace& trace, const SimilarityFn& similarity,
                                const AnalysisOptions& options) {
  Result<TraceReport> report = analyze_trace(trace, similarity, options);
  if (report) return std::move(*report);
  return build_fallback_report(trace);
}

// Projected minus original normalised value of each simulated metric, with
// the normalisations of the TAS.
MetricDeltas metric_deltas(const TasScore& before, const TasScore& after) {
  MetricDeltas d;
  for_each_metric([&]<class M>(M m) {
    // Decided at compile time: MetricDeltas has no field for a metric that is not simulated, so
    // the assignment must not be instantiated for it.
    if constexpr (M::info.simulated) {
      metric_field(d, m) = normalised_value(after, m) - normalised_value(before, m);
    }
  });
  return d;
}

}  // namespace

KF_JSON_RECORD_DEFINE(MetricDeltas)
KF_JSON_RECORD_DEFINE(SimulationResult)

Trace build_projected_trace(const Trace& trace, const SimulationRequest& request,
                            std::vector<std::uint32_t>& simulated_step_ids) {
  // Ids that match no step have no effect, and repeated ids collapse in the set.
  const std::unordered_set<std::uint32_t> removed(request.remove.begin(), request.remove.end());
  std::vector<TraceStep> steps;
  steps.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps)
    if (!removed.contains(step.id)) steps.push_back(step);

  for (const auto& [keep_id, absorbed_id] : request.merge) {
    // Removal wins over merging: a pair that names a removed step is dropped whole, and its other
    // step stays unchanged.
    if (removed.contains(keep_id) || removed.contains(absorbed_id)) continue;
    const auto find = [&](std::uint32_t id) {
      return std::find_if(steps.begin(), steps.end(),
                          [id](const TraceStep& s) { return s.id == id; });
    };
    // Looked up afresh for each pair, since an earlier merge may have erased steps and invalidated
    // iterators. Pairs can chain: with tokens 45, 30 and 55, folding the second into the first
    // gives 31 (0.7 x 45 = 31.5), then folding in the third gives 38 (0.7 x 55 = 38.5).
    const auto keep = find(keep_id);
    const auto absorbed = find(absorbed_id);
    // A step cannot absorb itself; such a pair has no effect.
    if (keep == steps.end() || absorbed == steps.end() || keep == absorbed) continue;
    const std::uint32_t larger = std::max(keep->tokens, absorbed->tokens);
    keep->tokens = tokens::from_decimal(kMergedTokenShare * static_cast<double>(larger));
    keep->content += " [merged with step " + text::format_plain(absorbed_id) + "]";
    // Must come last: erasing invalidates the iterator to the kept step when that step lies after
    // the absorbed one.
    steps.erase(absorbed);
  }

  simulated_step_ids.clear();
  simulated_step_ids.reserve(steps.size());
  std::uint32_t next_id = 1;
  std::uint32_t sum = 0;
  for (TraceStep& step : steps) {
    // The original id is saved before renumbering overwrites it. Removing step 2 of six and
    // merging 5 into 4 records 1, 3, 4, 6, while the steps become 1 to 4.
    simulated_step_ids.push_back(step.id);
    step.id = next_id++;
    sum = tokens::add(sum, step.tokens);
  }

  Trace projected;
  projected.trace_id = trace.trace_id + "-sim";
  projected.agent_name = trace.agent_name;
  projected.framework = trace.framework;
  projected.metadata = trace.metadata;
  projected.task_value_score = trace.task_value_score;
  projected.steps = std::move(steps);
  projected.total_tokens = sum;
  return projected;
}

SimulationResult simulate_trace(const Trace& trace, const SimulationRequest& request,
                                const AnalysisOptions& options, SimilarityFn backend) {
  SimulationResult result;
  Trace original_copy = trace;
  const TraceReport original = analyse_or_fallback(original_copy, backend, options);

  // Projects from the untouched input, not from original_copy, which the first analysis was free
  // to modify.
  Trace projected = build_projected_trace(trace, request, result.simulated_step_ids);
  const TraceReport after = projected.steps.size() >= kSimulationMinSteps
                                ? analyse_or_fallback(projected, backend, options)
                                : build_fallback_report(projected);

  result.original_tas = original.score.score;
  result.projected_tas = after.score.score;
  result.tas_delta = text::round_half_away(result.projected_tas - result.original_tas, 1);
  result.original_tokens = original.total_tokens;
  result.projected_tokens = after.total_tokens;
  // Widened before subtracting: 800 - 1000 in 32-bit unsigned arithmetic would wrap to 4294967096
  // instead of giving -200.
  result.token_delta = static_cast<std::int64_t>(after.total_tokens) -
                       static_cast<std::int64_t>(original.total_tokens);
  result.original_steps = original.total_steps;
  result.projected_steps = after.total_steps;
  result.metric_deltas = metric_deltas(original.score, after.score);
  return result;
}

}  // namespace kf

namespace kf::json {

Status I64Codec::read(Reader& r, std::int64_t& v) {
  const auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c != '-' && (*c < '0' || *c > '9')) return fail(r.peek_error("expected value"));
  auto n = r.read_number();
  if (!n) return fail(n.error());
  if (n->kind == Number::Kind::Signed) {
    v = n->i;
    return {};
  }
  // The largest accepted value is 9223372036854775807; one more would turn negative in the cast,
  // so it goes to the type error below. On every error path v keeps its old value.
  if (n->kind == Number::Kind::Unsigned && n->u <= static_cast<std::uint64_t>(INT64_MAX)) {
    v = static_cast<std::int64_t>(n->u);
    return {};
  }
  return fail(r.error("invalid type: " + describe_number(*n) + ", expected i64"));
}

}  // namespace kf::json
