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

template <>
struct RecordTraits<LowNoveltyStep> {
  static constexpr std::string_view name = "LowNoveltyStep";
  static constexpr auto fields =
      std::make_tuple(required("step_id", &LowNoveltyStep::step_id),
                      required("novelty_score", &LowNoveltyStep::novelty_score));
};

template <>
struct RecordTraits<IsrResult> {
  static constexpr std::string_view name = "IsrResult";
  static constexpr auto fields =
      std::make_tuple(required("score", &IsrResult::score),
                      required("steps_with_novel_info", &IsrResult::steps_with_novel_info),
                      required("total_steps", &IsrResult::total_steps),
                      required("low_novelty_steps", &IsrResult::low_novelty_steps),
                      required("pass", &IsrResult::pass), required("target", &IsrResult::target));
};

}  // namespace kf::json
