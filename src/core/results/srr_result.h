// Result records of the step redundancy metric (SRR): the rate of steps that
// repeat an earlier step, with one pair per redundant step, and the grade of
// each match. Their JSON forms (reader, compact and pretty text, value tree)
// come from the declarations below; every key is required and always written.
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

// How sure a redundancy match is, graded from the unrounded similarity.
enum class Confidence : std::uint8_t { High, Medium, Low };

// "high", "medium" or "low": the JSON text, also used for display.
std::string_view as_str(Confidence c);

struct SrrRedundantPair {
  std::uint32_t step_a = 0;  // the earlier step that is repeated
  std::uint32_t step_b = 0;  // the redundant step
  double similarity = 0.0;   // rounded to two decimals
  Confidence confidence = Confidence::High;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(SrrRedundantPair);

  friend bool operator==(const SrrRedundantPair&, const SrrRedundantPair&) = default;
};

struct SrrResult {
  double score = 0.0;  // percentage of redundant steps, one decimal
  std::vector<SrrRedundantPair> redundant_steps;
  // Distinct step_b ids; kept as read, never recomputed from the list.
  std::uint64_t redundant_count = 0;
  std::uint64_t total_steps = 0;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(SrrResult);

  friend bool operator==(const SrrResult&, const SrrResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_ENUM(Confidence, "high", "medium", "low");

KF_JSON_RECORD(SrrRedundantPair, KF_REQUIRED(step_a), KF_REQUIRED(step_b), KF_REQUIRED(similarity),
               KF_REQUIRED(confidence));

KF_JSON_RECORD(SrrResult, KF_REQUIRED(score), KF_REQUIRED(redundant_steps),
               KF_REQUIRED(redundant_count), KF_REQUIRED(total_steps), KF_REQUIRED(pass),
               KF_REQUIRED(target));

}  // namespace kf::json
