// Result record of the token utilisation metric (TUR): the share of a trace's
// tokens spent on useful work. Every key is required and always written.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct TurResult {
  // useful_tokens / total_tokens, three decimals; above 1 when the trace's
  // declared total is below the sum of its steps.
  double score = 0.0;
  std::uint32_t useful_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t wasted_tokens = 0;
  bool pass = false;
  double target = 0.0;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(TurResult);

  friend bool operator==(const TurResult&, const TurResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(TurResult, KF_REQUIRED(score), KF_REQUIRED(useful_tokens), KF_REQUIRED(total_tokens),
               KF_REQUIRED(wasted_tokens), KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
