// Result record of the reasoning depth metric (RDA): how close a trace's step
// count comes to the count expected for its task, from history or from the
// task's complexity class. Every key is required and always written.
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

// Complexity class of a task.
enum class Complexity : std::uint8_t { Trivial, Moderate, Complex, Expert };

// The JSON text of the class, also used for display.
std::string_view as_str(Complexity c);
// The class whose text is exactly `text`; any other text fails with
// "unknown variant `{text}`, expected one of ..." listing the four texts.
Result<Complexity> match_complexity_variant(std::string_view text);

struct RdaResult {
  double score = 0.0;  // closeness of actual to expected steps, three decimals
  Complexity classified_complexity = Complexity::Trivial;
  double expected_steps = 0.0;  // one decimal
  std::uint64_t actual_steps = 0;
  bool uses_historical_baseline = false;
  bool pass = false;
  double target = 0.0;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(RdaResult);

  friend bool operator==(const RdaResult&, const RdaResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_ENUM(Complexity, "trivial", "moderate", "complex", "expert");

KF_JSON_RECORD(RdaResult, KF_REQUIRED(score), KF_REQUIRED(classified_complexity),
               KF_REQUIRED(expected_steps), KF_REQUIRED(actual_steps),
               KF_REQUIRED(uses_historical_baseline), KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
