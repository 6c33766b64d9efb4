// Result records of the goal advancement metric (GAR): how close each compared
// action step comes to the run's goal, token-weighted. Their JSON forms come
// from the declarations below; every key is always written, `goal_step_id` as
// null when absent. A reader may miss `goal_step_id` in the object form only.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct GarStepResult {
  std::uint32_t step_id = 0;
  double goal_similarity = 0.0;  // clamped to [0, 1], three decimals
  bool low_advancement = false;  // unrounded similarity under 0.2

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(GarStepResult);

  friend bool operator==(const GarStepResult&, const GarStepResult&) = default;
};

struct GarResult {
  double score = 0.0;  // token-weighted mean goal similarity, three decimals
  std::vector<GarStepResult> step_results;
  std::vector<std::uint32_t> low_advancement_steps;
  // The step whose text stood for the goal when the trace has no goal text.
  std::optional<std::uint32_t> goal_step_id;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(GarResult);

  friend bool operator==(const GarResult&, const GarResult&) = default;
};

}  // namespace kf

namespace kf::json {

template <>
struct RecordTraits<GarStepResult> {
  static constexpr std::string_view name = "GarStepResult";
  static constexpr auto fields =
      std::make_tuple(required("step_id", &GarStepResult::step_id),
                      required("goal_similarity", &GarStepResult::goal_similarity),
                      required("low_advancement", &GarStepResult::low_advancement));
};

template <>
struct RecordTraits<GarResult> {
  static constexpr std::string_view name = "GarResult";
  static constexpr auto fields = std::make_tuple(
      required("score", &GarResult::score), required("step_results", &GarResult::step_results),
      required("low_advancement_steps", &GarResult::low_advancement_steps),
      optional("goal_step_id", &GarResult::goal_step_id), required("pass", &GarResult::pass),
      required("target", &GarResult::target));
};

}  // namespace kf::json
