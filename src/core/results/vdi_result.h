// Result records of the verbosity density metric (VDI): the share of
// non-filler words, step by step, with the ids of the thin and low-entropy
// steps and the most frequent filler words and preamble phrases. Their JSON
// forms come from the declarations below; every key is always written, and
// `top_offenders` is the one key a reader may miss (it then reads as empty).
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct VdiStepResult {
  std::uint32_t step_id = 0;
  double score = 0.0;              // the step's share of non-filler words; 1 without words
  std::uint64_t filler_count = 0;  // capped at total_words
  std::uint64_t total_words = 0;
  bool low_density = false;      // score under 0.5
  bool entropy_flagged = false;  // byte entropy under 3.8 bits on a step with words

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(VdiStepResult);

  friend bool operator==(const VdiStepResult&, const VdiStepResult&) = default;
};

// A filler word or preamble phrase with its number of occurrences; travels as
// the two-element array [text, count].
using TextCount = std::pair<std::string, std::uint32_t>;

struct VdiResult {
  double score = 0.0;  // share of non-filler words over the trace, unrounded
  std::vector<VdiStepResult> step_results;
  std::vector<std::uint32_t> low_density_steps;
  std::vector<std::uint32_t> entropy_low_steps;
  // At most five entries, most frequent first; written as [] when empty.
  std::vector<TextCount> top_offenders;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(VdiResult);

  friend bool operator==(const VdiResult&, const VdiResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(VdiStepResult, KF_REQUIRED(step_id), KF_REQUIRED(score), KF_REQUIRED(filler_count),
               KF_REQUIRED(total_words), KF_REQUIRED(low_density), KF_REQUIRED(entropy_flagged));

KF_JSON_RECORD(VdiResult, KF_REQUIRED(score), KF_REQUIRED(step_results),
               KF_REQUIRED(low_density_steps), KF_REQUIRED(entropy_low_steps),
               KF_DEFAULTED(top_offenders), KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
