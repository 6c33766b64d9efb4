// Result record of the observation token share metric (OBS): the share of
// tokens spent in tool calls and their observations. Its JSON forms come from
// the declaration below; every key is required and always written.
// A default-constructed record is the all-zero result (pass false, target
// 0.0) that a TAS score read without its OBS result holds.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct ObsResult {
  double score = 0.0;  // observation over total tokens, capped at 1, three decimals
  std::uint32_t observation_tokens = 0;  // saturating sum
  std::uint32_t total_tokens = 0;        // saturating sum
  bool pass = false;                     // the unrounded share at least the target
  double target = 0.0;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(ObsResult);

  friend bool operator==(const ObsResult&, const ObsResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(ObsResult, KF_REQUIRED(score), KF_REQUIRED(observation_tokens),
               KF_REQUIRED(total_tokens), KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
