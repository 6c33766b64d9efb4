// Result records of the information sufficiency metric (ISR): the percentage
// of steps that brought novel information, with one entry per step judged not
// novel. Every key is required and always written.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct LowNoveltyStep {
  std::uint32_t step_id = 0;
  double novelty_score = 0.0;  // 1 - highest earlier similarity, two decimals

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(LowNoveltyStep);

  friend bool operator==(const LowNoveltyStep&, const LowNoveltyStep&) = default;
};

struct IsrResult {
  double score = 0.0;  // percentage of novel steps, one decimal
  std::uint64_t steps_with_novel_info = 0;
  std::uint64_t total_steps = 0;
  std::vector<LowNoveltyStep> low_novelty_steps;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(IsrResult);

  friend bool operator==(const IsrResult&, const IsrResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(LowNoveltyStep, KF_REQUIRED(step_id), KF_REQUIRED(novelty_score));

KF_JSON_RECORD(IsrResult, KF_REQUIRED(score), KF_REQUIRED(steps_with_novel_info),
               KF_REQUIRED(total_steps), KF_REQUIRED(low_novelty_steps), KF_REQUIRED(pass),
               KF_REQUIRED(target));

}  // namespace kf::json
