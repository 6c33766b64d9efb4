// The fourteen metrics of the TAS, declared once. Each metric is a type (Srr,
// Ldi, ...) whose `info` holds its key, display name, target, normaliser and
// built-in weight, and whose `member<R>()` names its member in any record
// that keeps one value per metric (Weights, TasScore, MetricResults,
// MetricDeltas): the records' JSON fields, the TAS aggregation, the
// simulation's deltas, the fallback report and the text report's metric
// table all walk this one list.
//
// Two orders matter. The metric order is the order of `Metrics` (srr, ldi,
// tca, tur, cce, rda, isr, dbo, vdi, shl, ccr, gar, csd, obs): weight
// validation and the weighted sums run in it, and TasScore writes its
// results in it. The weights order is the JSON key order of Weights (srr,
// ldi, tca, rda, isr, tur, cce, dbo, ...), given by `weights_position`; its
// compact text is hashed into run manifests, and the text report lists the
// metrics in it.
// Thread-safety: compile-time constants and pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kf {

// Normalisers: a metric's score mapped onto [0, 1], 1 best. Percentages (srr,
// tca, isr) and ratios (cce, rda) that their metrics keep in range are not
// clamped again.
constexpr double clamp_unit(double x) { return std::clamp(x, 0.0, 1.0); }
constexpr double clamp_unit_inverted(double x) { return clamp_unit(1.0 - x); }
constexpr double percent_to_unit(double x) { return x / 100.0; }
// 1 - x / 100, floored at 0 (a NaN score gives 0).
constexpr double percent_to_unit_inverted(double x) { return std::max(0.0, 1.0 - x / 100.0); }
// x / reference, capped at 1 (a NaN score gives 1).
constexpr double share_of_capped(double x, double reference) {
  return std::min(1.0, x / reference);
}

enum class Normaliser : std::uint8_t {
  unchanged,
  percent_to_unit,
  percent_to_unit_inverted,
  clamp_unit,
  clamp_unit_inverted,
  share_of_capped,  // of MetricInfo::reference
};

// How the text report prints a score and its target: a percentage (score
// with one decimal, target with none, both with '%') or a unit value (score
// with three decimals, target with two).
enum class MetricScale : std::uint8_t { Percent, Unit };

struct MetricInfo {
  // The key in Weights, TasScore, MetricDeltas and metric_normalised; its
  // upper-case form is the code the text report prints.
  std::string_view key;
  std::string_view name;
  // The target the metric writes into its result, the text report shows and
  // the fallback report writes, and the sign printed before it ("<", ">" or
  // "\u2265").
  double target = 0.0;
  std::string_view comparison;
  MetricScale scale = MetricScale::Unit;
  Normaliser normaliser = Normaliser::unchanged;
  double reference = 0.0;  // only for Normaliser::share_of_capped
  double builtin_weight = 0.0;
  std::size_t weights_position = 0;
  // Listed by the text report under "Diagnostics (no default composite
  // weight)" rather than with the composite metrics.
  bool diagnostic = false;
  // Whether the simulation's MetricDeltas has an entry for it.
  bool simulated = true;
  // The score the fallback report gives it.
  double neutral_score = 0.0;

  constexpr double normalise(double score) const {
    switch (normaliser) {
      case Normaliser::unchanged:
        return score;
      case Normaliser::percent_to_unit:
        return percent_to_unit(score);
      case Normaliser::percent_to_unit_inverted:
        return percent_to_unit_inverted(score);
      case Normaliser::clamp_unit:
        return clamp_unit(score);
      case Normaliser::clamp_unit_inverted:
        return clamp_unit_inverted(score);
      case Normaliser::share_of_capped:
        return share_of_capped(score, reference);
    }
    return score;
  }
};

