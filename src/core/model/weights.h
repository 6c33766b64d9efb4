// Metric weights and grades. `Weights` says how much each of the fourteen
// metrics counts in the TAS; the weighted mean divides by the sum of the
// weights, so they need not sum to 1. Its compact text is hashed into the run
// manifest, so the field order and number layout are fixed. `Grade` is the
// band of a TAS; its JSON texts are "Excellent", "Good", "Fair", "Poor".
// The record itself accepts any numbers; `Weights::validate` enforces
// finite, non-negative weights with a positive sum. Its members and JSON
// fields follow the metric table (core/model/metric_table.h).
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/model/metric_table.h"
#include "platform/error.h"

namespace kf {

// Field order is the JSON key order, the weights order of the metric table;
// it differs from the metric order of TasScore. A default-constructed Weights
// is all zero (and so invalid); the analysis starts from `builtin_weights()`
// (core/analysis/tas.h).
struct Weights {
  double srr = 0.0;
  double ldi = 0.0;
  double tca = 0.0;
  double rda = 0.0;
  double isr = 0.0;
  double tur = 0.0;
  double cce = 0.0;
  double dbo = 0.0;
  double vdi = 0.0;
  double shl = 0.0;
  double ccr = 0.0;
  double gar = 0.0;
  double csd = 0.0;
  double obs = 0.0;

  // The reader takes the object form, or the array of fourteen numbers;
  // from_json_text reads a whole weights file, where only whitespace may
  // follow. The writers write all fourteen keys in field order.
  KF_JSON_RECORD_MEMBERS(Weights);

  // Nothing when every weight is finite and >= 0 (checked in metric order
  // srr, ldi, tca, tur, cce, rda, isr, dbo, vdi, shl, ccr, gar, csd, obs) and
  // their sum is positive and finite; else the error naming the first fault.
  Status validate() const;

  friend bool operator==(const Weights&, const Weights&) = default;
};

// One weight per metric of the table, and nothing else.
static_assert(sizeof(Weights) == kMetricCount * sizeof(double));

enum class Grade : std::uint8_t { Excellent, Good, Fair, Poor };

}  // namespace kf

namespace kf::json {

KF_JSON_ENUM(Grade, "Excellent", "Good", "Fair", "Poor");

// The fields in weights order, each under its metric's key.
template <>
struct RecordTraits<Weights> {
  static constexpr std::string_view name = "Weights";
  static constexpr auto fields = []<class... Ms>(std::tuple<Ms...>*) {
    return std::make_tuple(required(Ms::info.key, Ms::template member<Weights>())...);
  }(static_cast<MetricsInWeightsOrder*>(nullptr));
};

}  // namespace kf::json
