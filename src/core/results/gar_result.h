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

KF_JSON_RECORD(GarStepResult, KF_REQUIRED(step_id), KF_REQUIRED(goal_similarity),
               KF_REQUIRED(low_advancement));

KF_JSON_RECORD(GarResult, KF_REQUIRED(score), KF_REQUIRED(step_results),
               KF_REQUIRED(low_advancement_steps), KF_OPTIONAL(goal_step_id), KF_REQUIRED(pass),
               KF_REQUIRED(target));

}  // namespace kf::json