namespace metric {

struct Srr {
  static constexpr MetricInfo info{.key = "srr",
                                   .name = "Step Redundancy Rate",
                                   .target = 15.0,
                                   .comparison = "<",
                                   .scale = MetricScale::Percent,
                                   .normaliser = Normaliser::percent_to_unit_inverted,
                                   .builtin_weight = 0.17,
                                   .weights_position = 0,
                                   .neutral_score = 0.0};
  template <class R>
  static constexpr auto member() {
    return &R::srr;
  }
};

struct Ldi {
  // The target is the LDI warning threshold.
  static constexpr MetricInfo info{.key = "ldi",
                                   .name = "Loop Detection Index",
                                   .target = 0.1,
                                   .comparison = "<",
                                   .normaliser = Normaliser::clamp_unit_inverted,
                                   .builtin_weight = 0.13,
                                   .weights_position = 1,
                                   .neutral_score = 0.0};
  template <class R>
  static constexpr auto member() {
    return &R::ldi;
  }
};

struct Tca {
  static constexpr MetricInfo info{.key = "tca",
                                   .name = "Tool Call Accuracy",
                                   .target = 85.0,
                                   .comparison = ">",
                                   .scale = MetricScale::Percent,
                                   .normaliser = Normaliser::percent_to_unit,
                                   .builtin_weight = 0.13,
                                   .weights_position = 2,
                                   .neutral_score = 100.0};
  template <class R>
  static constexpr auto member() {
    return &R::tca;
  }
};

struct Tur {
  // The target of a trace with several tool calls (and of a zero-token one);
  // the reference is the target of the others, and the TAS counts the score
  // as its share of it.
  static constexpr MetricInfo info{.key = "tur",
                                   .name = "Token Utilisation Ratio",
                                   .target = 0.35,
                                   .comparison = ">",
                                   .normaliser = Normaliser::share_of_capped,
                                   .reference = 0.7,
                                   .builtin_weight = 0.0,
                                   .weights_position = 5,
                                   .neutral_score = 1.0};
  template <class R>
  static constexpr auto member() {
    return &R::tur;
  }
};

struct Cce {
  static constexpr MetricInfo info{.key = "cce",
                                   .name = "Context Carry-over Eff.",
                                   .target = 0.6,
                                   .comparison = ">",
                                   .normaliser = Normaliser::unchanged,
                                   .builtin_weight = 0.1,
                                   .weights_position = 6,
                                   .neutral_score = 1.0};
  template <class R>
  static constexpr auto member() {
    return &R::cce;
  }
};

struct Rda {
  static constexpr MetricInfo info{.key = "rda",
                                   .name = "Reasoning Depth Approp.",
                                   .target = 0.75,
                                   .comparison = ">",
                                   .normaliser = Normaliser::unchanged,
                                   .builtin_weight = 0.1,
                                   .weights_position = 3,
                                   .neutral_score = 0.75};
  template <class R>
  static constexpr auto member() {
    return &R::rda;
  }
};

struct Isr {
  static constexpr MetricInfo info{.key = "isr",
                                   .name = "Info Sufficiency Rate",
                                   .target = 80.0,
                                   .comparison = ">",
                                   .scale = MetricScale::Percent,
                                   .normaliser = Normaliser::percent_to_unit,
                                   .builtin_weight = 0.1,
                                   .weights_position = 4,
                                   .neutral_score = 80.0};
  template <class R>
  static constexpr auto member() {
    return &R::isr;
  }
};

struct Dbo {
  static constexpr MetricInfo info{.key = "dbo",
                                   .name = "Decision Branch Optimality",
                                   .target = 0.7,
                                   .comparison = ">",
                                   .normaliser = Normaliser::clamp_unit,
                                   .builtin_weight = 0.0,
                                   .weights_position = 7,
                                   .diagnostic = true,
                                   .neutral_score = 0.7};
  template <class R>
  static constexpr auto member() {
    return &R::dbo;
  }
};

struct Vdi {
  static constexpr MetricInfo info{.key = "vdi",
                                   .name = "Verbosity Density Index",
                                   .target = 0.6,
                                   .comparison = ">",
                                   .normaliser = Normaliser::clamp_unit,
                                   .builtin_weight = 0.0,
                                   .weights_position = 8,
                                   .diagnostic = true,
                                   .neutral_score = 1.0};
  template <class R>
  static constexpr auto member() {
    return &R::vdi;
  }
};

struct Shl {
  static constexpr MetricInfo info{.key = "shl",
                                   .name = "Sycophancy/Hedging Level",
                                   .target = 0.2,
                                   .comparison = "<",
                                   .normaliser = Normaliser::clamp_unit_inverted,
                                   .builtin_weight = 0.0,
                                   .weights_position = 9,
                                   .diagnostic = true,
                                   .neutral_score = 0.0};
  template <class R>
  static constexpr auto member() {
    return &R::shl;
  }
};

struct Ccr {
  static constexpr MetricInfo info{.key = "ccr",
                                   .name = "Caveman Compression Ratio",
                                   .target = 0.3,
                                   .comparison = "<",
                                   .normaliser = Normaliser::clamp_unit_inverted,
                                   .builtin_weight = 0.03,
                                   .weights_position = 10,
                                   .neutral_score = 0.0};
  template <class R>
  static constexpr auto member() {
    return &R::ccr;
  }
};

struct Gar {
  static constexpr MetricInfo info{.key = "gar",
                                   .name = "Goal Advancement Ratio",
                                   .target = 0.4,
                                   .comparison = "\u2265",
                                   .normaliser = Normaliser::clamp_unit,
                                   .builtin_weight = 0.0,
                                   .weights_position = 11,
                                   .diagnostic = true,
                                   .neutral_score = 1.0};
  template <class R>
  static constexpr auto member() {
    return &R::gar;
  }
};

struct Csd {
  static constexpr MetricInfo info{.key = "csd",
                                   .name = "Cross-Step Semantic Drift",
                                   .target = 0.6,
                                   .comparison = "\u2265",
                                   .normaliser = Normaliser::clamp_unit,
                                   .builtin_weight = 0.0,
                                   .weights_position = 12,
                                   .diagnostic = true,
                                   .neutral_score = 1.0};
  template <class R>
  static constexpr auto member() {
    return &R::csd;
  }
};

struct Obs {
  // Not part of MetricDeltas.
  static constexpr MetricInfo info{.key = "obs",
                                   .name = "Observation Token Share",
                                   .target = 0.3,
                                   .comparison = "\u2265",
                                   .normaliser = Normaliser::clamp_unit,
                                   .builtin_weight = 0.06,
                                   .weights_position = 13,
                                   .simulated = false,
                                   .neutral_score = 0.0};
  template <class R>
  static constexpr auto member() {
    return &R::obs;
  }
};

}  // namespace metric

