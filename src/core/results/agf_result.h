// Result records of the grounding diagnostic (AGF): how many of the literals an
// agent put into its tool-call parameters and its final answer could be found
// in text it had already seen. Their JSON forms come from the declarations
// below; every key is always written, the two ratios as null when absent or
// not finite, `ungrounded` also when empty.
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct UngroundedLiteral {
  std::uint32_t step_id = 0;  // the step that holds the literal
  std::string literal;        // at most its first 80 characters
  // "action_param" or "claim" as produced; any text is read and kept.
  std::string kind;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(UngroundedLiteral);

  friend bool operator==(const UngroundedLiteral&, const UngroundedLiteral&) = default;
};

struct AgfResult {
  double score = 0.0;  // mean of the groundings present, three decimals
  // Shares of the checked literals of each kind that were found; absent when
  // none of that kind was checked. Absent, null and non-finite all write null.
  std::optional<double> action_grounding;
  std::optional<double> claim_grounding;
  std::uint64_t checked_literals = 0;
  std::vector<UngroundedLiteral> ungrounded;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(AgfResult);

  friend bool operator==(const AgfResult&, const AgfResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(UngroundedLiteral, KF_REQUIRED(step_id), KF_REQUIRED(literal), KF_REQUIRED(kind));

KF_JSON_RECORD(AgfResult, KF_REQUIRED(score), KF_OPTIONAL(action_grounding),
               KF_OPTIONAL(claim_grounding), KF_REQUIRED(checked_literals), KF_REQUIRED(ungrounded),
               KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
