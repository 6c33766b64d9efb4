// Metric weights and grades. `Weights` says how much each of the fourteen
// metrics counts in the TAS; the weighted mean divides by the sum of the
// weights, so they need not sum to 1. Its compact text is hashed into the run
// manifest, so the field order and number layout are fixed. `Grade` is the
// band of a TAS; its JSON texts are "Excellent", "Good", "Fair", "Poor".
// The record itself accepts any numbers; `Weights::validate` (defined with the
// TAS aggregation in core/analysis/tas.cc) enforces finite, non-negative
// weights with a positive sum.
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "core/json/json_record.h"
#include "core/json/json_value.h"

namespace kf {

// Field order is the JSON key order; it differs from the metric order of
// TasScore. A default-constructed Weights is all zero (and so invalid); the
// analysis starts from `builtin_weights()` (core/analysis/tas.h).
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

enum class Grade : std::uint8_t { Excellent, Good, Fair, Poor };

}  // namespace kf

namespace kf::json {

template <>
struct EnumTraits<Grade> {
  static constexpr std::array<std::string_view, 4> texts = {"Excellent", "Good", "Fair", "Poor"};
};

template <>
struct RecordTraits<Weights> {
  static constexpr std::string_view name = "Weights";
  static constexpr auto fields = std::make_tuple(
      required("srr", &Weights::srr), required("ldi", &Weights::ldi),
      required("tca", &Weights::tca), required("rda", &Weights::rda),
      required("isr", &Weights::isr), required("tur", &Weights::tur),
      required("cce", &Weights::cce), required("dbo", &Weights::dbo),
      required("vdi", &Weights::vdi), required("shl", &Weights::shl),
      required("ccr", &Weights::ccr), required("gar", &Weights::gar),
      required("csd", &Weights::csd), required("obs", &Weights::obs));
};

}  // namespace kf::json
