// The context policy: for every segment of a trace the chosen action with
// its token cost, value and rationale, the budget figures of the whole plan,
// and the constraints a replay holds it to. The policy JSON is what
// `optimize` prints and writes and what `replay` reads back; writing a policy
// and reading it back gives an equal policy.
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

inline constexpr std::string_view kTriceAlgorithm = "trice-v0.1-multi-choice-knapsack";
inline constexpr std::uint32_t kTriceBucketSize = 128;
// The policy file's reader descends into this many levels of arrays and
// objects, the policy itself being the first.
inline constexpr int kTricePolicyMaxDepth = 128;

// The constraints object of a built policy: {"evidence_recall_min": 0.95,
// "locked_anchors_unchanged": true, "pass_rate_noninferiority_pp": -2}.
JsonValue trice_constraints();

struct TriceDecision {
  std::string segment_id;
  std::uint32_t step_id = 0;
  std::string state;
  std::string action;
  std::uint32_t original_tokens = 0;
  std::uint32_t policy_tokens = 0;
  bool locked = false;
  std::string receipt;
  // Written as null when absent; missing and null both read as absent.
  std::optional<std::string> rehydrate_pointer;
  // Rounded to 6 decimals by the builder.
  double value = 0.0;
  std::string rationale;

  // Object form, or an array of all 11 values in key order.
  KF_JSON_RECORD_MEMBERS(TriceDecision);

  friend bool operator==(const TriceDecision&, const TriceDecision&) = default;
};

struct TricePolicy {
  std::string algorithm{kTriceAlgorithm};
  double budget_ratio = 0.0;
  std::uint32_t bucket_size = kTriceBucketSize;
  std::uint32_t baseline_input_tokens = 0;
  // The requested budget, not the planning budget.
  std::uint32_t budget_tokens = 0;
  std::uint32_t policy_tokens = 0;
  double projected_input_savings_pct = 0.0;
  bool budget_exceeded = false;
  // Any JSON value; objects keep their members in key order.
  JsonValue constraints;
  std::vector<TriceDecision> decisions;
  // The trace the policy was built for, so that a replay against another
  // trace can say so; absent in policies written without it (and left out
  // of the file then).
  std::optional<std::string> trace_id;

  // Reads a whole policy file's text: one policy in object form or as an
  // array of the 10 values in key order (the trace id may follow), followed
  // only by blanks, tabs, carriage returns and line feeds, nesting at most
  // kTricePolicyMaxDepth
  // levels. Unknown keys are skipped, a repeated or missing key fails; the
  // messages are the JSON reader's, with line and column.
  static Result<TricePolicy> read_json(std::string_view text);
  // Pretty JSON text (two-space indentation), no final line feed.
  std::string write_json_pretty() const;

  friend bool operator==(const TricePolicy&, const TricePolicy&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(TriceDecision, KF_REQUIRED(segment_id), KF_REQUIRED(step_id), KF_REQUIRED(state),
               KF_REQUIRED(action), KF_REQUIRED(original_tokens), KF_REQUIRED(policy_tokens),
               KF_REQUIRED(locked), KF_REQUIRED(receipt), KF_OPTIONAL(rehydrate_pointer),
               KF_REQUIRED(value), KF_REQUIRED(rationale));

KF_JSON_RECORD(TricePolicy, KF_REQUIRED(algorithm), KF_REQUIRED(budget_ratio),
               KF_REQUIRED(bucket_size), KF_REQUIRED(baseline_input_tokens),
               KF_REQUIRED(budget_tokens), KF_REQUIRED(policy_tokens),
               KF_REQUIRED(projected_input_savings_pct), KF_REQUIRED(budget_exceeded),
               KF_REQUIRED(constraints), KF_REQUIRED(decisions),
               KF_DEFAULTED(trace_id, Omit::WhenAbsent));

}  // namespace kf::json
