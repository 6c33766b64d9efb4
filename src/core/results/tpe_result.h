// Result record of the path-entropy diagnostic (TPE): how steadily the
// reasoning steps move toward the goal and how varied the actions are, with
// where the goal text came from. Its JSON forms come from the declaration
// below; every key is required and always written. A default-constructed
// record is the one a report read without a path-entropy result holds (the
// not-applicable result of an empty path: focus 1.0, pass true, target 0.5).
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

// Where the goal text of the path came from.
enum class GoalOrigin : std::uint8_t {
  TaskGoal,       // the trace's task goal text
  FinalStep,      // the content of the last reasoning step
  NotApplicable,  // two or fewer reasoning steps: no path was measured
};

// "task_goal", "final_step" or "not_applicable": the JSON text.
std::string_view as_str(GoalOrigin o);
// The JSON string value of the text.
JsonValue to_json_value(GoalOrigin o);
// Puts the text under the key "goal_origin" into the object under
// construction, replacing an earlier member of that key.
void insert_json_value_field(JsonValue& obj, GoalOrigin o);
// Reads one origin at the reader's position: a string, or a one-key object
// whose key is the text and whose value is null. Fails with the unknown-variant
// message (listing the three texts in order) or a syntax message.
Result<GoalOrigin> read_goal_origin(json::Reader& r);
// Reads a quoted text (after optional whitespace) and matches it exactly.
Result<GoalOrigin> read_goal_origin_variant(json::Reader& r);

struct TpeResult {
  double path_entropy = 0.0;    // entropy of advances/stalls/regresses, three decimals
  double directedness = 0.0;    // (advances - regresses) / moves, three decimals
  double focus_score = 1.0;     // the diagnostic's score, three decimals
  double action_entropy = 0.0;  // entropy of the steps' action labels
  std::uint64_t advances = 0;
  std::uint64_t stalls = 0;
  std::uint64_t regresses = 0;
  std::uint64_t distinct_actions = 0;
  GoalOrigin goal_origin = GoalOrigin::NotApplicable;
  bool high_drift = false;  // rounded focus score under the target
  bool pass = true;         // rounded focus score at least the target
  double target = 0.5;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(TpeResult);

  friend bool operator==(const TpeResult&, const TpeResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_ENUM(GoalOrigin, "task_goal", "final_step", "not_applicable");

KF_JSON_RECORD(TpeResult, KF_REQUIRED(path_entropy), KF_REQUIRED(directedness),
               KF_REQUIRED(focus_score), KF_REQUIRED(action_entropy), KF_REQUIRED(advances),
               KF_REQUIRED(stalls), KF_REQUIRED(regresses), KF_REQUIRED(distinct_actions),
               KF_REQUIRED(goal_origin), KF_REQUIRED(high_drift), KF_REQUIRED(pass),
               KF_REQUIRED(target));

}  // namespace kf::json
