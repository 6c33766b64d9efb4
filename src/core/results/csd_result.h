// Result records of the cross-step drift metric (CSD): how similar each action
// step is to the action step before it, with the pairs that drifted. Their
// JSON forms come from the declarations below; every key is required and
// always written. A drifting pair travels as the array [from, to].
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct CsdStepResult {
  std::uint32_t step_id_from = 0;  // the earlier step of the pair
  std::uint32_t step_id_to = 0;    // the later step of the pair
  double similarity = 0.0;         // clamped to [0, 1], three decimals
  bool high_drift = false;         // unrounded similarity under 0.3

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(CsdStepResult);

  friend bool operator==(const CsdStepResult&, const CsdStepResult&) = default;
};

struct CsdResult {
  double score = 0.0;  // mean similarity of consecutive action steps, three decimals
  std::vector<CsdStepResult> step_results;
  // (step_id_from, step_id_to) of the entries with high_drift, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> high_drift_pairs;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(CsdResult);

  friend bool operator==(const CsdResult&, const CsdResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(CsdStepResult, KF_REQUIRED(step_id_from), KF_REQUIRED(step_id_to),
               KF_REQUIRED(similarity), KF_REQUIRED(high_drift));

KF_JSON_RECORD(CsdResult, KF_REQUIRED(score), KF_REQUIRED(step_results),
               KF_REQUIRED(high_drift_pairs), KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
