// Result records of the context carry-over metric (CCE): how much of what the
// steps were given had already appeared earlier in the trace, with one entry
// per bloated step. Every key is required and always written.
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

struct ContextBloatStep {
  std::uint32_t step_id = 0;
  double duplicate_pct = 0.0;  // whole percentage (57.0, not 0.57)
  std::uint32_t duplicate_tokens = 0;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(ContextBloatStep);

  friend bool operator==(const ContextBloatStep&, const ContextBloatStep&) = default;
};

struct CceResult {
  double score = 0.0;  // 1 - duplicate / input tokens, three decimals
  std::uint32_t total_input_tokens = 0;
  std::uint32_t duplicate_tokens = 0;
  std::vector<ContextBloatStep> bloated_steps;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(CceResult);

  friend bool operator==(const CceResult&, const CceResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(ContextBloatStep, KF_REQUIRED(step_id), KF_REQUIRED(duplicate_pct),
               KF_REQUIRED(duplicate_tokens));

KF_JSON_RECORD(CceResult, KF_REQUIRED(score), KF_REQUIRED(total_input_tokens),
               KF_REQUIRED(duplicate_tokens), KF_REQUIRED(bloated_steps), KF_REQUIRED(pass),
               KF_REQUIRED(target));

}  // namespace kf::json
