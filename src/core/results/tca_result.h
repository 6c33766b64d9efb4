// Result records of the tool-call accuracy metric (TCA): the percentage of tool
// calls that succeeded at the first attempt, with one misfire per failed call.
// Every key is required except a misfire's retry_step and error, which read as
// none when absent or null and are always written (null when none).
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "platform/error.h"

namespace kf {

struct ToolMisfire {
  std::uint32_t failed_step = 0;
  std::optional<std::uint32_t> retry_step;  // the later call of the same tool
  std::string tool_name;                    // empty when the call named none
  std::optional<std::string> error;         // the failed call's tool_error
  std::uint32_t wasted_tokens = 0;          // failed call plus its retry

  // The JSON members; the reader takes the object or the array form.
  KF_JSON_RECORD_MEMBERS(ToolMisfire);

  friend bool operator==(const ToolMisfire&, const ToolMisfire&) = default;
};

struct TcaResult {
  double score = 0.0;  // percentage, one decimal
  std::vector<ToolMisfire> misfires;
  std::uint64_t successful_first_attempts = 0;
  std::uint64_t total_tool_calls = 0;
  bool pass = false;
  double target = 0.0;

  KF_JSON_RECORD_MEMBERS(TcaResult);

  friend bool operator==(const TcaResult&, const TcaResult&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(ToolMisfire, KF_REQUIRED(failed_step), KF_OPTIONAL(retry_step),
               KF_REQUIRED(tool_name), KF_OPTIONAL(error), KF_REQUIRED(wasted_tokens));

KF_JSON_RECORD(TcaResult, KF_REQUIRED(score), KF_REQUIRED(misfires),
               KF_REQUIRED(successful_first_attempts), KF_REQUIRED(total_tool_calls),
               KF_REQUIRED(pass), KF_REQUIRED(target));

}  // namespace kf::json
