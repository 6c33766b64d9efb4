// The TAS score of one analysed trace: the combined score with its grade, the
// two side indicators (vae, avs), the normalised value of each metric and the
// fourteen metric results as the metrics produced them. Built once per
// analysis by the TAS aggregation (core/analysis/tas.h); the reader keeps
// whatever the text says, with no consistency check between the fields.
// Thread-safety: plain values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/model/metric_results.h"
#include "core/model/metric_table.h"
#include "core/model/weights.h"
#include "platform/error.h"

namespace kf {

// The fourteen results are the MetricResults base, so `s.srr` is the SRR
// result as the metric produced it.
struct TasScore : MetricResults {
  // raw_tas x (0.7 + 0.3 x task_value_score), one decimal.
  double score = 0.0;
  // Weighted mean of metric_normalised as a percentage, one decimal.
  double raw_tas = 0.0;
  // The task value that entered the score, clamped to 0..1.
  double task_value_score = 1.0;
  Grade grade = Grade::Poor;
  // Value-adjusted efficiency: mean x task value over the token ratio, two
  // decimals, at most 1.
  double vae = 0.0;
  bool passes_threshold = false;
  // Verbosity: 0.25 ccr + 0.3 shl + 0.45 (1 - vdi), three decimals; higher is
  // more verbose.
  double avs = 0.0;
  // Each metric's normalised value, unrounded; written in byte order of keys.
  std::map<std::string, double> metric_normalised;

  // The reader takes the object form, or the array of up to 22 values. The
  // compact and pretty writers write all 22 keys in field order, always; the
  // value tree has all 22 members (printed in byte order of the keys).
  KF_JSON_RECORD_MEMBERS(TasScore);
  // A deep copy: it shares nothing with this score.
  TasScore clone() const { return *this; }

  friend bool operator==(const TasScore&, const TasScore&) = default;
};

}  // namespace kf

namespace kf::json {

template <>
struct RecordTraits<TasScore> {
  static constexpr std::string_view name = "TasScore";
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(required("score", &TasScore::score), defaulted("raw_tas", &TasScore::raw_tas),
                      defaulted("task_value_score", &TasScore::task_value_score),
                      required("grade", &TasScore::grade), required("vae", &TasScore::vae),
                      required("passes_threshold", &TasScore::passes_threshold),
                      required("avs", &TasScore::avs),
                      defaulted("metric_normalised", &TasScore::metric_normalised)),
      // The results in metric order. obs may be left out on read: it is then
      // the all-zero result with pass false and target 0.0.
      []<class... Ms>(std::tuple<Ms...>*) {
        const auto field_of = []<class M>(M) {
          if constexpr (std::is_same_v<M, metric::Obs>) {
            return defaulted(M::info.key, M::template member<TasScore>());
          } else {
            return required(M::info.key, M::template member<TasScore>());
          }
        };
        return std::make_tuple(field_of(Ms{})...);
      }(static_cast<Metrics*>(nullptr)));
};

}  // namespace kf::json
