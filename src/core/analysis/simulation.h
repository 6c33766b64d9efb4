// Step-removal simulation: what the TAS, token bill and each weighted
// metric's normalised value would be if some steps were gone or some pairs of
// steps were folded into one. The trace is analysed as it is and as projected
// (removals, merges, renumbering); both analyses work on copies.
// Thread-safety: single-threaded; the backend is called only on the calling
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "core/metrics/similarity.h"
#include "core/model/metric_table.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "platform/error.h"

namespace kf {

struct AnalysisOptions;

// The steps to drop, and the (keep id, absorbed id) pairs to fold together.
struct SimulationRequest {
  std::vector<std::uint32_t> remove;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merge;

  friend bool operator==(const SimulationRequest&, const SimulationRequest&) = default;
};

// Projected minus original normalised value of each metric of the table
// marked `simulated` (all but OBS), unrounded, in metric order.
struct MetricDeltas {
  double srr = 0.0;
  double ldi = 0.0;
  double tca = 0.0;
  double tur = 0.0;
  double cce = 0.0;
  double rda = 0.0;
  double isr = 0.0;
  double dbo = 0.0;
  double vdi = 0.0;
  double shl = 0.0;
  double ccr = 0.0;
  double gar = 0.0;
  double csd = 0.0;

  KF_JSON_RECORD_MEMBERS(MetricDeltas);

  friend bool operator==(const MetricDeltas&, const MetricDeltas&) = default;
};

// One value per simulated metric, and nothing else.
static_assert(sizeof(MetricDeltas) == (kMetricCount - 1) * sizeof(double));

struct SimulationResult {
  double original_tas = 0.0;
  double projected_tas = 0.0;
  // Rounded to one decimal, halves away from zero.
  double tas_delta = 0.0;
  std::uint32_t original_tokens = 0;
  std::uint32_t projected_tokens = 0;
  // Negative when tokens are saved.
  std::int64_t token_delta = 0;
  std::uint64_t original_steps = 0;
  std::uint64_t projected_steps = 0;
  MetricDeltas metric_deltas;
  // Original ids of the steps left in the projected trace, in order.
  std::vector<std::uint32_t> simulated_step_ids;

  KF_JSON_RECORD_MEMBERS(SimulationResult);

  friend bool operator==(const SimulationResult&, const SimulationResult&) = default;
};

// Projected steps fewer than this are not analysed (the fallback report
// stands in for them).
inline constexpr std::size_t kSimulationMinSteps = 5;

// The projected trace of `request` over `trace`: removals, then merges in the
// order given (a merged step keeps 0.7 x the larger token count, rounded
// down, and notes the absorbed id in its content), renumbered from 1, with
// the id "{trace_id}-sim". `simulated_step_ids` receives the original ids of
// the remaining steps.
Trace build_projected_trace(const Trace& trace, const SimulationRequest& request,
                            std::vector<std::uint32_t>& simulated_step_ids);

// Analyses a copy of `trace` and of its projection under `request` with
// `backend` as the similarity function of both, and compares them. An
// analysis that fails, and a projection of fewer than 5 steps, is replaced by
// the fallback report. `trace` is not changed; the backend is released on
// return. Never fails.
SimulationResult simulate_trace(const Trace& trace, const SimulationRequest& request,
                                const AnalysisOptions& options, SimilarityFn backend);

}  // namespace kf

namespace kf::json {

// A signed 64-bit integer in plain decimal.
struct I64Codec {
  static Status read(Reader& r, std::int64_t& v);
  static void write(Out o, std::int64_t v) { append_i64(o.buf, v); }
  static JsonValue to_value(std::int64_t v) { return JsonValue(v); }
};

// The simulated metrics in metric order, each under its key.
template <>
struct RecordTraits<MetricDeltas> {
  static constexpr std::string_view name = "MetricDeltas";
  static constexpr auto fields = []<class... Ms>(std::tuple<Ms...>*) {
    const auto field_of = []<class M>(M) {
      if constexpr (M::info.simulated) {
        return std::make_tuple(required(M::info.key, M::template member<MetricDeltas>()));
      } else {
        return std::tuple<>{};
      }
    };
    return std::tuple_cat(field_of(Ms{})...);
  }(static_cast<Metrics*>(nullptr));
};

KF_JSON_RECORD(SimulationResult, KF_REQUIRED(original_tas), KF_REQUIRED(projected_tas),
               KF_REQUIRED(tas_delta), KF_REQUIRED(original_tokens), KF_REQUIRED(projected_tokens),
               with_codec<I64Codec>(KF_REQUIRED(token_delta)), KF_REQUIRED(original_steps),
               KF_REQUIRED(projected_steps), KF_REQUIRED(metric_deltas),
               KF_REQUIRED(simulated_step_ids));

}  // namespace kf::json