// The fourteen metrics in metric order.
using Metrics = std::tuple<metric::Srr, metric::Ldi, metric::Tca, metric::Tur, metric::Cce,
                           metric::Rda, metric::Isr, metric::Dbo, metric::Vdi, metric::Shl,
                           metric::Ccr, metric::Gar, metric::Csd, metric::Obs>;
inline constexpr std::size_t kMetricCount = std::tuple_size_v<Metrics>;

namespace metric_detail {

template <class... Ms>
constexpr std::array<std::size_t, sizeof...(Ms)> metric_indices_by_weights_position(
    std::tuple<Ms...>*) {
  std::array<std::size_t, sizeof...(Ms)> out{};
  std::array<bool, sizeof...(Ms)> taken{};
  std::size_t index = 0;
  for (const std::size_t position : {Ms::info.weights_position...}) {
    // A position out of range or used twice is not a constant expression.
    if (position >= out.size() || taken[position]) throw "bad weights_position";
    taken[position] = true;
    out[position] = index++;
  }
  return out;
}

}  // namespace metric_detail

// Metric-order index of the metric at each position of the weights order.
inline constexpr std::array<std::size_t, kMetricCount> kMetricsByWeightsPosition =
    metric_detail::metric_indices_by_weights_position(static_cast<Metrics*>(nullptr));

namespace metric_detail {

template <class Seq>
struct InWeightsOrder;
template <std::size_t... P>
struct InWeightsOrder<std::index_sequence<P...>> {
  using type = std::tuple<std::tuple_element_t<kMetricsByWeightsPosition[P], Metrics>...>;
};

}  // namespace metric_detail

// The fourteen metrics in weights order.
using MetricsInWeightsOrder =
    metric_detail::InWeightsOrder<std::make_index_sequence<kMetricCount>>::type;

// Calls f(M{}) for each metric type M of `List`, in its order.
template <class List = Metrics, class F>
constexpr void for_each_metric(F&& f) {
  [&]<class... Ms>(std::tuple<Ms...>*) { (f(Ms{}), ...); }(static_cast<List*>(nullptr));
}

// The member of metric M in record `r` (a Weights, TasScore, ...).
template <class M, class R>
constexpr auto& metric_field(R& r, M = {}) {
  return r.*M::template member<std::remove_const_t<R>>();
}

}  // namespace kf
