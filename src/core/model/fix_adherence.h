// Instruction adherence: of the fix types that were addressed, how many
// improved (`IarResult`), with one `FixAdherence` entry per addressed type.
// Nothing in this program computes one; a report read from text or from the
// store carries a present result unchanged and the plain-text report prints
// it.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/model/fix.h"
#include "platform/error.h"

namespace kf {

struct FixAdherence {
  FixType fix_type = FixType::ToolSchema;
  bool improved = false;
  double before_score = 0.0;
  double after_score = 0.0;
  double delta = 0.0;

  KF_JSON_RECORD_MEMBERS(FixAdherence);

  friend bool operator==(const FixAdherence&, const FixAdherence&) = default;
};

struct IarResult {
  double score = 0.0;
  std::uint64_t addressed_count = 0;
  std::uint64_t improved_count = 0;
  std::vector<FixAdherence> fix_adherence;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(IarResult);

  friend bool operator==(const IarResult&, const IarResult&) = default;
};

}  // namespace kf

namespace kf::json {

template <>
struct RecordTraits<FixAdherence> {
  static constexpr std::string_view name = "FixAdherence";
  static constexpr auto fields = std::make_tuple(
      required("fix_type", &FixAdherence::fix_type), required("improved", &FixAdherence::improved),
      required("before_score", &FixAdherence::before_score),
      required("after_score", &FixAdherence::after_score), required("delta", &FixAdherence::delta));
};

template <>
struct RecordTraits<IarResult> {
  static constexpr std::string_view name = "IarResult";
  static constexpr auto fields =
      std::make_tuple(required("score", &IarResult::score),
                      required("addressed_count", &IarResult::addressed_count),
                      required("improved_count", &IarResult::improved_count),
                      required("fix_adherence", &IarResult::fix_adherence),
                      required("pass", &IarResult::pass), required("target", &IarResult::target));
};

}  // namespace kf::json
