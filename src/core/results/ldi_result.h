// Result records of the loop detection metric (LDI): the loops found in a
// trace, each tagged with how it was found, and the ratio of the longest loop
// to the trace's length. LDI passes at or below its warning threshold, which
// it carries in place of a target. Every key is required and always written.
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

// How a loop was found. ToolRepeat is never produced by the detector but is
// read and written like the others.
enum class LoopType : std::uint8_t { StateHash, ToolRepeat, CycleDetect, ParametricRepeat };

// The JSON text of the variant, also used for display.
std::string_view as_str(LoopType t);
// The variant whose text is exactly `text`; any other text fails with
// "unknown variant `{text}`, expected one of ..." listing the four texts.
Result<LoopType> match_loop_type_variant(std::string_view text);

struct DetectedLoop {
  std::vector<std::uint32_t> step_ids;
  // Set by the metric to the size of step_ids; kept as read.
  std::uint64_t length = 0;
  LoopType loop_type = LoopType::StateHash;

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(DetectedLoop);

  friend bool operator==(const DetectedLoop&, const DetectedLoop&) = default;
};

struct LdiResult {
  double score = 0.0;  // max_cycle_length / total_steps, three decimals
  std::vector<DetectedLoop> loops;
  std::uint64_t max_cycle_length = 0;
  std::uint64_t total_steps = 0;
  bool pass = false;
  double warning_threshold = 0.0;

  KF_JSON_RECORD_MEMBERS(LdiResult);

  friend bool operator==(const LdiResult&, const LdiResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_ENUM(LoopType, "state_hash", "tool_repeat", "cycle_detect", "parametric_repeat");

KF_JSON_RECORD(DetectedLoop, KF_REQUIRED(step_ids), KF_REQUIRED(length), KF_REQUIRED(loop_type));

KF_JSON_RECORD(LdiResult, KF_REQUIRED(score), KF_REQUIRED(loops), KF_REQUIRED(max_cycle_length),
               KF_REQUIRED(total_steps), KF_REQUIRED(pass), KF_REQUIRED(warning_threshold));

}  // namespace kf::json
