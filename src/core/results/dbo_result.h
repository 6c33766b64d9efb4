// Result records of the decision branch optimality metric (DBO): how often the
// agent picked a tool that its cheapest comparable earlier run also used, with
// one decision per branch point. Their JSON forms (reader, compact and pretty
// text, value tree) come from the declarations below; every key is required
// and always written, `decisions` also when empty.
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct BranchDecision {
  std::uint32_t step_id = 0;  // the step at the branch point
  bool was_optimal = false;   // its tool lies on the lowest-token earlier run
  std::string reasoning;      // one sentence explaining the verdict

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(BranchDecision);

  friend bool operator==(const BranchDecision&, const BranchDecision&) = default;
};

struct DboResult {
  double score = 0.0;  // decision optimality in [0, 1], three decimals
  // Counts as read; the reader checks them against nothing.
  std::uint64_t optimal_selections = 0;
  std::uint64_t total_branch_points = 0;
  std::vector<BranchDecision> decisions;  // empty on a cold start
  bool cold_start = false;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(DboResult);

  friend bool operator==(const DboResult&, const DboResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(BranchDecision, KF_REQUIRED(step_id), KF_REQUIRED(was_optimal),
               KF_REQUIRED(reasoning));

KF_JSON_RECORD(DboResult, KF_REQUIRED(score), KF_REQUIRED(optimal_selections),
               KF_REQUIRED(total_branch_points), KF_REQUIRED(decisions), KF_REQUIRED(cold_start),
               KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
